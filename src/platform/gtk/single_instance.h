// The single-instance guard: one running instance per user and application identifier.
// The first instance holds a lock file beside its Unix-domain socket for its whole life
// and listens on the socket; a later launch connects, hands over its working directory
// and arguments, and ends before it opens anything.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/fd.h"

namespace pellany::platform::gtk {

// What a second launch hands to the running instance.
struct LaunchMessage {
    std::string working_directory;
    std::vector<std::string> arguments;

    friend bool operator==(const LaunchMessage&, const LaunchMessage&) = default;
};

// A whole message on the wire, length prefix included, is at most this long; a second
// launch with more to say is refused rather than cut short.
inline constexpr std::size_t kMaxLaunchMessageBytes = 1 << 20;

// The wire form: a little-endian u32 body length, then the body: the working directory
// and each argument as a u32 length and its bytes, with a u32 argument count between.
[[nodiscard]] Result<std::string> encode_launch_message(const LaunchMessage& message);
// Reads a body (without its length prefix); anything malformed is an error.
[[nodiscard]] Result<LaunchMessage> decode_launch_message(std::string_view body);

// Where the socket lives: $XDG_RUNTIME_DIR when it is set and absolute, otherwise a
// directory of this user's own under /tmp, created with mode 0700. Either is refused
// when it belongs to someone else or is open to others: whoever can write there could
// listen first and be handed a launch's arguments.
[[nodiscard]] Result<std::string> socket_directory();
[[nodiscard]] std::string socket_path(std::string_view directory, std::string_view app_identifier);

// Called for each launch message that reaches the running instance.
using LaunchHandler = std::function<void(LaunchMessage message)>;
// How long the running instance gives one sender to deliver its whole message. Senders
// are served side by side, so a slow one never holds up another.
inline constexpr std::chrono::milliseconds kReceiveLimit{5000};
// How long a launch may take to hand over, from its first attempt to connect to the
// running instance's answer, waits for an instance that is still starting included.
inline constexpr std::chrono::milliseconds kHandOverLimit{10000};

// Runs a job elsewhere (the worker runtime), so a slow handler does not hold up the
// listener.
using Executor = std::function<void(std::function<void()> job)>;

class SingleInstanceGuard {
  public:
    enum class Outcome { Primary, HandedOver };

    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // Becomes the running instance when no one holds the lock file beside `path`: the
    // lock is taken, a socket left at `path` by an instance that died is replaced, and
    // the guard of the new running instance is given (its listener is started by
    // `listen`). Otherwise hands `message` to the instance that holds the lock (outcome
    // HandedOver, no guard), waiting for one that is still starting. Within `limit`
    // either happens or an error is given; when the running instance ends meanwhile,
    // this launch takes its place.
    struct Acquired {
        Outcome outcome;
        std::unique_ptr<SingleInstanceGuard> guard;
    };
    [[nodiscard]] static Result<Acquired> acquire(std::string path, const LaunchMessage& message,
                                                  std::chrono::milliseconds limit = kHandOverLimit);
    // The lock file that belongs to the socket at `path`.
    [[nodiscard]] static std::string lock_path(std::string_view path);

    // Starts the listener thread; each message received goes to `handler` through
    // `executor`, one at a time and in the order the messages came in, while the
    // listener goes on receiving. Messages from other users, malformed ones, those not delivered
    // whole within `receive_limit` and those whose sender left before the answer are dropped. The
    // listener keeps going until `release`, whatever `accept` reports meanwhile.
    // It also puts the socket and the lock file back when they leave their paths
    // (`restore_socket`); the kernel tells it when the folder's entries change, so while
    // nothing happens it sleeps.
    void listen(Executor executor, LaunchHandler handler,
                std::chrono::milliseconds receive_limit = kReceiveLimit);

    // Stops listening, removes the socket unless another process has replaced it
    // meanwhile, then gives up the lock. Failures are ignored: this runs on the way
    // out. Safe to call twice.
    void release();

    [[nodiscard]] const std::string& path() const { return m_path; }

  private:
    SingleInstanceGuard(std::string path, Fd lock_fd, Fd fd, Fd wake_fd, Fd watch_fd, dev_t device,
                        ino_t inode);
    // Listener thread: each message received whole goes to `received`, which queues it
    // for the handler.
    void accept_loop(const LaunchHandler& received, std::chrono::milliseconds receive_limit);
    // Listener thread: (re)places the watch on the socket's folder, which the folder
    // loses when it is removed or renamed; none while there is no folder at the path.
    void watch_folder();
    // What the watch reported since it was last read.
    struct WatchNews {
        // The watch itself may have gone, or events were lost: it must be placed again,
        // and the paths looked at.
        bool lost = false;
        // An entry named as the socket or its lock file came, went or was renamed.
        bool ours = false;
    };
    // Listener thread: reads what the watch reports.
    WatchNews read_watch();
    // Listener thread: binds a new socket when ours is no longer at the path (a
    // clean-up of the runtime directory, say), since while this instance holds the
    // lock no later launch may take its place. A lock file gone from its path is made
    // and locked again first: otherwise the next launch would lock a new file, take
    // the path, and the two instances would take it from each other for ever. False
    // while they could not be put back (no folder, something else in the way, no
    // descriptor left).
    bool restore_socket();
    // With m_socket_mutex held: the lock file at its path is the one this guard holds.
    [[nodiscard]] bool holds_lock_file() const;

    std::string m_path;
    // Held with flock for the life of the instance; closing it gives the lock up.
    Fd m_lock_fd;
    Fd m_fd;
    // An eventfd that `release` signals to wake the listener.
    Fd m_wake_fd;
    // An inotify instance watching the socket's folder, or none where the system gives
    // none: the listener then looks at the path every little while instead. Listener
    // thread only, like the watch's descriptor.
    Fd m_watch_fd;
    int m_watch = -1;
    // Set once another process holds the lock at the lock file's path: this instance
    // is no longer the running one and leaves the path to it.
    bool m_superseded = false;
    // Guards the socket's identity, which the listener renews and `release` reads.
    std::mutex m_socket_mutex;
    dev_t m_device;
    ino_t m_inode;
    std::atomic<bool> m_released{false};
    std::thread m_listener;
};

}  // namespace pellany::platform::gtk
