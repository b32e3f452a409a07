/*
 * Tests the desktop window layer against a fake platform that records each call as a log line and
 * can be told to fail named calls. The fixture builds the fake app first. Tests then open the main
 * window with create_main_window or the quick window with open_quick_window, look either up by
 * label through the platform, and drive it with fired window events or with toggle_quick_window,
 * show_main and on_ask_shortcut. They check the built window specs and the exact order of logged
 * platform calls. Clearing the log just before the step under test keeps setup calls out of the
 * expected sequence.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/desktop.h"
#include "support/fake_platform.h"

namespace pellany::desktop {
namespace {

using platform::WindowEventKind;
using ::testing::ElementsAre;
using testing::FakePlatform;
using testing::FatalCalled;
using ::testing::IsEmpty;

// The page at `path` under the compiled-in origin, which a test build may change.
std::string web(std::string_view path) {
    // join_path is the same helper the code under test uses, so expected URLs follow whatever
    // origin the build holds instead of a fixed host.
    return join_path(production_origin(), path).href();
}

// The fixture's members are made in declaration order; `app` needs the platform first.
class WindowsTest : public ::testing::Test {
  protected:
    WindowsTest() : app(platform.make_app(FakePlatform::WithUpdater::Yes)) {}

    // EXPECT_TRUE is used rather than ASSERT_TRUE because gtest's ASSERT macros can only appear in
    // functions returning void, and this one returns a reference to the fake recorded under label
    // "main".
    testing::FakeWindow& main_window() {
        auto built = create_main_window(app, production_origin());
        EXPECT_TRUE(built.has_value());
        return *platform.window("main");
    }

    FakePlatform platform;
    // A reference into `platform`, valid only as long as the platform member lives.
    testing::FakeApp& app;
};

// Checks every spec field the main window is built with, including that it is neither centred nor
// given a fixed position, and that its page script names the shell "main".
TEST_F(WindowsTest, MainWindowSettings) {
    testing::FakeWindow& window = main_window();
    const platform::WindowSpec& spec = window.spec();
    EXPECT_EQ(spec.label, "main");
    EXPECT_EQ(spec.url.href(), web("/app"));
    EXPECT_EQ(spec.title, "Pellany");
    EXPECT_EQ(spec.inner_size, (platform::LogicalSize{1280, 860}));
    EXPECT_EQ(spec.min_size, (platform::LogicalSize{900, 600}));
    EXPECT_EQ(spec.visibility, platform::Visibility::Visible);
    EXPECT_EQ(spec.level, platform::WindowLevel::Normal);
    EXPECT_FALSE(spec.centered);
    EXPECT_FALSE(spec.position.has_value());
    EXPECT_EQ(spec.initialization_script, R"(window.__PELLANY_SHELL__ = "main";)");
    // The close and focus tests below rely on this handler being registered when the main window
    // is built.
    EXPECT_TRUE(window.has_event_handler());
}

// The quick window is built hidden and always on top, so a later toggle is what reveals it.
TEST_F(WindowsTest, QuickWindowSettingsAndReuse) {
    auto quick = open_quick_window(app);
    ASSERT_NE(quick, nullptr);
    const platform::WindowSpec& spec = platform.window("quick")->spec();
    EXPECT_EQ(spec.url.href(), web("/app/ask"));
    EXPECT_EQ(spec.title, "Ask Pellany");
    EXPECT_EQ(spec.inner_size, (platform::LogicalSize{720, 560}));
    EXPECT_EQ(spec.min_size, (platform::LogicalSize{480, 360}));
    EXPECT_EQ(spec.visibility, platform::Visibility::Hidden);
    EXPECT_EQ(spec.level, platform::WindowLevel::AlwaysOnTop);
    EXPECT_TRUE(spec.resizable);
    EXPECT_TRUE(spec.centered);
    EXPECT_EQ(spec.initialization_script, R"(window.__PELLANY_SHELL__ = "quick";)");

    // An existing window is given back untouched: no build, no new handler.
    platform.clear_log();
    EXPECT_EQ(open_quick_window(app), quick);
    EXPECT_THAT(platform.log(), IsEmpty());
}

TEST(ShellGlobalScript, EscapesWhatWouldEndTheLiteral) {
    EXPECT_EQ(shell_global_script("popup-0"), R"(window.__PELLANY_SHELL__ = "popup-0";)");
    EXPECT_EQ(shell_global_script("a\"b\\c"), R"(window.__PELLANY_SHELL__ = "a\"b\\c";)");
    EXPECT_EQ(shell_global_script(std::string("x\n\x01", 3)),
              R"(window.__PELLANY_SHELL__ = "x\n\u0001";)");
}

// Both windows answer CloseRequested by preventing the close and hiding instead; the label
// streamed into each failure tells which window it was.
TEST_F(WindowsTest, ClosingEitherWindowHidesIt) {
    testing::FakeWindow& main = main_window();
    ASSERT_NE(open_quick_window(app), nullptr);
    testing::FakeWindow& quick = *platform.window("quick");
    // The quick window starts hidden, so it is marked visible by hand to show that the close
    // request hides it.
    quick.visible = true;
    for (testing::FakeWindow* window : {&main, &quick}) {
        platform::WindowEvent event = window->fire(WindowEventKind::CloseRequested);
        EXPECT_TRUE(event.close_prevented()) << window->label();
        EXPECT_FALSE(window->visible) << window->label();
    }
}

// Focused and Other leave the quick window shown; Unfocused hides it, and as it is no close
// request there is nothing to prevent.
TEST_F(WindowsTest, QuickWindowHidesWhenItLosesFocusOnly) {
    ASSERT_NE(open_quick_window(app), nullptr);
    testing::FakeWindow& quick = *platform.window("quick");
    quick.visible = true;
    quick.fire(WindowEventKind::Focused);
    quick.fire(WindowEventKind::Other);
    EXPECT_TRUE(quick.visible);
    EXPECT_FALSE(quick.fire(WindowEventKind::Unfocused).close_prevented());
    EXPECT_FALSE(quick.visible);

    // The main window stays when it loses focus.
    testing::FakeWindow& main = main_window();
    main.fire(WindowEventKind::Unfocused);
    EXPECT_TRUE(main.visible);
}

// On the hidden window, is_visible answers false, so the toggle centres, unminimizes, shows and
// focuses in that order; the second toggle sees it visible and only hides.
TEST_F(WindowsTest, ToggleCentresThenRevealsThenHides) {
    ASSERT_NE(open_quick_window(app), nullptr);
    platform.clear_log();
    toggle_quick_window(app);
    EXPECT_THAT(platform.log(), ElementsAre("window quick: is_visible", "window quick: center",
                                            "window quick: unminimize", "window quick: show",
                                            "window quick: focus"));
    EXPECT_TRUE(platform.window("quick")->focused);

    platform.clear_log();
    toggle_quick_window(app);
    EXPECT_THAT(platform.log(), ElementsAre("window quick: is_visible", "window quick: hide"));
}

// Each failing call's error is ignored and the next step still runs; a failed is_visible takes the
// reveal path, so it is treated as not visible.
TEST_F(WindowsTest, FailuresAreDroppedAndLaterStepsStillRun) {
    ASSERT_NE(open_quick_window(app), nullptr);
    platform.fail("window quick: is_visible");
    platform.fail("window quick: center");
    platform.fail("window quick: unminimize");
    platform.fail("window quick: show");
    platform.clear_log();
    toggle_quick_window(app);
    EXPECT_THAT(platform.log(), ElementsAre("window quick: is_visible", "window quick: center",
                                            "window quick: unminimize", "window quick: show",
                                            "window quick: focus"));
}

// While the build fails, each toggle retries it and writes the error to stderr with the program's
// prefix; once it succeeds, the same toggle attaches the event handler and then runs the full
// reveal sequence.
TEST_F(WindowsTest, QuickWindowFailureIsReportedAndRetriedAtTheNextToggle) {
    platform.fail("build window quick", "no display");
    toggle_quick_window(app);
    toggle_quick_window(app);
    EXPECT_THAT(
        platform.log(),
        ElementsAre("build window quick",
                    "stderr: pellany-desktop: could not open the quick-ask window: no display",
                    "build window quick",
                    "stderr: pellany-desktop: could not open the quick-ask window: no display"));

    platform.succeed("build window quick");
    platform.clear_log();
    toggle_quick_window(app);
    EXPECT_THAT(platform.log(), ElementsAre("build window quick", "window quick: event handler",
                                            "window quick: is_visible", "window quick: center",
                                            "window quick: unminimize", "window quick: show",
                                            "window quick: focus"));
}

// Without a URL show_main only unminimizes, shows and focuses; given one, it navigates first, so
// the page changes before the window is raised.
TEST_F(WindowsTest, ShowMainNavigatesOnlyWhenGivenAUrl) {
    testing::FakeWindow& main = main_window();
    main.visible = false;
    main.minimized = true;
    platform.clear_log();
    show_main(app, std::nullopt);
    EXPECT_THAT(platform.log(),
                ElementsAre("window main: unminimize", "window main: show", "window main: focus"));
    EXPECT_TRUE(main.visible && main.focused && !main.minimized);

    platform.clear_log();
    show_main(app, join_path(production_origin(), "/app/doc/42"));
    EXPECT_THAT(platform.log(),
                ElementsAre("window main: navigate " + web("/app/doc/42"),
                            "window main: unminimize", "window main: show", "window main: focus"));
}

// With no main window built, show_main logs no call and creates no window.
TEST_F(WindowsTest, ShowMainWithoutAMainWindowDoesNothing) {
    show_main(app, production_origin());
    EXPECT_THAT(platform.log(), IsEmpty());
    EXPECT_EQ(platform.window("main"), nullptr);
}

// Released leaves the hidden quick window alone; Pressed toggles it into view. The key combination
// itself is not checked.
TEST_F(WindowsTest, ShortcutTogglesOnPressOnly) {
    ASSERT_NE(open_quick_window(app), nullptr);
    const platform::Shortcut any{platform::Modifiers::Control, platform::KeyCode::Space};
    on_ask_shortcut(app, any, platform::ShortcutState::Released);
    EXPECT_FALSE(platform.window("quick")->visible);
    on_ask_shortcut(app, any, platform::ShortcutState::Pressed);
    EXPECT_TRUE(platform.window("quick")->visible);
}

// Fatal checks reach the test as FatalCalled exceptions, whose message is the text of the check
// that failed.
TEST(ProductionOrigin, IsTheCompiledInOriginAndBrokenTextsAreFatal) {
    FakePlatform platform;
    const url::Url origin = production_origin();
    // href writes the bare origin with a trailing slash, so the expected text is the compiled-in
    // origin plus "/".
    EXPECT_EQ(origin.href(), std::string(config::kProductionOrigin) + "/");
    EXPECT_EQ(join_path(origin, "/app/ask").path(), "/app/ask");

    try {
        static_cast<void>(parse_origin("pellany.ai"));
        FAIL() << "a relative origin must be fatal";
    } catch (const FatalCalled& fatal) {
        EXPECT_EQ(fatal.message, "production origin parses");
    }
    try {
        // An unterminated IPv6 host makes the join fail, and that failure is fatal rather than
        // returned.
        static_cast<void>(join_path(origin, "https://[::1"));
        FAIL() << "a failed join must be fatal";
    } catch (const FatalCalled& fatal) {
        EXPECT_EQ(fatal.message, "path joins");
    }
}

}  // namespace
}  // namespace pellany::desktop
