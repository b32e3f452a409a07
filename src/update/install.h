// Installing a release archive over the application folder of the install layout.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace pellany::update {

// What the installer does to the file system by default.
int rename_path(const char* from, const char* to);
bool can_write_directory(const std::string& directory);

struct InstallOptions {
    // Seams for tests: the rename of the swap, the check whether this process may
    // change the folder that holds the application folder, and the program that runs
    // the privileged swap after asking the user for administrator rights.
    std::function<int(const char* from, const char* to)> rename = rename_path;
    std::function<bool(const std::string& directory)> can_write = can_write_directory;
    std::vector<std::string> elevate{"pkexec"};
    // The most bytes the archive may unpack to.
    std::uint64_t max_unpacked = std::uint64_t{4} << 30;
};

// Unpacks `archive` (a tar.gz holding one folder with the executable
// "pellany-desktop") into a new temporary directory beside `app_folder` and swaps it
// for `app_folder`, the old folder kept aside until the new one is in place. Whatever
// fails, `app_folder` is left as it was.
[[nodiscard]] platform::Result<void> install_archive(std::span<const unsigned char> archive,
                                                     const std::string& app_folder,
                                                     const InstallOptions& options);

// Only the unpacking: the archive's one folder, unpacked under `directory` (which
// must exist and be empty); gives the unpacked folder's path.
[[nodiscard]] platform::Result<std::string> unpack_archive(std::span<const unsigned char> archive,
                                                           const std::string& directory,
                                                           std::uint64_t max_unpacked);

}  // namespace pellany::update
