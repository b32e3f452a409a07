#include "update/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "update/minisign.h"

namespace pellany::update {

using platform::fail;
using platform::poll_timeout;
using platform::Result;

namespace {

using Clock = std::chrono::steady_clock;

// Whether the folder still holds the helper that was started: the same file, not one
// of the same name that another release put there.
Result<void> check_still_started(const std::string& app_folder, const StartedHelper& started) {
    const std::string helper = app_folder + "/" + std::string(kHelperName);
    struct stat info {};
    if (::lstat(helper.c_str(), &info) != 0 || info.st_dev != started.device ||
        info.st_ino != started.inode) {
        return fail("the application folder changed while the install helper read the release");
    }
    return {};
}

}  // namespace

Result<std::string> read_helper_request(int fd, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    std::string request;
    char chunk[1 << 16];
    for (;;) {
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        const int polled = ::poll(&ready, 1, poll_timeout(deadline));
        if (polled < 0 && errno != EINTR) {
            return fail("could not read the install request");
        }
        if (polled <= 0) {
            if (Clock::now() >= deadline) {
                return fail("the install request did not arrive within " +
                            std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) +
                            " s");
            }
            continue;
        }
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got == 0) {
            return request;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return fail("could not read the install request");
        }
        if (request.size() + static_cast<std::size_t>(got) > kMaxHelperRequestSize) {
            return fail("the install request is larger than any release");
        }
        request.append(chunk, static_cast<std::size_t>(got));
    }
}

InstallLock::~InstallLock() {
    // Removed while still held: a helper that opened the file before it went finds, once
    // it holds it, that the name no longer leads to it, and takes the lock anew.
    if (m_fd.get() >= 0) {
        ::unlink(m_path.c_str());
    }
}

Result<InstallLock> lock_installs(const std::string& app_folder) {
    std::filesystem::path folder = std::filesystem::path(app_folder).lexically_normal();
    if (folder.filename().empty()) {
        folder = folder.parent_path();
    }
    const std::string parent = folder.parent_path().string();
    // Not named like a staging folder, which a run would take for a leftover.
    const std::string path = parent + "/." + folder.filename().string() + "-update.lock";
    const std::string busy = "another update is being installed in " + parent;
    // A file that the helper makes for itself alone, in a folder that no one but root
    // can change: nobody else can open it, so nobody else can hold the lock and keep the
    // folder from updating.
    for (int attempt = 0; attempt < 100; ++attempt) {
        platform::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        struct stat held {};
        if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0) {
            return fail("could not open the install lock " + path + ": " + std::strerror(errno));
        }
        if (!S_ISREG(held.st_mode) || held.st_uid != ::geteuid() ||
            (held.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            return fail("the install lock " + path + " is not this user's own");
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            return fail(busy);
        }
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            return InstallLock(path, std::move(fd));
        }
        // The helper that held it released it (and removed it) in the meantime.
    }
    return fail(busy);
}

std::string encode_helper_request(const Release& release) {
    std::string request;
    request.reserve(release.version.size() + release.signature.size() + 2 + release.archive.size());
    request.append(release.version).push_back('\n');
    request.append(release.signature).push_back('\n');
    request.append(reinterpret_cast<const char*>(release.archive.data()), release.archive.size());
    return request;
}

Result<Release> decode_helper_request(std::string_view request) {
    const std::size_t version_end = request.find('\n');
    const std::size_t signature_end =
        version_end == std::string_view::npos ? version_end : request.find('\n', version_end + 1);
    if (signature_end == std::string_view::npos) {
        return fail("the install request is incomplete");
    }
    const std::string_view archive = request.substr(signature_end + 1);
    return Release{{reinterpret_cast<const unsigned char*>(archive.data()), archive.size()},
                   request.substr(version_end + 1, signature_end - version_end - 1),
                   request.substr(0, version_end)};
}

Result<void> install_from_request(std::string_view request, const std::string& app_folder,
                                  std::string_view public_key, const base::SemVer& current,
                                  const StartedHelper& started, const InstallOptions& options) {
    auto release = decode_helper_request(request);
    if (!release) {
        return std::unexpected(release.error());
    }
    // Held to the end: the check below and the exchange after it must see the folder as
    // no other helper can change it between the two.
    auto lock = lock_installs(app_folder);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    if (auto verified = verify_release(release->archive, release->signature, release->version,
                                       current, public_key, SignedVersion::Required);
        !verified) {
        return verified;
    }
    InstallOptions guarded = options;
    guarded.before_exchange = [&]() -> Result<void> {
        if (options.before_exchange) {
            if (auto ready = options.before_exchange(); !ready) {
                return ready;
            }
        }
        return check_still_started(app_folder, started);
    };
    return replace_folder(release->archive, app_folder, guarded);
}

}  // namespace pellany::update
