#include "platform/program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

class SystemProgramRunner final : public ProgramRunner {
  public:
    Result<ProgramOutput> run(std::string_view program,
                              const std::vector<std::string>& arguments) override {
        std::array<int, 2> ends{};
        if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
            return fail("cannot make a pipe: " + errno_text(errno));
        }
        Fd read_end(ends[0]);
        Fd write_end(ends[1]);

        SpawnSetup setup;
        ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // dup2 clears close-on-exec on the copy, so only standard output reaches the child.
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
        // Only the child may hold the write end now, so the reads below end when it does.
        write_end.reset();

        ProgramOutput output;
        std::array<char, 4096> chunk{};
        for (;;) {
            const ssize_t got = ::read(read_end.get(), chunk.data(), chunk.size());
            if (got > 0) {
                output.standard_output.append(chunk.data(), static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                break;
            }
        }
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
