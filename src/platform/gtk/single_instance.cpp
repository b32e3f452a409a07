#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/diagnostics.h"
#include "platform/fd.h"

namespace pellany::platform::gtk {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr char kAcknowledgement = '\x06';
// Between two attempts of a launch that waits for a running instance still starting.
constexpr std::chrono::milliseconds kRetryPause{20};
// How long the listener stops accepting after `accept` ran out of a resource (file
// descriptors, memory); it keeps serving the connections it has meanwhile.
constexpr std::chrono::milliseconds kAcceptBackOff{100};
// How often the listener makes sure its socket is still at its path while no watch on
// its folder tells it when that changes.
constexpr std::chrono::seconds kSocketCheck{1};
// What the watch on the socket's folder reports: entries that come, go or are renamed,
// and the folder itself going (its watch goes with it).
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Connections served at once. One more evicts the one that has waited longest, so a
// crowd of idle connections cannot keep a real launch out.
constexpr std::size_t kMaxClients = 64;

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

Result<sockaddr_un> address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return fail("the single-instance socket path is too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool wait_ready(int fd, short events, SteadyClock::time_point deadline) {
    for (;;) {
        pollfd entry{.fd = fd, .events = events, .revents = 0};
        int ready = ::poll(&entry, 1, poll_timeout(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

void pause_until(SteadyClock::time_point until) {
    while (SteadyClock::now() < until) {
        ::poll(nullptr, 0, poll_timeout(until));
    }
}

bool peer_is_this_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

// On a non-blocking socket: everything is sent by `deadline`, or false.
bool send_all(int fd, std::string_view bytes, SteadyClock::time_point deadline) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(fd, POLLOUT, deadline)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

enum class HandOver {
    Answered,
    // No one listens at the path (yet, or any more), or its queue is full.
    NotListening,
    // The connection was made but the instance never answered.
    NoAnswer,
};

// One attempt to reach a running instance, bounded by `deadline` from the connect on:
// the socket is non-blocking, so a full queue or a stopped instance cannot hold this
// launch.
Result<HandOver> hand_over(const std::string& path, const sockaddr_un& address,
                           const std::string& wire, SteadyClock::time_point deadline) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        return fail(system_error("could not create the single-instance socket", errno));
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == ECONNREFUSED || errno == ENOENT || errno == EAGAIN) {
            return HandOver::NotListening;
        }
        if (errno != EINPROGRESS && errno != EINTR) {
            return fail(system_error("could not reach the running instance at " + path, errno));
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (!wait_ready(fd.get(), POLLOUT, deadline) ||
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            return HandOver::NotListening;
        }
    }
    // Links can carry sign-in codes: they go to no one but this user's own instance.
    if (!peer_is_this_user(fd.get())) {
        return fail("the single-instance socket " + path + " belongs to another user");
    }
    char answer = 0;
    if (!send_all(fd.get(), wire, deadline)) {
        return HandOver::NoAnswer;
    }
    for (;;) {
        ssize_t n = ::recv(fd.get(), &answer, 1, 0);
        if (n == 1) {
            return answer == kAcknowledgement ? HandOver::Answered : HandOver::NoAnswer;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            wait_ready(fd.get(), POLLIN, deadline)) {
            continue;
        }
        return HandOver::NoAnswer;
    }
}

// Removes what a dead instance left at `path`, but only a socket: a regular file or a
// directory there is someone else's and stays. Only the lock's holder calls this.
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

// Opens the lock file, refusing anything there that is not this user's regular file.
Result<Fd> open_lock_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
        return fail(system_error("could not open the single-instance lock " + path, errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
        return fail(path + " is not a lock file of this user");
    }
    return fd;
}

// True when the lock was free and is now held through `lock`.
Result<bool> try_take_lock(const Fd& lock, const std::string& path) {
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return false;
        }
        if (errno != EINTR) {
            return fail(system_error("could not lock " + path, errno));
        }
    }
    return true;
}

// With the lock held, no instance listens at `path`: whatever socket is there was left
// by one that died.
Result<std::pair<Fd, struct stat>> take_socket(const std::string& path,
                                               const sockaddr_un& address) {
    if (auto removed = remove_stale(path); !removed) {
        return std::unexpected(removed.error());
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        return fail(system_error("could not create the single-instance socket", errno));
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(system_error("could not bind the single-instance socket " + path, errno));
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(fd.get(), 64) != 0) {
        return fail(system_error("could not listen on " + path, errno));
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return fail(system_error("could not inspect " + path, errno));
    }
    return std::pair<Fd, struct stat>{std::move(fd), info};
}

// A connection the listener is reading a message from.
struct Client {
    Fd fd;
    SteadyClock::time_point deadline;
    std::string bytes;
    // Known once the four bytes of the length prefix are in.
    std::optional<std::uint32_t> body_size;
};

enum class Progress { Reading, Complete, Dropped };

// Reads what has arrived without waiting; the message's bounds are checked as soon as
// its length is known.
Progress read_some(Client& client) {
    for (;;) {
        std::size_t wanted = client.body_size ? 4 + *client.body_size - client.bytes.size()
                                              : 4 - client.bytes.size();
        if (wanted == 0) {
            return Progress::Complete;
        }
        std::array<char, 16384> chunk{};
        ssize_t n = ::recv(client.fd.get(), chunk.data(), std::min(wanted, chunk.size()), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Progress::Reading;
        }
        if (n <= 0) {
            return Progress::Dropped;
        }
        client.bytes.append(chunk.data(), static_cast<std::size_t>(n));
        if (!client.body_size && client.bytes.size() == 4) {
            auto length = Reader(client.bytes).u32();
            if (!length || *length > kMaxLaunchMessageBytes - 4) {
                return Progress::Dropped;
            }
            client.body_size = *length;
        }
    }
}

// Launches received and not yet handled, oldest first. The executor holds at most one
// job for them, which handles launches until none is left: so the handler sees them one
// at a time and in the order they came in, however many workers the executor has, and
// the listener only ever adds to the list. Shared with that job, which may still run
// when the listener has ended.
struct LaunchQueue {
    std::mutex mutex;
    std::deque<LaunchMessage> waiting;
    bool draining = false;
};

void queue_launch(const std::shared_ptr<LaunchQueue>& queue, const Executor& executor,
                  const LaunchHandler& handler, LaunchMessage message) {
    {
        std::lock_guard lock(queue->mutex);
        queue->waiting.push_back(std::move(message));
        if (std::exchange(queue->draining, true)) {
            return;
        }
    }
    executor([queue, handler] {
        for (;;) {
            std::optional<LaunchMessage> next;
            {
                std::lock_guard lock(queue->mutex);
                if (queue->waiting.empty()) {
                    queue->draining = false;
                    return;
                }
                next = std::move(queue->waiting.front());
                queue->waiting.pop_front();
            }
            handler(std::move(*next));
        }
    });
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

namespace {

// Accepts `directory` only when it is this user's and closed to everybody else.
Result<std::string> private_directory(std::string directory) {
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) {
        return fail(system_error("could not inspect " + directory, errno));
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        return fail(directory + " is not a private directory of this user");
    }
    return directory;
}

}  // namespace

Result<std::string> socket_directory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return private_directory(runtime);
    }
    std::string directory = "/tmp/pellany-" + std::to_string(::getuid());
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(system_error("could not create " + directory, errno));
    }
    // Someone else may have made the directory first to catch our socket.
    return private_directory(std::move(directory));
}

std::string socket_path(std::string_view directory, std::string_view app_identifier) {
    return std::string(directory) + "/" + std::string(app_identifier) + ".instance";
}

std::string SingleInstanceGuard::lock_path(std::string_view path) {
    return std::string(path) + ".lock";
}

SingleInstanceGuard::SingleInstanceGuard(std::string path, Fd lock_fd, Fd fd, Fd wake_fd,
                                         Fd watch_fd, dev_t device, ino_t inode)
    : m_path(std::move(path)),
      m_lock_fd(std::move(lock_fd)),
      m_fd(std::move(fd)),
      m_wake_fd(std::move(wake_fd)),
      m_watch_fd(std::move(watch_fd)),
      m_device(device),
      m_inode(inode) {}

SingleInstanceGuard::~SingleInstanceGuard() {
    release();
    if (m_listener.joinable()) {
        m_listener.join();
    }
}

Result<SingleInstanceGuard::Acquired> SingleInstanceGuard::acquire(
    std::string path, const LaunchMessage& message, std::chrono::milliseconds limit) {
    auto wire = encode_launch_message(message);
    if (!wire) {
        return std::unexpected(wire.error());
    }
    auto address = address_of(path);
    if (!address) {
        return std::unexpected(address.error());
    }
    const std::string lock_file = lock_path(path);
    auto lock = open_lock_file(lock_file);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    // The lock decides who is the running instance, so two launches at the same moment
    // cannot both take the socket. Its holder may still be starting (between taking
    // the lock and listening), or may end while this launch waits: keep trying either
    // road until the time is up.
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
        auto locked = try_take_lock(*lock, lock_file);
        if (!locked) {
            return std::unexpected(locked.error());
        }
        if (*locked) {
            Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (wake.get() < 0) {
                return fail(system_error("could not create the listener's wake-up", errno));
            }
            // No watch where the system gives none (out of inotify instances, say):
            // the listener then looks at the path now and then instead.
            Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
            auto socket = take_socket(path, *address);
            if (!socket) {
                return std::unexpected(socket.error());
            }
            auto& [fd, info] = *socket;
            return Acquired{Outcome::Primary,
                            std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(
                                std::move(path), std::move(*lock), std::move(fd), std::move(wake),
                                std::move(watch), info.st_dev, info.st_ino))};
        }
        auto handed = hand_over(path, *address, *wire, deadline);
        if (!handed) {
            return std::unexpected(handed.error());
        }
        if (*handed == HandOver::Answered) {
            return Acquired{Outcome::HandedOver, nullptr};
        }
        if (SteadyClock::now() >= deadline) {
            // Reporting success here would end this launch with status 0 although the
            // running instance never got its arguments.
            return fail("the running instance did not take the hand-over at " + path);
        }
        pause_until(std::min(deadline, SteadyClock::now() + kRetryPause));
    }
}

void SingleInstanceGuard::listen(Executor executor, LaunchHandler handler,
                                 std::chrono::milliseconds receive_limit) {
    if (m_listener.joinable() || m_released) {
        return;
    }
    // Made before the listener starts, which may be only once the process has run short
    // of memory or descriptors: the listener then needs nothing new to start (the
    // sanitizers' type checks, too, take a descriptor).
    LaunchHandler received = [launches = std::make_shared<LaunchQueue>(),
                              executor = std::move(executor),
                              handler = std::move(handler)](LaunchMessage message) {
        queue_launch(launches, executor, handler, std::move(message));
    };
    m_listener = std::thread([this, received = std::move(received), receive_limit] {
        // Named, so that whoever looks at what wakes the process can tell it apart.
        ::pthread_setname_np(::pthread_self(), "single-instance");
        // Nothing above a thread's entry could handle an exception: it is fatal, as on
        // every other thread of the program.
        try {
            accept_loop(received, receive_limit);
        } catch (const std::exception& error) {
            fatal(std::string("the single-instance listener failed: ") + error.what());
        } catch (...) {
            fatal("the single-instance listener failed");
        }
    });
}

void SingleInstanceGuard::accept_loop(const LaunchHandler& received,
                                      std::chrono::milliseconds receive_limit) {
    // Every sender is read side by side, each against its own deadline, so one that
    // stalls or trickles never delays another.
    std::deque<Client> clients;
    auto accept_again = SteadyClock::time_point{};
    std::vector<pollfd> entries;
    // The path may have changed before the watch was placed.
    watch_folder();
    // Set while the socket or the lock file could not be put back: nothing in the
    // folder may change again to say so when it can (a process out of descriptors has
    // only to close some), so the listener tries again now and then.
    bool restore_pending = !restore_socket();
    auto next_check = SteadyClock::now() + kSocketCheck;
    while (!m_released) {
        const auto now = SteadyClock::now();
        // With nothing to wait for, the listener sleeps until a sender, the folder or
        // `release` wakes it: an application that sits in the tray all day should cost
        // nothing while no one launches it.
        std::optional<SteadyClock::time_point> wake_at;
        auto wake_by = [&wake_at](SteadyClock::time_point at) {
            wake_at = wake_at ? std::min(*wake_at, at) : at;
        };
        const bool checking = (m_watch < 0 || restore_pending) && !m_superseded;
        if (checking) {
            wake_by(next_check);
        }
        entries.assign({pollfd{.fd = m_wake_fd.get(), .events = POLLIN, .revents = 0}});
        const bool accepting = now >= accept_again;
        entries.push_back(
            pollfd{.fd = accepting ? m_fd.get() : -1, .events = POLLIN, .revents = 0});
        if (!accepting) {
            wake_by(accept_again);
        }
        entries.push_back(pollfd{.fd = m_watch_fd.get(), .events = POLLIN, .revents = 0});
        for (const Client& client : clients) {
            entries.push_back(pollfd{.fd = client.fd.get(), .events = POLLIN, .revents = 0});
            wake_by(client.deadline);
        }
        if (::poll(entries.data(), entries.size(), wake_at ? poll_timeout(*wake_at) : -1) < 0 &&
            errno != EINTR) {
            // poll itself can only run short of memory here; try again shortly.
            pause_until(SteadyClock::now() + kAcceptBackOff);
            continue;
        }
        if (m_released) {
            return;
        }
        bool changed = false;
        if ((entries[2].revents & POLLIN) != 0) {
            const WatchNews news = read_watch();
            if (news.lost) {
                watch_folder();
            }
            changed = news.lost || news.ours;
        }
        if (checking && SteadyClock::now() >= next_check) {
            // The folder may be back, or what kept the socket out may have gone.
            changed = true;
            watch_folder();
            next_check = SteadyClock::now() + kSocketCheck;
        }

        // Senders first, on the entries polled for them, before new ones join the list.
        std::deque<Client> waiting;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& client = clients[i];
            Progress progress = entries[i + 3].revents != 0 ? read_some(client) : Progress::Reading;
            if (progress == Progress::Reading) {
                if (SteadyClock::now() < client.deadline) {
                    waiting.push_back(std::move(client));
                }
                continue;
            }
            if (progress == Progress::Dropped) {
                continue;
            }
            auto message = decode_launch_message(std::string_view(client.bytes).substr(4));
            // A sender that left before the answer reports a failed launch: its
            // arguments are not acted on behind its back.
            if (message && ::send(client.fd.get(), &kAcknowledgement, 1, MSG_NOSIGNAL) == 1) {
                received(std::move(*message));
            }
        }
        clients = std::move(waiting);

        while (accepting && (entries[1].revents & POLLIN) != 0) {
            Fd client(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (client.get() < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    // Out of descriptors or memory, say: the launch stays queued, and
                    // the listener tries again after a pause instead of spinning or
                    // ending while the instance runs.
                    accept_again = SteadyClock::now() + kAcceptBackOff;
                }
                break;
            }
            if (!peer_is_this_user(client.get())) {
                continue;
            }
            if (clients.size() == kMaxClients) {
                clients.pop_front();
            }
            clients.push_back(
                Client{std::move(client), SteadyClock::now() + receive_limit, {}, {}});
        }
        if (changed) {
            restore_pending = !restore_socket();
        }
        if (m_superseded && m_watch_fd.get() >= 0) {
            // Nothing at the path is this instance's to keep any more.
            m_watch_fd.reset();
            m_watch = -1;
        }
    }
}

void SingleInstanceGuard::watch_folder() {
    if (m_watch_fd.get() < 0 || m_superseded) {
        return;
    }
    const std::string folder = std::filesystem::path(m_path).parent_path().string();
    // The folder at the path now: the same watch again while it is the one watched,
    // a new one when it was replaced, none while there is no folder there.
    int watch =
        ::inotify_add_watch(m_watch_fd.get(), folder.empty() ? "." : folder.c_str(), kFolderEvents);
    if (m_watch >= 0 && watch != m_watch) {
        // A folder renamed away keeps its watch, which would report on the wrong folder.
        ::inotify_rm_watch(m_watch_fd.get(), m_watch);
    }
    m_watch = watch;
}

SingleInstanceGuard::WatchNews SingleInstanceGuard::read_watch() {
    // The folder is usually the session's runtime folder, where other programs come and
    // go all day: only the socket's and the lock file's names are worth a look.
    const std::string socket_name = std::filesystem::path(m_path).filename().string();
    const std::string lock_name = std::filesystem::path(lock_path(m_path)).filename().string();
    WatchNews news;
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
        ssize_t n = ::read(m_watch_fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return news;
        }
        for (ssize_t at = 0; at < n;) {
            inotify_event event{};
            std::memcpy(&event, buffer.data() + at, sizeof event);
            // The name is padded with NULs to the length the event gives.
            const char* name_at = buffer.data() + at + sizeof event;
            const std::string_view name(name_at, ::strnlen(name_at, event.len));
            at += static_cast<ssize_t>(sizeof event + event.len);
            // An overflow drops events, the folder's own going among them; the end of
            // a watch this guard has already replaced concerns no one.
            if ((event.mask & IN_Q_OVERFLOW) != 0 ||
                (event.wd == m_watch &&
                 (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0)) {
                news.lost = true;
            } else if (event.wd == m_watch && (name == socket_name || name == lock_name)) {
                news.ours = true;
            }
        }
    }
}

bool SingleInstanceGuard::holds_lock_file() const {
    struct stat held {};
    struct stat there {};
    return ::fstat(m_lock_fd.get(), &held) == 0 &&
           ::lstat(lock_path(m_path).c_str(), &there) == 0 && held.st_dev == there.st_dev &&
           held.st_ino == there.st_ino;
}

bool SingleInstanceGuard::restore_socket() {
    std::lock_guard lock(m_socket_mutex);
    if (m_released || m_superseded) {
        return true;
    }
    if (!holds_lock_file()) {
        const std::string lock_file = lock_path(m_path);
        auto reopened = open_lock_file(lock_file);
        if (!reopened) {
            return false;
        }
        auto locked = try_take_lock(*reopened, lock_file);
        if (!locked) {
            return false;
        }
        if (!*locked) {
            // A launch took the new lock first and is the running instance now; taking
            // the socket back from it would only start a fight over the path.
            m_superseded = true;
            return true;
        }
        m_lock_fd = std::move(*reopened);
    }
    struct stat info {};
    if (::lstat(m_path.c_str(), &info) == 0 && info.st_dev == m_device && info.st_ino == m_inode) {
        return true;
    }
    auto address = address_of(m_path);
    if (!address) {
        return false;
    }
    // Something other than a socket in the way stays.
    auto socket = take_socket(m_path, *address);
    if (!socket) {
        return false;
    }
    auto& [fd, bound] = *socket;
    m_fd = std::move(fd);
    m_device = bound.st_dev;
    m_inode = bound.st_ino;
    return true;
}

void SingleInstanceGuard::release() {
    if (m_released.exchange(true)) {
        return;
    }
    std::uint64_t one = 1;
    static_cast<void>(::write(m_wake_fd.get(), &one, sizeof one));
    // Whatever else stands at the path now is not ours to remove.
    {
        std::lock_guard lock(m_socket_mutex);
        struct stat info {};
        if (::lstat(m_path.c_str(), &info) == 0 && info.st_dev == m_device &&
            info.st_ino == m_inode) {
            ::unlink(m_path.c_str());
        }
    }
    // Given up only once the socket is gone, so that the next instance finds the path
    // free. The lock file itself stays: removing it would let two launches lock two
    // different files.
    m_lock_fd.reset();
}

}  // namespace pellany::platform::gtk
