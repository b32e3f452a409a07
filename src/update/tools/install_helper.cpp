// pellany-desktop-update-helper: installs a release over the application folder that
// holds it, as root. Where the user cannot replace that folder, the application starts
// it through pkexec (whose polkit action names this program by its path) and writes the
// release to its standard input (update/helper.h).
//
// It takes no arguments and trusts nothing it is given: the folder is the one it lies
// in, the release is verified again with the compiled-in key, and only a version newer
// than this build's installs, only while the folder still holds this very program. Nor
// can whoever started it stop it half-way: it raises the limits it was given (and will
// not start under one that would kill it), disarms the timers it was given, ignores the
// terminal's, the pipe's and the timers' signals and runs in a session of its own. Exit
// status 0 once the release is in place; 1, with the reason on standard output, when it
// is not.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/semver.h"
#include "base/text.h"
#include "config/context.h"
#include "platform/facilities.h"
#include "platform/fd.h"
#include "update/helper.h"

namespace {

using pellany::platform::fail;
using pellany::platform::Result;
namespace update = pellany::update;

// The least an install must be able to count on. It takes well under a second of CPU
// time and far less stack than this; these leave room for any release, and the stack is
// the size programs are built and tested with.
constexpr rlim_t kLeastCpuSeconds = 60;
constexpr rlim_t kLeastStackBytes = rlim_t{8} << 20;

// The limits that could stop an install half-way (a file over the size limit, CPU time,
// a stack too small) or keep it from its work (open files, memory), as high as this
// process may set them: unlimited where it may raise the hard limit (root may, unless a
// capability was taken from it), otherwise up to the hard limit. The stack grows on
// demand up to whatever limit holds when it does, so raising it here still counts.
void raise_limits() {
    for (const int resource :
         {RLIMIT_FSIZE, RLIMIT_NOFILE, RLIMIT_CPU, RLIMIT_STACK, RLIMIT_AS, RLIMIT_DATA}) {
        rlimit given{};
        if (::getrlimit(resource, &given) != 0) {
            continue;
        }
        rlimit wanted{RLIM_INFINITY, RLIM_INFINITY};
        if (resource == RLIMIT_NOFILE) {
            // Open files cannot be unlimited: the system's ceiling is the most.
            std::ifstream ceiling("/proc/sys/fs/nr_open");
            rlim_t most = 0;
            wanted.rlim_cur = wanted.rlim_max =
                (ceiling >> most) && most > given.rlim_max ? most : given.rlim_max;
        }
        if (::setrlimit(resource, &wanted) != 0) {
            given.rlim_cur = given.rlim_max;
            static_cast<void>(::setrlimit(resource, &given));
        }
    }
}

// Limits that kill rather than fail a call: the kernel ends a process at its hard CPU
// limit, counted from before the caller's exec, and a stack that runs out is a crash.
// Where they stay below what an install needs, it is better not to start.
Result<void> check_limits_suffice() {
    rlimit cpu{};
    timespec used{};
    if (::getrlimit(RLIMIT_CPU, &cpu) == 0 && cpu.rlim_cur != RLIM_INFINITY &&
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) == 0 &&
        cpu.rlim_cur < static_cast<rlim_t>(used.tv_sec) + kLeastCpuSeconds) {
        return fail("the install helper needs " + std::to_string(kLeastCpuSeconds) +
                    " s of CPU time and its limit leaves " +
                    std::to_string(cpu.rlim_cur > static_cast<rlim_t>(used.tv_sec)
                                       ? cpu.rlim_cur - static_cast<rlim_t>(used.tv_sec)
                                       : 0) +
                    " s");
    }
    rlimit stack{};
    if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY &&
        stack.rlim_cur < kLeastStackBytes) {
        return fail("the install helper needs a stack of " +
                    std::to_string(kLeastStackBytes >> 10) + " KiB and its limit is " +
                    std::to_string(stack.rlim_cur >> 10) + " KiB");
    }
    return {};
}

// Timers survive exec, so a caller could arm one to go off at a moment of its choosing,
// between two renames of the exchange, say. The helper sets none of its own.
void disarm_callers_timers() {
    const itimerval off{};
    for (const int which : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
        static_cast<void>(::setitimer(which, &off, nullptr));
    }
}

// A real-time policy comes with a limit on the CPU time taken without blocking, at which
// the kernel ends the process, and the caller chose both. An install needs no priority
// above the usual one, and leaving a real-time policy is always allowed.
void leave_real_time_scheduling() {
    const sched_param usual{};
    static_cast<void>(::sched_setscheduler(0, SCHED_OTHER, &usual));
}

// Signals that reach a process from the terminal, the pipes or the timers it was
// started with, not from anyone entitled to stop root's work; ignoring them also drops
// any already pending. A file over a size limit that could not be raised then fails its
// write (EFBIG), which refuses the install cleanly.
void ignore_callers_signals() {
    for (const int number : {SIGINT, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGXFSZ,
                             SIGALRM, SIGVTALRM, SIGPROF}) {
        ::signal(number, SIG_IGN);
    }
    // Set to be ignored by the caller, it would leave no child to wait for.
    ::signal(SIGCHLD, SIG_DFL);
}

// Leaves the caller's session, and with it its terminal, whose hang-up or job control
// would reach the helper. The leader of a process group (as a shell with job control
// starts a program) cannot start a session: a child of it does the work there, and this
// process only waits for it and ends as it ends, with a line of its own where the child
// could not write one.
Result<void> leave_callers_session() {
    if (::setsid() >= 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return fail(std::string("the install helper could not leave its caller's session: ") +
                    std::strerror(errno));
    }
    if (child == 0) {
        static_cast<void>(::setsid());
        return {};
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return fail(std::string("the install helper could not wait for its worker: ") +
                        std::strerror(errno));
        }
    }
    if (WIFEXITED(status)) {
        ::_exit(WEXITSTATUS(status));
    }
    const int number = WTERMSIG(status);
    const char* name = ::sigabbrev_np(number);
    return fail("the install helper's worker was ended by signal " + std::to_string(number) +
                (name != nullptr ? std::string(" (SIG") + name + ", " + ::strsignal(number) + ")"
                                 : std::string()));
}

// The program file this process runs, kept open for the whole run so that its inode
// cannot be taken by another file while the helper still compares it.
struct OwnProgram {
    pellany::platform::Fd file;
    update::StartedHelper started;
};

Result<OwnProgram> open_own_program() {
    OwnProgram own{pellany::platform::Fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)), {}};
    struct stat info {};
    if (own.file.get() < 0 || ::fstat(own.file.get(), &info) != 0) {
        return fail(std::string("could not open this program's own file: ") + std::strerror(errno));
    }
    own.started = {info.st_dev, info.st_ino};
    return own;
}

// Root works only where nobody else can change the way to the application folder: in
// a folder that another user may change, the staging folder or the application folder
// could be swapped for a link between one step of the install and the next.
Result<void> check_only_root_can_change(const std::filesystem::path& app_folder) {
    for (std::filesystem::path path = app_folder;; path = path.parent_path()) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || info.st_uid != 0 ||
            (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return fail(
                "the install helper works only in folders that no one but root can "
                "change, and " +
                path.string() + " is not one");
        }
        if (!path.has_relative_path()) {
            return {};
        }
    }
}

Result<void> install() {
    const std::string_view public_key =
        pellany::base::trim_white_space(pellany::config::kUpdaterPublicKey);
    if (public_key.empty()) {
        return fail("this build installs no updates: it has no updater key");
    }
    auto current = pellany::base::parse_semver(pellany::config::kVersion);
    if (!current) {
        return fail("the installed version is not a semantic version");
    }
    // The file this process runs, which the folder must still hold when it is exchanged.
    auto own = open_own_program();
    if (!own) {
        return std::unexpected(own.error());
    }
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return fail("could not find this program's own path: " + error.message());
    }
    auto folder = pellany::platform::application_folder_of(executable.string());
    if (!folder) {
        return std::unexpected(folder.error());
    }
    if (auto safe = check_only_root_can_change(*folder); !safe) {
        return safe;
    }
    auto request = update::read_helper_request(STDIN_FILENO, update::kHelperRequestTimeLimit);
    if (!request) {
        return std::unexpected(request.error());
    }
    return update::install_from_request(*request, *folder, public_key, *current, own->started, {});
}

}  // namespace

int main(int argc, char**) {
    // Folders that the archive leaves implicit get the usual modes, whatever umask
    // the user's session passed on.
    ::umask(022);
    disarm_callers_timers();
    leave_real_time_scheduling();
    ignore_callers_signals();
    raise_limits();
    Result<void> done = check_limits_suffice();
    if (done) {
        done = leave_callers_session();
    }
    // An exception (no memory for a large request, say) is a failure with its reason
    // like any other, not an abort of a process that runs as root.
    try {
        if (done) {
            done = argc == 1 ? install()
                             : fail(std::string(update::kHelperName) +
                                    " takes no arguments: it reads a release on its standard "
                                    "input");
        }
    } catch (const std::exception& error) {
        done = fail(std::string("the install helper failed: ") + error.what());
    }
    if (done) {
        return 0;
    }
    std::fputs((done.error().message + "\n").c_str(), stdout);
    return 1;
}
