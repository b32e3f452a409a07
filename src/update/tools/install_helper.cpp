// pellany-desktop-update-helper: installs a release over the application folder that
// holds it, as root. Where the user cannot replace that folder, the application starts
// it through pkexec (whose polkit action names this program by its path) and writes the
// release to its standard input (update/helper.h).
//
// It takes no arguments and trusts nothing it is given: the folder is the one it lies
// in, the release is verified again with the compiled-in key, and only a version newer
// than this build's installs, only while the folder still holds this very program. Exit
// status 0 once the release is in place; 1, with the reason on standard output, when it
// is not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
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
    Result<void> done;
    // An exception (no memory for a large request, say) is a failure with its reason
    // like any other, not an abort of a process that runs as root.
    try {
        done = argc == 1 ? install()
                         : fail(std::string(update::kHelperName) +
                                " takes no arguments: it reads a release on its standard input");
    } catch (const std::exception& error) {
        done = fail(std::string("the install helper failed: ") + error.what());
    }
    if (done) {
        return 0;
    }
    std::fputs((done.error().message + "\n").c_str(), stdout);
    return 1;
}
