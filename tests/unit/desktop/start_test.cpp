/*
 * Checks start-up. run builds the app through the fake's builder factory: it draws entropy for a
 * command key, then initialises the updater (only for a non-blank key) and the other facilities in
 * a fixed order. It then enters the event loop, which the fake signals by throwing
 * EventLoopEntered. Later events are fed in with deliver. Fatal paths are caught as FatalCalled
 * and compared by message, while the two death tests run in a child process to see the real exit
 * status. create_context is checked for building the compiled context on its own thread with a
 * large stack.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "desktop/desktop.h"
#include "support/fake_platform.h"

namespace pellany::desktop {
namespace {

using ::testing::ElementsAre;
using testing::EventLoopEntered;
using testing::FakePlatform;
using testing::FatalCalled;
using ::testing::HasSubstr;

// Runs start-up on the fake until it enters the event loop.
void start(FakePlatform& platform, std::string_view updater_key = "RWQ key") {
    StartOptions options;
    options.updater_public_key = updater_key;
    // In the fake, run never returns normally: entering the event loop throws.
    EXPECT_THROW(run(platform.builder_factory(), options), EventLoopEntered);
}

std::string fatal_message_of(const std::function<void()>& action) {
    // Only FatalCalled is caught. Any other exception escapes and fails the test.
    try {
        action();
    } catch (const FatalCalled& fatal) {
        return fatal.message;
    }
    // Reached only when the action returned without a fatal error.
    ADD_FAILURE() << "expected a fatal error";
    return {};
}

TEST(Start, RegistersAndInitialisesTheFacilitiesInOrder) {
    FakePlatform platform;
    // A key with surrounding white space is not blank, and it is passed on untrimmed.
    start(platform, "  RWQ key\n");
    // Entropy comes before the build. Autostart gets no arguments and the shortcut facility no
    // shortcuts; the setup hook takes the ask shortcut later.
    EXPECT_THAT(platform.log(),
                ElementsAre("entropy", "build", "init updater key=  RWQ key\n",
                            "init single-instance with callback", "init deep-link", "init opener",
                            "init notifications", "init autostart launch-agent arguments=0",
                            "init global-shortcut shortcuts=0 with handler", "run"));
    ASSERT_NE(platform.app().updater(), nullptr);
    // The key is handed over as compiled in, white space and all.
    EXPECT_EQ(platform.app().updater()->settings().public_key, "  RWQ key\n");
}

TEST(Start, NoUpdaterForAnEmptyOrWhiteSpaceKey) {
    // Empty, ASCII white space and two non-ASCII space characters all count as blank, so the
    // updater is skipped and its init line is absent.
    for (std::string_view key : {"", " \t\n", "\u00a0\u2003"}) {
        FakePlatform platform;
        start(platform, key);
        EXPECT_THAT(
            platform.log_of("init "),
            ElementsAre("init single-instance with callback", "init deep-link", "init opener",
                        "init notifications", "init autostart launch-agent arguments=0",
                        "init global-shortcut shortcuts=0 with handler"));
        EXPECT_EQ(platform.app().updater(), nullptr);

        // Setup then offers no update check.
        platform.deliver(platform::Ready{});
        EXPECT_EQ(platform.last_menu()->describe().at(4),
                  "updates|Updates come with released builds|disabled");
    }
}

TEST(Start, ThreeEmptyUnlockedManagedStatesExistAtTheBuild) {
    FakePlatform platform;
    start(platform);
    platform::StateRegistry& state = platform.app().state();
    // Each slot locks without poisoning and holds nothing, and the audio stream is null.
    // UpdateStatus is absent until the setup hook runs.
    auto sign_in = state.get<PendingSignIn>().slot.lock();
    ASSERT_TRUE(sign_in.has_value());
    EXPECT_FALSE((**sign_in).has_value());
    auto handoff = state.get<ReadyHandoff>().slot.lock();
    ASSERT_TRUE(handoff.has_value());
    EXPECT_FALSE((**handoff).has_value());
    auto stream = state.get<CallAudio>().stream.lock();
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(**stream, nullptr);
    EXPECT_EQ(state.try_get<UpdateStatus>(), nullptr);
}

TEST(Start, ManagedStateNamesAreTheRegistryNames) {
    EXPECT_EQ(PendingSignIn::kTypeName, "pellany_desktop::PendingSignIn");
    EXPECT_EQ(ReadyHandoff::kTypeName, "pellany_desktop::ReadyHandoff");
    EXPECT_EQ(CallAudio::kTypeName, "pellany_desktop::call_audio::mac::CallAudio");

    // A second registration is fatal and names the type.
    platform::StateRegistry state;
    // A standalone registry is used. Registering the same type twice is fatal, and the message
    // names the type by its kTypeName.
    state.register_before_build(std::make_shared<ReadyHandoff>());
    FakePlatform platform;
    EXPECT_EQ(
        fatal_message_of([&] { state.register_before_build(std::make_shared<ReadyHandoff>()); }),
        "managed state pellany_desktop::ReadyHandoff is registered already");
}

TEST(Start, ReadyRunsTheSetupHookOnce) {
    FakePlatform platform;
    start(platform);
    platform.deliver(platform::Ready{});
    ASSERT_NE(platform.tray("pellany"), nullptr);
    platform.clear_log();
    // The second Ready logs nothing, because the hook runs only once.
    platform.deliver(platform::Ready{});
    EXPECT_TRUE(platform.log().empty());
}

TEST(Start, FailingEntropyIsFatal) {
    FakePlatform platform;
    platform.fail("entropy", "getentropy failed: Function not implemented");
    // Entropy is drawn before the build, so its failure is fatal before any app exists.
    EXPECT_EQ(fatal_message_of([&] { run(platform.builder_factory()); }),
              "could not make the command key: getentropy failed: Function not implemented");
    EXPECT_FALSE(platform.has_app());
}

TEST(Start, BuildFailureIsFatal) {
    FakePlatform platform;
    platform.fail("init autostart", "no autostart directory");
    StartOptions options;
    // The key is empty, so the updater is not initialised. The autostart failure is prefixed and
    // stops the init sequence there.
    options.updater_public_key = "";
    EXPECT_EQ(fatal_message_of([&] { run(platform.builder_factory(), options); }),
              "pellany-desktop failed to start: no autostart directory");
    // The facilities after the failing one are not initialised.
    EXPECT_TRUE(platform.log_of("init global-shortcut").empty());
}

TEST(Start, SetupFailureIsFatalWithTheHookError) {
    FakePlatform platform;
    start(platform);
    // The tray is failed only after start-up, so only the setup hook is affected.
    platform.fail("tray pellany", "no status notifier host");
    EXPECT_EQ(fatal_message_of([&] { platform.deliver(platform::Ready{}); }),
              "Failed to setup app: error encountered during setup hook: no status notifier host");
    // The main window was up already when the tray failed.
    EXPECT_NE(platform.window("main"), nullptr);
}

TEST(StartDeathTest, SetupFailureEndsTheProcessWithStatus101) {
    // The threadsafe style re-executes the test binary for the child instead of forking the
    // running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            FakePlatform platform;
            try {
                start(platform);
            } catch (...) {
            }
            platform.fail("build window main", "no display");
            platform::set_fatal_handler({});
            platform.deliver(platform::Ready{});
        },
        ::testing::ExitedWithCode(101),
        "Failed to setup app: error encountered during setup hook: no display\n");
}

TEST(ContextThread, BuildsTheContextOnAThreadWithAnEightMebibyteStack) {
    StartOptions options;
    std::size_t stack_size = 0;
    pthread_t caller = pthread_self();
    bool other_thread = false;
    // Runs on the context thread and records that thread's stack size and whether it differs from
    // the caller. pthread_getattr_np is a GNU extension.
    options.build_context = [&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack_size);
        pthread_attr_destroy(&attributes);
        other_thread = !pthread_equal(caller, pthread_self());
        return config::build_compiled_context();
    };
    config::CompiledContext context = create_context(options);
    EXPECT_EQ(context.config.product_name, "Pellany");
    EXPECT_TRUE(other_thread);
    // The check is GE because the system may round the stack size up.
    EXPECT_GE(stack_size, kContextThreadStack);
}

TEST(ContextThread, AThreadThatCannotStartIsFatalWithTheSystemError) {
    FakePlatform platform;
    StartOptions options;
    // This thread creator fails with EAGAIN without starting anything. The fatal message carries
    // the system text for that errno.
    options.create_thread = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
        return EAGAIN;
    };
    EXPECT_EQ(fatal_message_of([&] { static_cast<void>(create_context(options)); }),
              "unable to create thread with 8MiB stack: Resource temporarily unavailable");
}

TEST(ContextThread, AFailedOrThrowingBuildIsFatal) {
    FakePlatform platform;
    StartOptions options;
    options.build_context = [] {
        // An error result and a thrown exception both end in the same fatal message, which leaves
        // out the cause.
        return std::expected<config::CompiledContext, config::ContextError>(
            std::unexpected(config::ContextError{"version does not parse"}));
    };
    EXPECT_EQ(fatal_message_of([&] { static_cast<void>(create_context(options)); }),
              "the generated application context failed during creation");

    options.build_context = []() -> std::expected<config::CompiledContext, config::ContextError> {
        throw std::bad_alloc();
    };
    EXPECT_EQ(fatal_message_of([&] { static_cast<void>(create_context(options)); }),
              "the generated application context failed during creation");
}

TEST(RunEvents, ReopenWithoutVisibleWindowsShowsTheMainWindow) {
    FakePlatform platform;
    start(platform);
    platform.deliver(platform::Ready{});
    testing::FakeWindow& main = *platform.window("main");
    main.visible = false;
    main.minimized = true;

    platform.clear_log();
    // Reopen with a window visible, an exit request and the exit itself must make no platform
    // calls.
    platform.deliver(platform::Reopen{.has_visible_windows = true});
    platform.deliver(platform::ExitRequested{.code = 0});
    platform.deliver(platform::Exit{});
    EXPECT_TRUE(platform.log().empty());

    // With no window visible, Reopen unminimizes, shows and focuses the main window in that order.
    platform.deliver(platform::Reopen{.has_visible_windows = false});
    EXPECT_THAT(platform.log(),
                ElementsAre("window main: unminimize", "window main: show", "window main: focus"));
}

TEST(PrepareProcessDeathTest, IgnoresBrokenPipesAndReopensClosedStandardDescriptors) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::close(STDIN_FILENO);
            prepare_process();
            struct sigaction action {};
            ::sigaction(SIGPIPE, nullptr, &action);
            const bool ignored = action.sa_handler == SIG_IGN;
            const bool reopened = ::fcntl(STDIN_FILENO, F_GETFD) != -1;
            std::_Exit(ignored && reopened ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pellany::desktop
