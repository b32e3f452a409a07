// pellany-desktop-update-helper: installs a release over the application folder that
// holds it, as root. Where the user cannot replace that folder, the application starts
// it through pkexec (whose polkit action names this program by its path) and writes the
// release to its standard input (update/helper.h).
//
// It takes no arguments and trusts nothing it is given: the folder is the one it lies
// in, the release is verified again with the compiled-in key, and only a version newer
// than this build's installs. Exit status 0 once the release is in place; 1, with the
// reason on standard output, when it is not.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/semver.h"
#include "base/text.h"
#include "config/context.h"
#include "platform/facilities.h"
#include "update/helper.h"

namespace {

using pellany::platform::fail;
using pellany::platform::Result;
namespace update = pellany::update;

Result<std::string> read_request() {
    std::string request;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got == 0) {
            return request;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("could not read the install request");
        }
        if (request.size() + static_cast<std::size_t>(got) > update::kMaxHelperRequestSize) {
            return fail("the install request is larger than any release");
        }
        request.append(chunk, static_cast<std::size_t>(got));
    }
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
    auto request = read_request();
    if (!request) {
        return std::unexpected(request.error());
    }
    return update::install_from_request(*request, *folder, public_key, *current, {});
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
