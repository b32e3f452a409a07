/*
 * Checks run_setup, the hook that builds the main and quick windows, the ask shortcut, the tray
 * menu and the tray icon, against a FakePlatform. The fake records each platform call as a log
 * line and can be told to fail any keyed call. SetupTest makes one fake application per test and
 * reads the tray menu back as pipe-separated entries. TrayMenuTest runs the hook first and clears
 * the log, so each test sees only what its clicks do. Together the tests pin the exact call order,
 * which failures end the hook and which are only reported on stderr, and how clicks on the entries
 * reach autostart, the windows, restart and spawned update runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/desktop.h"
#include "support/fake_platform.h"

namespace pellany::desktop {
namespace {

using ::testing::ElementsAre;
using testing::FakePlatform;
using ::testing::IsEmpty;

// The text is 13 bytes, then three escaped bytes, then the 5 bytes of "Space", 21 in all. AskText
// checks that count, so a byte lost from or added to the escape shows up.
constexpr std::string_view kAskWithShortcut = "Ask Pellany  \xE2\x8C\xA5Space";

class SetupTest : public ::testing::Test {
  protected:
    // Defaults to an application with an updater. Pass No to see the updates entry, timers and
    // spawns that depend on one.
    testing::FakeApp& make(FakePlatform::WithUpdater updater = FakePlatform::WithUpdater::Yes) {
        return platform.make_app(updater);
    }

    // Runs the hook on a fresh application and gives back the tray menu's entries.
    std::vector<std::string> setup_menu(
        FakePlatform::WithUpdater updater = FakePlatform::WithUpdater::Yes) {
        auto done = run_setup(make(updater));
        // gtest evaluates the streamed message only when the expectation fails, so error() is read
        // only when there is an error.
        EXPECT_TRUE(done.has_value()) << done.error().message;
        // With no menu the result is empty. The callers' at() then throws, which gtest reports as
        // a test failure.
        return platform.last_menu() ? platform.last_menu()->describe() : std::vector<std::string>{};
    }

    FakePlatform platform;
};

// Pins the whole order: both windows get their event handlers before the shortcut is taken, and
// every entry and both separators exist before the menu is assembled from their ids. The autostart
// state is read before the login item is made, so with autostart_enabled set the mark starts
// checked. The tray, the timer, and the link listener and current-link read come last.
TEST_F(SetupTest, BuildsEverythingInOrder) {
    platform.autostart_enabled = true;
    ASSERT_TRUE(run_setup(make()).has_value());
    EXPECT_THAT(
        platform.log(),
        ElementsAre("build window main", "window main: event handler", "build window quick",
                    "window quick: event handler", "shortcut Alt+Space",
                    "menu item open 'Open Pellany' enabled",
                    "menu item ask '" + std::string(kAskWithShortcut) + "' enabled",
                    "autostart is_enabled", "check item login 'Open at login' enabled checked",
                    "menu item updates 'Check for updates' enabled",
                    "menu item quit 'Quit Pellany' enabled", "separator", "separator",
                    "menu open,ask,-,login,updates,-,quit", "tray pellany", "timer 60",
                    "links listen", "links current"));
    // Entry layout: 0 open, 1 ask, 2 and 5 separators, 3 login, 4 updates, 6 quit. The other tests
    // index the menu by these positions.
    EXPECT_THAT(platform.last_menu()->describe(),
                ElementsAre("open|Open Pellany|enabled",
                            "ask|" + std::string(kAskWithShortcut) + "|enabled", "-",
                            "login|Open at login|enabled|checked",
                            "updates|Check for updates|enabled", "-", "quit|Quit Pellany|enabled"));
    // The quick window is made hidden; the main one shows.
    EXPECT_TRUE(platform.window("main")->visible);
    EXPECT_FALSE(platform.window("quick")->visible);
}

TEST(AskText, IsTwentyOneBytesWithTheOptionKeySign) {
    EXPECT_EQ(kAskWithShortcut.size(), 21u);
}

TEST_F(SetupTest, RefusedShortcutChangesTheAskTextAndSetupGoesOn) {
    // The platform's refusal text is passed through unchanged to stderr. The ask entry names the
    // conflict in place of the shortcut, and the tray is still made.
    platform.fail("shortcut", "BadAccess: the key is grabbed by another client");
    auto menu = setup_menu();
    EXPECT_EQ(menu.at(1), "ask|Ask Pellany (shortcut in use by another app)|enabled");
    EXPECT_THAT(platform.log_of("stderr:"),
                ElementsAre("stderr: pellany-desktop: the ask shortcut is unavailable: BadAccess: "
                            "the key is grabbed by another client"));
    ASSERT_NE(platform.tray("pellany"), nullptr);

    // The tray entry still toggles the quick window.
    platform.click_menu("ask");
    EXPECT_TRUE(platform.window("quick")->visible);
}

TEST_F(SetupTest, WithoutAnUpdaterTheEntryIsDisabled) {
    auto menu = setup_menu(FakePlatform::WithUpdater::No);
    // Without an updater the entry is disabled, nothing is spawned and no timer waits. So the
    // "timer 60" line in the full order belongs to the updater.
    EXPECT_EQ(menu.at(4), "updates|Updates come with released builds|disabled");
    EXPECT_EQ(platform.spawned_count(), 0u);
    EXPECT_TRUE(platform.app().pending_timers().empty());
}

TEST_F(SetupTest, UnreadableLoginStateStartsUnchecked) {
    platform.autostart_enabled = true;
    // The system says enabled, but the query fails. A failed read counts as not enabled, so the
    // mark starts unchecked.
    platform.fail("autostart is_enabled");
    EXPECT_EQ(setup_menu().at(3), "login|Open at login|enabled|unchecked");
}

TEST_F(SetupTest, UpdateStatusSharesTheUpdatesEntry) {
    testing::FakeApp& app = make();
    ASSERT_TRUE(run_setup(app).has_value());
    // The setup hook registers UpdateStatus. Start-up leaves it absent until then.
    auto* status = app.state().try_get<UpdateStatus>();
    ASSERT_NE(status, nullptr);
    // A lock result with a value means the mutex is not poisoned. The empty inner optional means
    // no version is ready yet.
    auto version = status->ready_version.lock();
    ASSERT_TRUE(version.has_value());
    EXPECT_FALSE((**version).has_value());
    const auto& shown =
        std::get<std::shared_ptr<platform::MenuItem>>(platform.last_menu()->entries.at(4));
    // The status holds the very shared_ptr shown at index 4, so enabling or disabling through the
    // status changes the visible entry.
    EXPECT_EQ(status->updates_item, shown);
}

TEST_F(SetupTest, AnUpdateStatusRegisteredEarlierStays) {
    testing::FakeApp& app = make();
    auto earlier = std::make_shared<UpdateStatus>();
    // A status registered before the hook must survive it: run_setup does not replace an existing
    // registration.
    ASSERT_EQ(app.state().register_value(earlier), platform::Registration::Registered);
    ASSERT_TRUE(run_setup(app).has_value());
    EXPECT_EQ(app.state().try_get<UpdateStatus>(), earlier.get());
}

TEST_F(SetupTest, TrayIconSettings) {
    testing::FakeApp& app = make();
    ASSERT_TRUE(run_setup(app).has_value());
    ASSERT_EQ(app.trays.size(), 1u);
    const platform::TraySpec& tray = app.trays[0]->spec;
    EXPECT_EQ(tray.id, "pellany");
    EXPECT_EQ(tray.tooltip, "Pellany");
    EXPECT_TRUE(tray.menu_on_left_click);
    EXPECT_FALSE(tray.icon_is_template);
    ASSERT_TRUE(tray.icon.has_value());
    EXPECT_EQ(tray.icon->width, 32u);
    EXPECT_EQ(tray.icon->height, 32u);
    // The compiled-in pixels are used in place, not copied.
    EXPECT_EQ(tray.icon->rgba.data(), app.context().default_window_icon.rgba.data());
    // The tray shows an icon and tooltip but no title text.
    EXPECT_EQ(app.trays[0]->title, std::nullopt);
}

TEST_F(SetupTest, AnyFailedEntryMenuOrTrayFailsTheHook) {
    // Each key is tried on its own fresh FakePlatform so failures do not carry over. The refusal
    // message must come back unchanged, and no tray may be left registered.
    for (const std::string key :
         {"menu item open", "menu item ask", "check item login", "menu item updates",
          "menu item quit", "separator", "menu", "tray pellany"}) {
        FakePlatform fresh;
        fresh.fail(key, "refused " + key);
        auto done = run_setup(fresh.make_app(FakePlatform::WithUpdater::Yes));
        ASSERT_FALSE(done.has_value()) << key;
        EXPECT_EQ(done.error().message, "refused " + key);
        EXPECT_TRUE(fresh.app().trays.empty()) << key;
    }
}

TEST_F(SetupTest, MainWindowFailureFailsTheHookAtOnce) {
    platform.fail("build window main", "no display");
    auto done = run_setup(make());
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message, "no display");
    // The log holds only the failed build call. Nothing after the main window is attempted.
    EXPECT_THAT(platform.log(), ElementsAre("build window main"));
}

TEST_F(SetupTest, QuickWindowFailureDoesNotFailTheHook) {
    platform.fail("build window quick", "no display");
    // Seven entries is the full menu: losing the quick window is reported on stderr but does not
    // shorten it.
    EXPECT_EQ(setup_menu().size(), 7u);
    EXPECT_THAT(
        platform.log_of("stderr:"),
        ElementsAre("stderr: pellany-desktop: could not open the quick-ask window: no display"));
}

// ---- The tray menu ----

class TrayMenuTest : public SetupTest {
  protected:
    // Builds with an updater and then clears the log, so each test's expected log starts at its
    // first click.
    void SetUp() override {
        ASSERT_TRUE(run_setup(make()).has_value());
        platform.clear_log();
    }
};

TEST_F(TrayMenuTest, LoginTogglesAndTheMarkFollowsTheSystem) {
    // A click reads autostart, writes the opposite, reads again and sets the mark from that second
    // read. It does not set the mark from what was written.
    platform.click_menu("login");
    EXPECT_THAT(platform.log(), ElementsAre("autostart is_enabled", "autostart enable",
                                            "autostart is_enabled", "item login: checked true"));
    EXPECT_TRUE(platform.autostart_enabled);

    platform.clear_log();
    platform.click_menu("login");
    EXPECT_THAT(platform.log(), ElementsAre("autostart is_enabled", "autostart disable",
                                            "autostart is_enabled", "item login: checked false"));
    EXPECT_EQ(platform.last_menu()->describe().at(3), "login|Open at login|enabled|unchecked");
}

TEST_F(TrayMenuTest, ARefusingSystemIsReportedAndTheMarkShowsTheRealState) {
    platform.autostart_enabled = true;
    // The disable fails and is reported, and the re-read still says enabled, so the mark stays
    // checked.
    platform.fail("autostart disable", "permission denied");
    platform.click_menu("login");
    EXPECT_THAT(platform.log(),
                ElementsAre("autostart is_enabled", "autostart disable",
                            "stderr: pellany-desktop: could not change open at login: "
                            "permission denied",
                            "autostart is_enabled", "item login: checked true"));
}

TEST_F(TrayMenuTest, AFailedChangeAsksOnceAndTheMarkGoesBackToTheRealState) {
    // The click has already flipped the mark, as GTK's does: setting it back is a
    // change of value, which must not count as a second click.
    platform.fail("autostart enable", "read-only file system");
    platform.click_menu("login");
    EXPECT_THAT(platform.log(),
                ElementsAre("autostart is_enabled", "autostart enable",
                            "stderr: pellany-desktop: could not change open at login: "
                            "read-only file system",
                            "autostart is_enabled", "item login: checked false"));
    EXPECT_EQ(platform.last_menu()->describe().at(3), "login|Open at login|enabled|unchecked");
}

TEST_F(TrayMenuTest, AFailedQueryEnablesAndAFailedReadClearsTheMark) {
    // The failed query counts as off, so the click enables. The re-read fails too, so the mark
    // ends unchecked even though the enable went through.
    platform.fail("autostart is_enabled");
    platform.click_menu("login");
    EXPECT_THAT(platform.log(), ElementsAre("autostart is_enabled", "autostart enable",
                                            "autostart is_enabled", "item login: checked false"));
}

TEST_F(TrayMenuTest, OpenAskAndQuit) {
    testing::FakeWindow& main = *platform.window("main");
    // The main window is hidden first so the click has to show and focus it again.
    main.visible = false;
    platform.click_menu("open");
    EXPECT_TRUE(main.visible && main.focused);

    // Each ask click toggles the quick window: the first shows it, the second hides it.
    platform.click_menu("ask");
    EXPECT_TRUE(platform.window("quick")->visible);
    platform.click_menu("ask");
    EXPECT_FALSE(platform.window("quick")->visible);

    platform.clear_log();
    // Quit asks the platform to exit with status 0 and nothing else.
    platform.click_menu("quit");
    EXPECT_THAT(platform.log(), ElementsAre("exit 0"));
}

TEST_F(TrayMenuTest, UpdatesRestartsWhenAVersionWaits) {
    auto& status = platform.app().state().get<UpdateStatus>();
    **status.ready_version.lock() = "1.4.0";
    EXPECT_THROW(platform.click_menu("updates"), testing::RestartCalled);
    EXPECT_THAT(platform.log(), ElementsAre("restart"));
}

TEST_F(TrayMenuTest, UpdatesWithoutAVersionOrWithAPoisonedLockStartsARunInsteadOfRestarting) {
    // With no version ready, the first click spawns an update run.
    platform.click_menu("updates");
    auto& status = platform.app().state().get<UpdateStatus>();
    // Throwing while the guard is held poisons the mutex and leaves "1.4.0" stored inside it.
    try {
        auto guard = status.ready_version.lock();
        **guard = "1.4.0";
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(status.ready_version.is_poisoned());
    // A poisoned lock counts as no version, so this second click spawns again rather than
    // restarting, although a version is stored.
    platform.click_menu("updates");
    EXPECT_THAT(platform.log(), ElementsAre("spawn", "spawn"));
}

TEST_F(SetupTest, ADisabledUpdatesEntryDoesNothing) {
    // A panel may still send the event of an entry it shows greyed out: without an
    // updater, and while an update downloads.
    for (auto updater : {FakePlatform::WithUpdater::No, FakePlatform::WithUpdater::Yes}) {
        FakePlatform fresh;
        ASSERT_TRUE(run_setup(fresh.make_app(updater)).has_value());
        auto& status = fresh.app().state().get<UpdateStatus>();
        // The entry is disabled through the status's shared item, the same one the menu shows.
        ASSERT_TRUE(status.updates_item->set_enabled(false).has_value());
        fresh.clear_log();
        fresh.click_menu("updates");
        // Running any queued spawned work makes sure the click queued nothing that would log
        // later.
        fresh.run_spawned();
        EXPECT_THAT(fresh.log(), IsEmpty());
    }
}

TEST_F(TrayMenuTest, UnknownAndNearMissIdsDoNothing) {
    // Ids match exactly: empty, a different case, a trailing space or an extra suffix are all
    // ignored.
    for (std::string_view id : {"", "Quit", "quit ", "open_", "popup-0", "ASK"}) {
        platform.click_menu(id);
    }
    EXPECT_THAT(platform.log(), IsEmpty());
}

}  // namespace
}  // namespace pellany::desktop
