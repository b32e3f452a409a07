#include "platform/gtk/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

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

// Connects to `path` as a raw client; -1 when that fails.
int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(SingleInstanceGuard, SendersThatStallOrTrickleDoNotKeepLaterLaunchesOut) {
    TempDir dir;
    std::string path = dir.file("app.instance");
    auto first = SingleInstanceGuard::acquire(path, {"/", {"prog"}});
    ASSERT_TRUE(first.has_value()) << first.error().message;
    std::promise<LaunchMessage> received;
    first->guard->listen(
        kInline, [&received](LaunchMessage m) { received.set_value(m); },
        std::chrono::milliseconds(200));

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

TEST(SingleInstanceGuard, ReleaseKeepsASocketThatAnotherInstanceMadeSince) {
    TempDir dir;
    std::string path = dir.file("app.instance");
    auto old_guard = SingleInstanceGuard::acquire(path, {"/", {"prog"}});
    ASSERT_TRUE(old_guard.has_value());
    fs::remove(path);  // lost, say, to a clean-up of the runtime directory
    auto new_guard = SingleInstanceGuard::acquire(path, {"/", {"prog"}});
    ASSERT_TRUE(new_guard.has_value());
    ASSERT_EQ(new_guard->outcome, SingleInstanceGuard::Outcome::Primary);

    old_guard->guard->release();
    EXPECT_TRUE(fs::is_socket(path));
}

TEST(SocketDirectory, PrefersTheRuntimeDirectoryElseAPrivateOneUnderTmp) {
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(socket_directory().value_or(""), "/run/user/4242");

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
