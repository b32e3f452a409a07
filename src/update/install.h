// Installing a release archive over the application folder of the install layout.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace pellany::update {

// The program of the application folder that installs a release as root. Where this
// user cannot replace the folder, the application starts it through pkexec, whose
// polkit action names it by its path.
inline constexpr std::string_view kHelperName = "pellany-desktop-update-helper";

// What the installer does to the file system by default.
int rename_path(const char* from, const char* to);
// Swaps two paths in one step (renameat2 with RENAME_EXCHANGE): -1 and errno on failure,
// EINVAL or ENOSYS where the file system or the kernel cannot.
int exchange_paths(const char* first, const char* second);
bool can_write_directory(const std::string& directory);
// Writes out to disk what is waiting for the file system that holds `directory`: -1 and
// errno on failure.
int sync_file_system(const char* directory);

struct InstallOptions {
    // Seams for tests: the exchange of the swap and the renames it falls back to, the
    // writing out of the unpacked files before them, the check whether this process may
    // change the folder that holds the application folder, and the program (an absolute
    // path, then its arguments) that starts the install helper as root after asking the
    // user for administrator rights.
    std::function<int(const char* from, const char* to)> rename = rename_path;
    std::function<int(const char* first, const char* second)> exchange = exchange_paths;
    std::function<int(const char* directory)> sync = sync_file_system;
    std::function<bool(const std::string& directory)> can_write = can_write_directory;
    std::vector<std::string> elevate{"/usr/bin/pkexec"};
    // Asked once the new folder is unpacked and on disk, right before it takes the
    // application folder's place: an error refuses the install, the folder as it was.
    std::function<platform::Result<void>()> before_exchange;
    // The most bytes the archive may unpack to, counted as its entries declare them.
    std::uint64_t max_unpacked = std::uint64_t{4} << 30;
};

// A downloaded release: the archive, its signature text (the standard base64 of a
// minisign signature file) and the version that the manifest announced.
struct Release {
    std::span<const unsigned char> archive;
    std::string_view signature;
    std::string_view version;
};

// Installs a verified release over `app_folder`. Where this process may write in the
// folder that holds it, by replace_folder; otherwise the release goes, as bytes on its
// standard input, to the install helper of `app_folder` started through
// `options.elevate`, which verifies it again and replaces the folder as root. Whatever
// fails, `app_folder` is left as it was.
[[nodiscard]] platform::Result<void> install_release(const Release& release,
                                                     const std::string& app_folder,
                                                     const InstallOptions& options);

// Unpacks `archive` (a tar.gz holding one folder with the executable "pellany-desktop")
// into a new staging directory beside `app_folder` and exchanges the unpacked folder
// for it; the staging directory, with the old folder then in it, is removed. Staging
// directories that earlier runs left beside a standing `app_folder` are removed first.
// Whatever fails, `app_folder` is left as it was.
[[nodiscard]] platform::Result<void> replace_folder(std::span<const unsigned char> archive,
                                                    const std::string& app_folder,
                                                    const InstallOptions& options);

// Only the unpacking: the archive's one folder, unpacked under `directory` (which
// must exist and be empty); gives the unpacked folder's path, with the symbolic links
// of `directory` resolved.
[[nodiscard]] platform::Result<std::string> unpack_archive(std::span<const unsigned char> archive,
                                                           const std::string& directory,
                                                           std::uint64_t max_unpacked);

// Removes `path` and everything under it, folders that forbid writing included. Links
// are removed, never followed.
[[nodiscard]] platform::Result<void> remove_tree(const std::string& path);

}  // namespace pellany::update
