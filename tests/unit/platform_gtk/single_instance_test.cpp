#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime.h"

namespace pellany::platform::gtk {
namespace {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "pellany-guard-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(m_path); }
    [[nodiscard]] std::string file(std::string_view name) const {
        return (fs::path(m_path) / name).string();
    }

  private:
    std::string m_path;
};

const Executor kInline = [](std::function<void()> job) { job(); };

std::string body_of(const LaunchMessage& message) {
    auto wire = encode_launch_message(message);
    EXPECT_TRUE(wire.has_value());
    return wire->substr(4);
}

TEST(LaunchMessage, RoundTrips) {
    const LaunchMessage cases[] = {
        {"", {}},
        {"/home/a", {"/usr/bin/pellany-desktop"}},
        {"/tmp/ü x", {"prog", "", "pellany://ask?q=caf%C3%A9", std::string("nul\0byte", 8)}},
    };
    for (const auto& message : cases) {
        auto decoded = decode_launch_message(body_of(message));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(*decoded, message);
    }
}

TEST(LaunchMessage, RefusesMalformedBodies) {
    std::string good = body_of({"/w", {"a", "bc"}});
    std::string lying_count = body_of({"/w", {}});
    lying_count.replace(lying_count.size() - 4, 4, std::string("\xff\xff\xff\x7f", 4));
    const std::string cases[] = {
        "", good.substr(0, good.size() - 1),  // last argument cut short
        good + "x",                           // bytes after the last argument
        lying_count,                          // more arguments than bytes could hold
        std::string("\xff\xff\xff\xff", 4)    // a directory longer than the body
    };
    for (const auto& body : cases) {
        EXPECT_FALSE(decode_launch_message(body).has_value()) << testing::PrintToString(body);
    }
}

TEST(LaunchMessage, RefusesACommandLineOverTheBound) {
    LaunchMessage huge{"/", {std::string(kMaxLaunchMessageBytes, 'a')}};
    EXPECT_FALSE(encode_launch_message(huge).has_value());
}

TEST(SingleInstanceGuard, SecondLaunchHandsOverAndFirstRemovesItsSocketAtExit) {
    TempDir dir;
    std::string path = socket_path(dir.file(""), "ai.pellany.test");
    auto first = SingleInstanceGuard::acquire(path, {"/one", {"prog"}});
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_EQ(first->outcome, SingleInstanceGuard::Outcome::Primary);
    std::promise<LaunchMessage> received;
    first->guard->listen(kInline, [&received](LaunchMessage m) { received.set_value(m); });

    LaunchMessage second{"/two", {"prog", "pellany://doc/42"}};
    auto handed = SingleInstanceGuard::acquire(path, second);
    ASSERT_TRUE(handed.has_value()) << handed.error().message;
    EXPECT_EQ(handed->outcome, SingleInstanceGuard::Outcome::HandedOver);
    EXPECT_EQ(handed->guard, nullptr);
    EXPECT_EQ(received.get_future().get(), second);

    first->guard->release();
    EXPECT_FALSE(fs::exists(path));
    first->guard->release();  // a second release is harmless
}

// Connects to `path` as a raw client (`flags` go to socket(2)); -1 when that fails.
int connect_to(const std::string& path, int flags = 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A running instance in a folder of its own, listening; a test waits on `received`
// for the one launch it hands over.
class RunningInstanceTest : public testing::Test {
  protected:
    void start(std::chrono::milliseconds receive_limit = kReceiveLimit) {
        auto acquired = SingleInstanceGuard::acquire(path, {"/", {"prog"}});
        ASSERT_TRUE(acquired.has_value()) << acquired.error().message;
        ASSERT_EQ(acquired->outcome, SingleInstanceGuard::Outcome::Primary);
        guard = std::move(acquired->guard);
        guard->listen(
            kInline, [this](LaunchMessage m) { received.set_value(std::move(m)); }, receive_limit);
    }

    TempDir dir;
    std::string path = dir.file("app.instance");
    std::promise<LaunchMessage> received;
    // Last, so that it goes first: its listener may still write to `received`.
    std::unique_ptr<SingleInstanceGuard> guard;
};

TEST_F(RunningInstanceTest, SendersThatStallOrTrickleDoNotKeepLaterLaunchesOut) {
    ASSERT_NO_FATAL_FAILURE(start(std::chrono::milliseconds(200)));

    // Ahead of the real launch: one sender that says nothing, and one that promises a
    // body and sends a byte of it now and then, never long enough apart for a wait
    // between two bytes to run out.
    int silent = connect_to(path);
    int trickling = connect_to(path);
    ASSERT_GE(silent, 0);
    ASSERT_GE(trickling, 0);
    ASSERT_EQ(::send(trickling, "\x40\0\0\0", 4, MSG_NOSIGNAL), 4);
    std::atomic<bool> stop = false;
    std::thread trickle([&] {
        for (int i = 0; i < 3000 && !stop; ++i) {
            if (::send(trickling, "x", 1, MSG_NOSIGNAL) != 1) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    LaunchMessage second{"/two", {"prog", "pellany://ask"}};
    auto handed = SingleInstanceGuard::acquire(path, second);
    stop = true;
    trickle.join();
    ::close(silent);
    ::close(trickling);
    ASSERT_TRUE(handed.has_value()) << handed.error().message;
    EXPECT_EQ(handed->outcome, SingleInstanceGuard::Outcome::HandedOver);
    EXPECT_EQ(received.get_future().get(), second);
}

// Launches that come in while the handler is still busy with an earlier one reach it
// after that one, in the order they came, on a pool of several workers as in the
// program; and the busy handler does not keep them from being handed over.
TEST(SingleInstanceGuard, LaunchesReachTheHandlerOneAtATimeInArrivalOrder) {
    TempDir dir;
    std::string path = dir.file("app.instance");
    std::mutex mutex;
    std::vector<std::string> handled;
    int busy = 0;
    int most_busy = 0;
    std::promise<void> all_handed;
    std::shared_future<void> handed_over = all_handed.get_future().share();
    std::promise<void> last_handled;
    bool first_saw_the_others_handed = false;

    WorkerPool pool(4);
    pool.start();
    auto acquired = SingleInstanceGuard::acquire(path, {"/", {"prog"}});
    ASSERT_TRUE(acquired.has_value()) << acquired.error().message;
    auto guard = std::move(acquired->guard);
    guard->listen([&pool](std::function<void()> job) { pool.spawn(std::move(job)); },
                  [&](LaunchMessage launch) {
                      const std::string& name = launch.arguments.at(1);
                      {
                          std::lock_guard lock(mutex);
                          handled.push_back(name);
                          most_busy = std::max(most_busy, ++busy);
                      }
                      if (name == "first") {
                          // Holds on until the later launches have been handed over, and
                          // a little longer, which gives a handler that would run beside
                          // this one the time to start.
                          first_saw_the_others_handed =
                              handed_over.wait_for(std::chrono::seconds(20)) ==
                              std::future_status::ready;
                          std::this_thread::sleep_for(std::chrono::milliseconds(300));
                      }
                      std::lock_guard lock(mutex);
                      --busy;
                      if (name == "third") {
                          last_handled.set_value();
                      }
                  });

    for (const char* name : {"first", "second", "third"}) {
        auto handed = SingleInstanceGuard::acquire(path, {"/", {"prog", name}});
        ASSERT_TRUE(handed.has_value()) << handed.error().message;
        ASSERT_EQ(handed->outcome, SingleInstanceGuard::Outcome::HandedOver);
    }
    all_handed.set_value();
    ASSERT_EQ(last_handled.get_future().wait_for(std::chrono::seconds(20)),
              std::future_status::ready);
    guard.reset();

    std::lock_guard lock(mutex);
    EXPECT_TRUE(first_saw_the_others_handed);
    EXPECT_EQ(handled, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(most_busy, 1);
}

TEST(SingleInstanceGuardDeathTest, AnExceptionOnTheListenerIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    std::string path = dir.file("app.instance");
    EXPECT_EXIT(
        {
            auto first = SingleInstanceGuard::acquire(path, {"/", {"prog"}});
            first->guard->listen(kInline,
                                 [](LaunchMessage) { throw std::runtime_error("no memory"); });
            static_cast<void>(SingleInstanceGuard::acquire(path, {"/", {"prog"}}));
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        },
        ::testing::ExitedWithCode(101), "the single-instance listener failed: no memory");
}

TEST(SingleInstanceGuard, ReplacesASocketNoOneAnswers) {
    TempDir dir;
    std::string path = dir.file("app.instance");
    // What an instance killed without its Exit leaves behind: a bound socket file
    // with no listener.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(fs::is_socket(path));

    auto acquired = SingleInstanceGuard::acquire(path, {"/", {"prog"}});
    ASSERT_TRUE(acquired.has_value()) << acquired.error().message;
    EXPECT_EQ(acquired->outcome, SingleInstanceGuard::Outcome::Primary);
    EXPECT_TRUE(fs::is_socket(path));
}

TEST(SingleInstanceGuard, LeavesAFileThatIsNotASocketAlone) {
    TempDir dir;
    std::string path = dir.file("app.instance");
    std::ofstream(path) << "not ours";
    auto acquired = SingleInstanceGuard::acquire(path, {"/", {"prog"}});
    EXPECT_FALSE(acquired.has_value());
    EXPECT_TRUE(fs::is_regular_file(path));
}

// A socket of the test's own, bound at `path` and listening or not.
int bound_socket(const std::string& path, bool listening) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    return fd;
}

TEST(SingleInstanceGuard, ReleaseKeepsASocketThatSomeoneElseMadeSince) {
    TempDir dir;
    std::string path = dir.file("app.instance");
    auto old_guard = SingleInstanceGuard::acquire(path, {"/", {"prog"}});
    ASSERT_TRUE(old_guard.has_value());
    fs::remove(path);  // lost, say, to a clean-up of the runtime directory
    int other = bound_socket(path, true);

    old_guard->guard->release();
    EXPECT_TRUE(fs::is_socket(path));
    ::close(other);
}

TEST_F(RunningInstanceTest, AnInstanceWhoseSocketWasRemovedListensAgain) {
    ASSERT_NO_FATAL_FAILURE(start());
    fs::remove(path);  // lost, say, to a clean-up of the runtime directory

    // The instance still holds the lock, so the launch waits for it rather than
    // starting a second one.
    LaunchMessage second{"/two", {"prog"}};
    auto handed = SingleInstanceGuard::acquire(path, second);
    ASSERT_TRUE(handed.has_value()) << handed.error().message;
    EXPECT_EQ(handed->outcome, SingleInstanceGuard::Outcome::HandedOver);
    EXPECT_EQ(received.get_future().get(), second);
    guard->release();
    EXPECT_FALSE(fs::exists(path));
}

// How the listener thread waits now, as the kernel tells it: the timeout of the poll
// it sleeps in (-1 for none), or nothing while it runs or is not there.
std::optional<long> listener_poll_timeout() {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name != "single-instance") {
            continue;
        }
        // "<number> <arguments in hex> <stack pointer> <program counter>", or "running".
        std::ifstream syscall(task.path() / "syscall");
        long number = -1;
        std::array<unsigned long, 3> argument{};
        if (!(syscall >> number >> std::hex >> argument[0] >> argument[1] >> argument[2])) {
            return std::nullopt;
        }
        if (number == SYS_poll) {
            return static_cast<int>(argument[2]);
        }
        if (number == SYS_ppoll) {
            return argument[2] == 0 ? -1 : 0;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// True once the listener sleeps with no timeout, the socket and the lock file at their
// paths, within a deadline: what a running instance looks like while nothing happens.
bool settles_idle(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (listener_poll_timeout() == -1 && fs::is_socket(path) &&
            fs::is_regular_file(SingleInstanceGuard::lock_path(path))) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Whatever happens to the socket's folder while the instance runs, the socket and the
// lock file come back, the next launch reaches the instance, and the listener sleeps
// again until something changes: it learns of the change, it does not look for it.
TEST(SingleInstanceGuard, AnInstanceRestoresItsPathsAndSleepsWhileNothingChanges) {
    const struct {
        const char* change;
        std::function<void(const std::string& folder, const std::string& path)> apply;
    } cases[] = {
        {"socket removed", [](const auto&, const auto& path) { fs::remove(path); }},
        {"socket renamed away",
         [](const auto& folder, const auto& path) { fs::rename(path, folder + "/moved"); }},
        {"dead socket renamed over it",
         [](const auto& folder, const auto& path) {
             ::close(bound_socket(folder + "/other", false));
             fs::rename(folder + "/other", path);
         }},
        {"lock file removed",
         [](const auto&, const auto& path) { fs::remove(SingleInstanceGuard::lock_path(path)); }},
        {"folder renamed and made again",
         [](const auto& folder, const auto&) {
             fs::rename(folder, folder + ".gone");
             fs::create_directory(folder);
         }},
        // With no folder to watch, the listener looks for one now and then.
        {"folder renamed, made again once the listener looks for it",
         [](const auto& folder, const auto&) {
             fs::rename(folder, folder + ".gone");
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             while (listener_poll_timeout().value_or(-1) <= 0 &&
                    std::chrono::steady_clock::now() < deadline) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             }
             fs::create_directory(folder);
         }},
    };
    for (const auto& [change, apply] : cases) {
        SCOPED_TRACE(change);
        TempDir dir;
        const std::string folder = dir.file("instance");
        fs::create_directory(folder);
        const std::string path = folder + "/app.instance";
        auto acquired = SingleInstanceGuard::acquire(path, {"/", {"prog"}});
        ASSERT_TRUE(acquired.has_value()) << acquired.error().message;
        std::promise<LaunchMessage> received;
        acquired->guard->listen(kInline,
                                [&received](LaunchMessage m) { received.set_value(std::move(m)); });
        EXPECT_TRUE(settles_idle(path));

        apply(folder, path);
        EXPECT_TRUE(settles_idle(path));
        LaunchMessage second{"/two", {"prog", change}};
        auto handed = SingleInstanceGuard::acquire(path, second);
        ASSERT_TRUE(handed.has_value()) << handed.error().message;
        EXPECT_EQ(handed->outcome, SingleInstanceGuard::Outcome::HandedOver);
        auto arrived = received.get_future();
        ASSERT_EQ(arrived.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(arrived.get(), second);
        EXPECT_TRUE(settles_idle(path));
        acquired->guard.reset();
        EXPECT_FALSE(fs::exists(path));
    }
}

// A lock file put in place of the instance's one that someone else already holds: a
// launch that came in between its going and its coming back, and is the running
// instance now. The old one leaves the path to it instead of taking it back, which the
// new one would answer in kind, for ever.
TEST_F(RunningInstanceTest, AnInstanceWhoseLockAnotherHoldsLeavesThePathToIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(settles_idle(path));
    const std::string other_lock = dir.file("other.lock");
    int held = ::open(other_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    int other = bound_socket(dir.file("theirs"), true);
    fs::rename(other_lock, SingleInstanceGuard::lock_path(path));
    fs::rename(dir.file("theirs"), path);

    EXPECT_TRUE(settles_idle(path));
    // The path still leads to the new instance's socket.
    int client = connect_to(path);
    EXPECT_GE(client, 0);
    pollfd pending{.fd = other, .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 1);
    ::close(client);
    guard.reset();
    EXPECT_TRUE(fs::is_socket(path));
    ::close(other);
    ::close(held);
}

TEST(SingleInstanceGuard, LaunchesAtTheSameMomentMakeExactlyOneInstance) {
    constexpr int kRounds = 25;
    constexpr int kLaunches = 4;
    for (int round = 0; round < kRounds; ++round) {
        TempDir dir;
        std::string path = dir.file("app.instance");
        std::atomic<int> delivered = 0;
        std::vector<std::unique_ptr<SingleInstanceGuard>> primaries;
        std::mutex primaries_mutex;
        std::atomic<int> handed_over = 0;
        std::atomic<bool> go = false;
        std::vector<std::thread> launches;
        for (int i = 0; i < kLaunches; ++i) {
            launches.emplace_back([&] {
                while (!go) {
                    std::this_thread::yield();
                }
                auto acquired = SingleInstanceGuard::acquire(path, {"/", {"prog"}});
                ASSERT_TRUE(acquired.has_value()) << acquired.error().message;
                if (acquired->outcome == SingleInstanceGuard::Outcome::HandedOver) {
                    ++handed_over;
                    return;
                }
                acquired->guard->listen(kInline, [&delivered](LaunchMessage) { ++delivered; });
                std::lock_guard lock(primaries_mutex);
                primaries.push_back(std::move(acquired->guard));
            });
        }
        go = true;
        for (auto& launch : launches) {
            launch.join();
        }
        ASSERT_EQ(primaries.size(), 1u) << "round " << round;
        EXPECT_EQ(handed_over, kLaunches - 1);
        // The answer goes out before the handler runs; ending the instance waits for
        // its listener.
        primaries.clear();
        EXPECT_EQ(delivered, kLaunches - 1);
    }
}

TEST(SingleInstanceGuard, AnInstanceStillStartingIsWaitedForNotReplaced) {
    TempDir dir;
    std::string path = dir.file("app.instance");
    // An instance between taking the lock and listening: its socket is bound and
    // refuses connections for now.
    int lock = ::open(SingleInstanceGuard::lock_path(path).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    int starting = bound_socket(path, false);
    std::promise<std::string> received;
    std::thread instance([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(::listen(starting, 4), 0);
        int client = ::accept(starting, nullptr, nullptr);
        std::string bytes(64, '\0');
        ssize_t n = ::recv(client, bytes.data(), bytes.size(), 0);
        bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        ASSERT_EQ(::send(client, "\x06", 1, MSG_NOSIGNAL), 1);
        received.set_value(bytes);
        ::close(client);
    });

    auto handed = SingleInstanceGuard::acquire(path, {"/w", {"prog"}});
    instance.join();
    ASSERT_TRUE(handed.has_value()) << handed.error().message;
    EXPECT_EQ(handed->outcome, SingleInstanceGuard::Outcome::HandedOver);
    auto body = received.get_future().get();
    ASSERT_GE(body.size(), 4u);
    EXPECT_EQ(decode_launch_message(std::string_view(body).substr(4)).value_or(LaunchMessage{}),
              (LaunchMessage{"/w", {"prog"}}));
    ::close(starting);
    ::close(lock);
}

TEST_F(RunningInstanceTest, IdleConnectionsDoNotKeepALaunchOut) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Each idle connection would hold a one-at-a-time listener for the whole receive
    // limit; three of them together outlast a launch's wait.
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(connect_to(path));
        ASSERT_GE(idle.back(), 0);
    }
    LaunchMessage second{"/two", {"prog", "pellany://ask"}};
    auto handed = SingleInstanceGuard::acquire(path, second);
    for (int fd : idle) {
        ::close(fd);
    }
    ASSERT_TRUE(handed.has_value()) << handed.error().message;
    EXPECT_EQ(handed->outcome, SingleInstanceGuard::Outcome::HandedOver);
    EXPECT_EQ(received.get_future().get(), second);
}

TEST(SingleInstanceGuard, ALaunchGivesUpInTimeOnAnInstanceThatNeverAnswers) {
    TempDir dir;
    std::string path = dir.file("app.instance");
    // A stopped instance: it holds the lock and its socket but accepts nothing, and its
    // queue fills up, after which a blocking connect would wait for ever.
    auto stopped = SingleInstanceGuard::acquire(path, {"/", {"prog"}});
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
    std::vector<int> queued;
    for (int fd = connect_to(path, SOCK_NONBLOCK); fd >= 0 && queued.size() < 1000;
         fd = connect_to(path, SOCK_NONBLOCK)) {
        queued.push_back(fd);
    }
    auto launch = std::async(std::launch::async, [&path] {
        return SingleInstanceGuard::acquire(path, {"/", {"prog"}}, std::chrono::milliseconds(300));
    });
    // The deadline here only bounds a failing run.
    ASSERT_EQ(launch.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto result = launch.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message.find("did not take the hand-over"), std::string::npos)
        << result.error().message;
    for (int fd : queued) {
        ::close(fd);
    }
}

TEST(SingleInstanceGuard, ALaunchTakesOverWhenTheInstanceEndsWhileItWaits) {
    TempDir dir;
    std::string path = dir.file("app.instance");
    auto busy = SingleInstanceGuard::acquire(path, {"/", {"prog"}});
    ASSERT_TRUE(busy.has_value()) << busy.error().message;
    auto launch = std::async(std::launch::async, [&path] {
        return SingleInstanceGuard::acquire(path, {"/", {"prog"}});
    });
    // The launch connects and waits for an answer that never comes; then the instance
    // exits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    busy->guard.reset();
    ASSERT_EQ(launch.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto result = launch.get();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->outcome, SingleInstanceGuard::Outcome::Primary);
    EXPECT_TRUE(fs::is_socket(path));
}

// Lowers the process's descriptor limit and takes every descriptor left under it; the
// caller closes them. Only for a child of its own: the limit is the whole process's.
std::vector<int> take_every_descriptor() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> fillers;
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
        fillers.push_back(fd);
    }
    return fillers;
}

// Runs in a child of its own: the descriptor limit is the whole process's. The exit
// status is 7 when the launch got its answer.
[[noreturn]] void launch_after_descriptors_ran_out(const std::string& path) {
    auto first = SingleInstanceGuard::acquire(path, {"/", {"prog"}});
    first->guard->listen(kInline, [](LaunchMessage) {});
    // Every descriptor taken but the one the client needs: the listener's accept then
    // fails with EMFILE.
    std::vector<int> fillers = take_every_descriptor();
    ::close(fillers.back());
    fillers.pop_back();
    int client = connect_to(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int fd : fillers) {
        ::close(fd);
    }
    auto wire = encode_launch_message({"/", {"prog"}});
    char answer = 0;
    timeval wait{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    bool answered = client >= 0 && ::send(client, wire->data(), wire->size(), 0) > 0 &&
                    ::recv(client, &answer, 1, 0) == 1 && answer == '\x06';
    std::_Exit(answered ? 7 : 1);
}

TEST(SingleInstanceGuardDeathTest, TheListenerOutlivesRunningOutOfDescriptors) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    std::string path = dir.file("app.instance");
    EXPECT_EXIT(launch_after_descriptors_ran_out(path), ::testing::ExitedWithCode(7), "");
}

// Runs in a child of its own, like the test above. The socket goes while the process has
// no descriptor to bind a new one; once it has, nothing in the folder changes again, and
// still the next launch must reach the instance. The exit status is 7 when it does.
[[noreturn]] void launch_after_a_restore_ran_out_of_descriptors(const std::string& path) {
    auto first = SingleInstanceGuard::acquire(path, {"/", {"prog"}});
    first->guard->listen(kInline, [](LaunchMessage) {});
    std::vector<int> fillers = take_every_descriptor();
    ::unlink(path.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int fd : fillers) {
        ::close(fd);
    }
    auto handed = SingleInstanceGuard::acquire(path, {"/", {"prog"}});
    std::_Exit(handed && handed->outcome == SingleInstanceGuard::Outcome::HandedOver ? 7 : 1);
}

TEST(SingleInstanceGuardDeathTest, ASocketThatCouldNotBePutBackIsPutBackLater) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    std::string path = dir.file("app.instance");
    EXPECT_EXIT(launch_after_a_restore_ran_out_of_descriptors(path), ::testing::ExitedWithCode(7),
                "");
}

TEST(SingleInstanceGuard, RefusesAnInstanceOfAnotherUser) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to run a listener as another user";
    }
    TempDir dir;
    std::string path = dir.file("app.instance");
    // Our own lock held elsewhere, as if an instance ran; the socket, though, is
    // another user's, who got there first.
    int lock = ::open(SingleInstanceGuard::lock_path(path).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    ASSERT_EQ(::chmod(fs::path(path).parent_path().c_str(), 0777), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            std::_Exit(2);
        }
        int fd = bound_socket(path, true);
        ::chmod(path.c_str(), 0666);
        static_cast<void>(::write(ready[1], "x", 1));
        int client = ::accept(fd, nullptr, nullptr);
        char bytes[64];
        std::_Exit(client >= 0 && ::recv(client, bytes, sizeof bytes, 0) > 0 ? 3 : 0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    auto handed = SingleInstanceGuard::acquire(path, {"/", {"prog", "pellany://auth?code=secret"}});
    ASSERT_FALSE(handed.has_value());
    EXPECT_NE(handed.error().message.find("belongs to another user"), std::string::npos)
        << handed.error().message;
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's listener read the arguments";
    ::close(lock);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(SocketDirectory, PrefersAPrivateRuntimeDirectoryElseAPrivateOneUnderTmp) {
    TempDir runtime;
    const std::string directory = fs::path(runtime.file("")).parent_path().string();
    ASSERT_EQ(::chmod(directory.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", directory.c_str(), 1);
    EXPECT_EQ(socket_directory().value_or(""), directory);
    // Whoever can write there could listen first and receive a launch's arguments.
    for (mode_t open_mode : {0777, 0770, 0755, 01777}) {
        ASSERT_EQ(::chmod(directory.c_str(), open_mode), 0);
        auto refused = socket_directory();
        ASSERT_FALSE(refused.has_value()) << std::oct << open_mode;
        EXPECT_EQ(refused.error().message, directory + " is not a private directory of this user");
    }
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent-pellany-runtime", 1);
    EXPECT_FALSE(socket_directory().has_value());

    ::setenv("XDG_RUNTIME_DIR", "relative/path", 1);
    auto fallback = socket_directory();
    ASSERT_TRUE(fallback.has_value()) << fallback.error().message;
    EXPECT_EQ(*fallback, "/tmp/pellany-" + std::to_string(::getuid()));
    struct stat info {};
    ASSERT_EQ(::stat(fallback->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace pellany::platform::gtk
