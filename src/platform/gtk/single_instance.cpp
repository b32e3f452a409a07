#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/diagnostics.h"

namespace pellany::platform::gtk {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A handing-over launch waits this long for the running instance to confirm.
constexpr std::chrono::seconds kAnswerTimeout{10};
constexpr char kAcknowledgement = '\x06';

std::string system_error(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

void put_text(std::string& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// Reads the body front to back; every read checks that the bytes are there.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : m_rest(bytes) {}

    std::optional<std::uint32_t> u32() {
        if (m_rest.size() < 4) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i) {
            value = (value << 8) | static_cast<unsigned char>(m_rest[i]);
        }
        m_rest.remove_prefix(4);
        return value;
    }

    std::optional<std::string> text() {
        auto size = u32();
        if (!size || *size > m_rest.size()) {
            return std::nullopt;
        }
        std::string value(m_rest.substr(0, *size));
        m_rest.remove_prefix(*size);
        return value;
    }

    [[nodiscard]] bool at_end() const { return m_rest.empty(); }
    [[nodiscard]] std::size_t remaining() const { return m_rest.size(); }

  private:
    std::string_view m_rest;
};

class Fd {
  public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    [[nodiscard]] int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

  private:
    int m_fd;
};

Result<sockaddr_un> address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return fail("the single-instance socket path is too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

void set_timeout(int fd, int option, SteadyClock::duration duration) {
    // Zero would mean no limit at all.
    auto micros = std::max(std::chrono::duration_cast<std::chrono::microseconds>(duration),
                           std::chrono::microseconds{1});
    timeval limit{.tv_sec = static_cast<time_t>(micros.count() / 1'000'000),
                  .tv_usec = static_cast<suseconds_t>(micros.count() % 1'000'000)};
    ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Gives up at `deadline` for the whole read, not per chunk: a peer that sends a byte
// now and then must not hold the reader for longer.
bool read_exact(int fd, char* out, std::size_t size, SteadyClock::time_point deadline) {
    while (size > 0) {
        auto left = deadline - SteadyClock::now();
        if (left <= SteadyClock::duration::zero()) {
            return false;
        }
        set_timeout(fd, SO_RCVTIMEO, left);
        ssize_t n = ::recv(fd, out, size, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

enum class Connection { Answered, NoOne };

// Tries to reach a running instance. A socket file that refuses the connection was
// left by an instance that ended without its Exit event.
Result<Connection> hand_over(const std::string& path, const std::string& wire) {
    auto address = address_of(path);
    if (!address) {
        return std::unexpected(address.error());
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return fail(system_error("could not create the single-instance socket", errno));
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        if (errno == ECONNREFUSED || errno == ENOENT) {
            return Connection::NoOne;
        }
        return fail(system_error("could not reach the running instance at " + path, errno));
    }
    set_timeout(fd.get(), SO_SNDTIMEO, kAnswerTimeout);
    char answer = 0;
    if (!write_all(fd.get(), wire) ||
        !read_exact(fd.get(), &answer, 1, SteadyClock::now() + kAnswerTimeout) ||
        answer != kAcknowledgement) {
        // Reporting success here would end this launch with status 0 although the
        // running instance never got its arguments.
        return fail("the running instance did not take the hand-over at " + path);
    }
    return Connection::Answered;
}

// Removes what a dead instance left at `path`, but only a socket: a regular file or a
// directory there is someone else's and stays.
Result<void> remove_stale(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT ? Result<void>{}
                               : fail(system_error("could not inspect " + path, errno));
    }
    if (!S_ISSOCK(info.st_mode)) {
        return fail(path + " exists and is not a socket");
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(system_error("could not remove the stale socket " + path, errno));
    }
    return {};
}

}  // namespace

Result<std::string> encode_launch_message(const LaunchMessage& message) {
    std::string body;
    put_text(body, message.working_directory);
    put_u32(body, static_cast<std::uint32_t>(message.arguments.size()));
    for (const auto& argument : message.arguments) {
        put_text(body, argument);
    }
    if (body.size() + 4 > kMaxLaunchMessageBytes) {
        return fail("the command line is too long to hand to the running instance");
    }
    std::string wire;
    put_u32(wire, static_cast<std::uint32_t>(body.size()));
    return wire + body;
}

Result<LaunchMessage> decode_launch_message(std::string_view body) {
    Reader reader(body);
    LaunchMessage message;
    auto directory = reader.text();
    auto count = reader.u32();
    if (!directory || !count) {
        return fail("malformed launch message");
    }
    message.working_directory = std::move(*directory);
    // Each argument takes at least its four length bytes, which bounds a lying count
    // before anything is reserved for it.
    if (*count > reader.remaining() / 4) {
        return fail("malformed launch message");
    }
    message.arguments.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto argument = reader.text();
        if (!argument) {
            return fail("malformed launch message");
        }
        message.arguments.push_back(std::move(*argument));
    }
    if (!reader.at_end()) {
        return fail("malformed launch message");
    }
    return message;
}

Result<std::string> socket_directory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return std::string(runtime);
    }
    std::string directory = "/tmp/pellany-" + std::to_string(::getuid());
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(system_error("could not create " + directory, errno));
    }
    // Someone else may have made the directory first to catch our socket: accept it
    // only when it is ours and closed to everybody else.
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) {
        return fail(system_error("could not inspect " + directory, errno));
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        return fail(directory + " is not a private directory of this user");
    }
    return directory;
}

std::string socket_path(std::string_view directory, std::string_view app_identifier) {
    return std::string(directory) + "/" + std::string(app_identifier) + ".instance";
}

SingleInstanceGuard::SingleInstanceGuard(std::string path, int fd, dev_t device, ino_t inode)
    : m_path(std::move(path)), m_fd(fd), m_device(device), m_inode(inode) {}

SingleInstanceGuard::~SingleInstanceGuard() {
    release();
    if (m_listener.joinable()) {
        m_listener.join();
    }
    ::close(m_fd);
}

Result<SingleInstanceGuard::Acquired> SingleInstanceGuard::acquire(std::string path,
                                                                   const LaunchMessage& message) {
    auto wire = encode_launch_message(message);
    if (!wire) {
        return std::unexpected(wire.error());
    }
    auto address = address_of(path);
    if (!address) {
        return std::unexpected(address.error());
    }
    // Two launches at the same moment may both find no one; the one that loses the
    // bind tries once more to hand over to the winner.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto connection = hand_over(path, *wire);
        if (!connection) {
            return std::unexpected(connection.error());
        }
        if (*connection == Connection::Answered) {
            return Acquired{Outcome::HandedOver, nullptr};
        }
        if (auto removed = remove_stale(path); !removed) {
            return std::unexpected(removed.error());
        }
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) {
            return fail(system_error("could not create the single-instance socket", errno));
        }
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
            if (errno == EADDRINUSE && attempt == 0) {
                continue;
            }
            return fail(system_error("could not bind the single-instance socket " + path, errno));
        }
        ::chmod(path.c_str(), 0600);
        if (::listen(fd.get(), 16) != 0) {
            return fail(system_error("could not listen on " + path, errno));
        }
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            return fail(system_error("could not inspect " + path, errno));
        }
        return Acquired{Outcome::Primary,
                        std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(
                            std::move(path), fd.release(), info.st_dev, info.st_ino))};
    }
    return fail("could not take over the single-instance socket " + path);
}

void SingleInstanceGuard::listen(Executor executor, LaunchHandler handler,
                                 std::chrono::milliseconds receive_limit) {
    if (m_listener.joinable() || m_released) {
        return;
    }
    m_listener = std::thread([this, executor = std::move(executor), handler = std::move(handler),
                              receive_limit]() mutable {
        // Nothing above a thread's entry could handle an exception: it is fatal, as on
        // every other thread of the program.
        try {
            accept_loop(std::move(executor), std::move(handler), receive_limit);
        } catch (const std::exception& error) {
            fatal(std::string("the single-instance listener failed: ") + error.what());
        } catch (...) {
            fatal("the single-instance listener failed");
        }
    });
}

void SingleInstanceGuard::accept_loop(Executor executor, LaunchHandler handler,
                                      std::chrono::milliseconds receive_limit) {
    while (!m_released) {
        Fd client(::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            // Shut down by `release`, or the socket broke: either way no more
            // launches can reach us.
            return;
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            peer.uid != ::getuid()) {
            continue;
        }
        // One sender at a time: the next launch waits behind this one, so this one
        // gets a bounded time for its whole message.
        const auto deadline = SteadyClock::now() + receive_limit;
        set_timeout(client.get(), SO_SNDTIMEO, receive_limit);
        std::array<char, 4> prefix{};
        if (!read_exact(client.get(), prefix.data(), prefix.size(), deadline)) {
            continue;
        }
        auto length = Reader(std::string_view(prefix.data(), prefix.size())).u32();
        if (!length || *length > kMaxLaunchMessageBytes - prefix.size()) {
            continue;
        }
        std::string body(*length, '\0');
        if (!read_exact(client.get(), body.data(), body.size(), deadline)) {
            continue;
        }
        auto message = decode_launch_message(body);
        if (!message) {
            continue;
        }
        write_all(client.get(), std::string_view(&kAcknowledgement, 1));
        executor(
            [handler, message = std::move(*message)]() mutable { handler(std::move(message)); });
    }
}

void SingleInstanceGuard::release() {
    if (m_released.exchange(true)) {
        return;
    }
    // Wakes the accept loop; it then sees the flag and ends.
    ::shutdown(m_fd, SHUT_RDWR);
    // A later instance may already have replaced a socket we lost; only ours goes.
    struct stat info {};
    if (::lstat(m_path.c_str(), &info) == 0 && info.st_dev == m_device && info.st_ino == m_inode) {
        ::unlink(m_path.c_str());
    }
}

}  // namespace pellany::platform::gtk
