// The install helper: what the application hands it, and what it does with that as
// root. The program itself (tools/install_helper.cpp) only reads its input and finds its
// own folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/semver.h"
#include "platform/error.h"
#include "platform/fd.h"
#include "update/install.h"

namespace pellany::update {

// The helper reads no more than this from its standard input: the largest archive the
// updater downloads, its version and its signature.
inline constexpr std::size_t kMaxHelperRequestSize = (std::size_t{512} << 20) + (64 << 10);

// The longest the helper waits for its whole request. The application writes it at once;
// a caller that keeps the input open without writing must not keep a root process, and
// the folder's install lock with it, waiting for ever.
inline constexpr std::chrono::seconds kHelperRequestTimeLimit{120};

// Reads a request from `fd` to its end: no more than kMaxHelperRequestSize, and refused
// when it has not ended within `limit`.
[[nodiscard]] platform::Result<std::string> read_helper_request(int fd,
                                                                std::chrono::milliseconds limit);

// The helper's own program file, as the helper was started from it: the identity of the
// file its process runs (device and inode).
struct StartedHelper {
    dev_t device = 0;
    ino_t inode = 0;
};

// Held by the one helper that installs a folder, from the check of the release to the
// exchange and the clean-up after it: a file beside the application folder that only
// its owner (root, for the helper) can open, locked, and removed when released.
class InstallLock {
  public:
    InstallLock(std::string path, platform::Fd fd) : m_path(std::move(path)), m_fd(std::move(fd)) {}
    InstallLock(InstallLock&& other) noexcept = default;
    InstallLock& operator=(InstallLock&&) = delete;
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    ~InstallLock();

  private:
    std::string m_path;
    platform::Fd m_fd;
};

// Takes the install lock of `app_folder`, or says that another update is being installed
// there.
[[nodiscard]] platform::Result<InstallLock> lock_installs(const std::string& app_folder);

// The release as the helper's standard input carries it: the version and the signature
// text, each on a line of its own, then the archive's bytes to the end.
[[nodiscard]] std::string encode_helper_request(const Release& release);

// The release read back from a request; it points into `request`.
[[nodiscard]] platform::Result<Release> decode_helper_request(std::string_view request);

// The helper's work: reads the request, takes the folder's install lock, checks the
// release again as the application did (verify_release, with `public_key` and the
// installed version `current`, the signed "version:" entry required), since the bytes
// come from a user who may have written anything, and then replaces `app_folder` with it
// (replace_folder). `current` is the started helper's own version, so the exchange goes
// ahead only while the folder still holds that helper (`started`): otherwise another
// release took its place while this one was read, and this one may be older.
[[nodiscard]] platform::Result<void> install_from_request(
    std::string_view request, const std::string& app_folder, std::string_view public_key,
    const base::SemVer& current, const StartedHelper& started, const InstallOptions& options);

}  // namespace pellany::update
