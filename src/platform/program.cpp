#include "platform/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/fd.h"

extern char** environ;

namespace pellany::platform {
namespace {

std::string errno_text(int error) {
    return std::system_category().message(error);
}

class SpawnSetup {
  public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Writes `input` to `to` and reads `from` to its end, both as the child allows, so that
// a child that prints before it has read everything cannot block either side. A child
// that stops reading (it ended, or closed its input) ends the writing, not the run.
void exchange_bytes(Fd to, std::string_view input, const Fd& from, std::string& output) {
    std::array<char, 4096> chunk{};
    for (;;) {
        std::array<pollfd, 2> fds{{{from.get(), POLLIN, 0}, {to.get(), POLLOUT, 0}}};
        const nfds_t count = to.get() >= 0 ? 2 : 1;
        if (::poll(fds.data(), count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (count == 2 && fds[1].revents != 0) {
            // A socket, not a pipe: MSG_NOSIGNAL keeps a reader that went away from
            // raising SIGPIPE in a process that has not ignored it.
            const ssize_t sent =
                ::send(to.get(), input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                input.remove_prefix(static_cast<std::size_t>(sent));
            } else if (errno != EINTR && errno != EAGAIN) {
                input = {};
            }
            if (input.empty()) {
                to.reset();
            }
        }
        if (fds[0].revents != 0) {
            const ssize_t got = ::read(from.get(), chunk.data(), chunk.size());
            if (got > 0) {
                output.append(chunk.data(), static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                return;
            }
        }
    }
}

class SystemProgramRunner final : public ProgramRunner {
  public:
    Result<ProgramOutput> run(std::string_view program, const std::vector<std::string>& arguments,
                              std::string_view standard_input) override {
        std::array<int, 2> ends{};
        if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
            return fail("cannot make a pipe: " + errno_text(errno));
        }
        Fd read_end(ends[0]);
        Fd write_end(ends[1]);
        Fd input_end;
        Fd child_input;
        if (!standard_input.empty()) {
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
                return fail("cannot make a socket pair: " + errno_text(errno));
            }
            input_end.reset(ends[0]);
            child_input.reset(ends[1]);
        }

        SpawnSetup setup;
        if (child_input.get() >= 0) {
            ::posix_spawn_file_actions_adddup2(&setup.actions, child_input.get(), STDIN_FILENO);
        } else {
            ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY,
                                               0);
        }
        // dup2 clears close-on-exec on the copy, so only standard input and output reach
        // the child.
        ::posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
        // This process ignores SIGPIPE, and an ignored signal would stay ignored across
        // exec; the child gets the usual action and an empty signal mask.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigset_t empty;
        sigemptyset(&empty);
        ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
        ::posix_spawnattr_setsigmask(&setup.attributes, &empty);
        ::posix_spawnattr_setflags(&setup.attributes,
                                   POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

        const std::string path(program);
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 2);
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);

        pid_t child = 0;
        if (int error = ::posix_spawn(&child, path.c_str(), &setup.actions, &setup.attributes,
                                      argv.data(), environ);
            error != 0) {
            return fail("cannot run " + path + ": " + errno_text(error));
        }
        // Only the child may hold the write end now, so the reads below end when it does;
        // and only it the other end of the input, so that the child sees its end.
        write_end.reset();
        child_input.reset();

        ProgramOutput output;
        exchange_bytes(std::move(input_end), standard_input, read_end, output.standard_output);
        int status = 0;
        while (::waitpid(child, &status, 0) == -1) {
            if (errno != EINTR) {
                return fail("cannot wait for " + path + ": " + errno_text(errno));
            }
        }
        output.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return output;
    }
};

}  // namespace

ProgramRunner& system_program_runner() {
    static SystemProgramRunner runner;
    return runner;
}

}  // namespace pellany::platform
