// The update runs and the tray entry on the fake platform, with a scripted updater.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <new>
#include <stdexcept>
#include <thread>

#include "support/fake_platform.h"
#include "update/update.h"

namespace pellany::update {
namespace {

using namespace std::chrono_literals;
using pellany::testing::FakePlatform;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the scripted updater answers, and what it saw.
struct Script {
    // The defaults script a client that finds no offer, installs successfully if asked, and builds
    // without error, so a test sets only what it needs.
    platform::Result<std::optional<UpdateOffer>> check = std::nullopt;
    platform::Result<void> install{};
    std::optional<std::string> build_error;
    // Called inside check, before it answers.
    std::function<void()> during_check;
    // Called inside download_and_install, before it answers.
    std::function<void()> during_install;

    // These counters are atomic because TwoRunsThatBothPassTheCheckInstallOnce calls the client
    // from two threads at once. endpoint keeps the href of the most recent build.
    std::atomic<int> builds = 0;
    std::atomic<int> checks = 0;
    std::atomic<int> installs = 0;
    std::string endpoint;
};

// Each call counts itself, runs its hook and only then returns the scripted answer. A hook can
// therefore throw in place of the answer, move the fake clock, or look at the menu item in the
// middle of a run.
class ScriptedClient final : public UpdateClient {
  public:
    // The client keeps a reference to the script, so the script must outlive it. Each test's
    // Script is a fixture member or a local that lasts past its runs.
    explicit ScriptedClient(Script& script) : m_script(script) {}
    platform::Result<std::optional<UpdateOffer>> check() override {
        ++m_script.checks;
        if (m_script.during_check) {
            m_script.during_check();
        }
        return m_script.check;
    }
    platform::Result<void> download_and_install(const UpdateOffer&) override {
        ++m_script.installs;
        if (m_script.during_install) {
            m_script.during_install();
        }
        return m_script.install;
    }

  private:
    Script& m_script;
};

// Each time the factory is called, it counts a build and records the endpoint it was given. It
// fails with build_error if one is set, and otherwise hands out a new client over the same script,
// so counts add up across runs.
ClientFactory scripted(Script& script) {
    return [&script](platform::App&,
                     const url::Url& endpoint) -> platform::Result<std::unique_ptr<UpdateClient>> {
        ++script.builds;
        script.endpoint = endpoint.href();
        if (script.build_error) {
            return platform::fail(*script.build_error);
        }
        return std::make_unique<ScriptedClient>(script);
    };
}

// The "1.4.0" here is the version that the expected item texts and notices name.
const UpdateOffer kOffer{"1.4.0", "https://example.com/a.tar.gz", "sig"};

class FlowTest : public ::testing::Test {
  protected:
    // The record that holds the menu item is registered in the app's state, which is where runs
    // find it (FlowWithoutStatus shows a run without one). The state owns the record and status
    // only borrows it. The log is cleared so the setup's own entries stay out of every
    // expectation.
    void SetUp() override {
        app = &platform.make_app(FakePlatform::WithUpdater::Yes);
        item = *app->create_menu_item({"updates", "Check for updates", true});
        auto record = std::make_shared<UpdateStatus>();
        record->updates_item = item;
        status = record.get();
        ASSERT_EQ(app->state().register_value(std::move(record)),
                  platform::Registration::Registered);
        platform.clear_log();
    }

    void run(Initiated initiated) { run_update(*app, origin, initiated, scripted(script)); }
    // A falsy guard, as from a poisoned lock, reads as no stored version.
    std::optional<std::string> ready_version() {
        auto guard = status->ready_version.lock();
        return guard ? **guard : std::nullopt;
    }
    // The throw leaves the guard's scope by unwinding, and the assertion confirms that this leaves
    // the lock poisoned.
    void poison() {
        try {
            auto guard = status->ready_version.lock();
            throw std::runtime_error("a holder failed");
        } catch (const std::runtime_error&) {
        }
        ASSERT_TRUE(status->ready_version.is_poisoned());
    }

    FakePlatform platform;
    pellany::testing::FakeApp* app = nullptr;
    std::shared_ptr<platform::MenuItem> item;
    UpdateStatus* status = nullptr;
    // The path, query and fragment are here so the endpoint check at the end of the first test
    // shows they are dropped.
    url::Url origin = *url::parse("https://pellany.test/some/path?q#f");
    Script script;
};

// Each case runs once as a periodic run and once from the tray. The two expected logs differ only
// in what the user is told: a tray run adds a notification for a failed check, a failed install or
// no update, while a periodic run that finds nothing logs nothing.
TEST_F(FlowTest, OutcomesOfPeriodicAndTrayRuns) {
    const std::string version = "You have version " + std::string(config::kVersion) + ".";
    struct Case {
        const char* what;
        platform::Result<std::optional<UpdateOffer>> check;
        platform::Result<void> install;
        std::vector<std::string> periodic;
        std::vector<std::string> tray;
    };
    const std::vector<Case> cases = {
        {"check failed",
         platform::fail("no route"),
         {},
         {"stderr: pellany-desktop: could not check for updates: no route"},
         {"stderr: pellany-desktop: could not check for updates: no route",
          "notify Pellany couldn't check for updates / Try again later."}},
        {"no update", std::nullopt, {}, {}, {"notify Pellany is up to date / " + version}},
        {"install failed",
         kOffer,
         platform::fail("bad signature"),
         {"item updates: text Updating to 1.4.0\u2026", "item updates: enabled false",
          "stderr: pellany-desktop: the update did not install: bad signature",
          "item updates: text Check for updates", "item updates: enabled true"},
         {"item updates: text Updating to 1.4.0\u2026", "item updates: enabled false",
          "stderr: pellany-desktop: the update did not install: bad signature",
          "item updates: text Check for updates", "item updates: enabled true",
          "notify Pellany couldn't update / Try again later."}},
        {"installed",
         kOffer,
         {},
         {"item updates: text Updating to 1.4.0\u2026", "item updates: enabled false",
          "item updates: text Restart to update to 1.4.0", "item updates: enabled true",
          "notify Pellany update ready / Restart Pellany from the menu bar when it suits you."},
         {"item updates: text Updating to 1.4.0\u2026", "item updates: enabled false",
          "item updates: text Restart to update to 1.4.0", "item updates: enabled true",
          "notify Pellany update ready / Restart Pellany from the menu bar when it suits you."}},
    };
    for (const Case& c : cases) {
        for (Initiated initiated : {Initiated::Periodically, Initiated::ByUser}) {
            // The stored version is reset before every run. Otherwise the "installed" case would
            // leave 1.4.0 behind, and later runs would end without a check, as
            // AStoredVersionEndsLaterRunsWithoutARequestAndTheEntryRestarts shows.
            platform.clear_log();
            {
                auto guard = status->ready_version.lock();
                **guard = std::nullopt;
            }
            script.check = c.check;
            script.install = c.install;
            run(initiated);
            EXPECT_EQ(platform.log(), initiated == Initiated::ByUser ? c.tray : c.periodic)
                << c.what << (initiated == Initiated::ByUser ? " (tray)" : " (periodic)");
        }
    }
    EXPECT_EQ(script.endpoint, "https://pellany.test/desktop/latest.json");
}

TEST_F(FlowTest, AnExceptionInAStepIsThatStepsFailureAndTheLoopGoesOn) {
    // What std::filesystem throws for a TMPDIR that names no folder, for one.
    const std::filesystem::filesystem_error no_folder(
        "temp_directory_path", std::make_error_code(std::errc::not_a_directory));
    script.check = kOffer;
    // The install hook throws in place of answering, so the exception comes out of
    // download_and_install. The logged reason is the exception's what() text.
    script.during_install = [&] { throw no_folder; };
    run(Initiated::ByUser);
    EXPECT_THAT(
        platform.log(),
        ElementsAre(
            "item updates: text Updating to 1.4.0\u2026", "item updates: enabled false",
            "stderr: pellany-desktop: the update did not install: " + std::string(no_folder.what()),
            "item updates: text Check for updates", "item updates: enabled true",
            "notify Pellany couldn't update / Try again later."));
    // The installing flag is cleared even though the step threw.
    EXPECT_FALSE(status->installing);

    platform.clear_log();
    // The loop's first run fires at 60 s. Its check throws bad_alloc, which is logged as a check
    // failure, and the next timer is still set, 21600 s after that run, which is why the pending
    // timer is 60 s + 21600 s.
    script.during_check = [] { throw std::bad_alloc(); };
    update_loop(*app, origin, scripted(script));
    app->advance(60s);
    EXPECT_THAT(platform.log_of("stderr"),
                ElementsAre("stderr: pellany-desktop: could not check for updates: " +
                            std::string(std::bad_alloc().what())));
    EXPECT_THAT(app->pending_timers(), ElementsAre(60s + 21600s));
}

TEST_F(FlowTest, TheEntryIsDisabledWhileTheUpdateInstalls) {
    script.check = kOffer;
    script.during_install = [&] {
        // The fake platform made this item, so the cast to its fake type holds.
        auto* shown = dynamic_cast<pellany::testing::FakeMenuItem*>(item.get());
        EXPECT_EQ(shown->text, "Updating to 1.4.0\u2026");
        EXPECT_FALSE(shown->enabled);
        // The version is not stored before the install succeeded.
        EXPECT_EQ(ready_version(), std::nullopt);
    };
    run(Initiated::ByUser);
    EXPECT_EQ(ready_version(), "1.4.0");
}

// Once a version is stored, neither a periodic run nor a tray run builds a client, which is why
// builds stays 1 and the log stays empty. The fake restart throws RestartCalled, so the entry's
// restart is caught as an exception.
TEST_F(FlowTest, AStoredVersionEndsLaterRunsWithoutARequestAndTheEntryRestarts) {
    script.check = kOffer;
    run(Initiated::Periodically);
    ASSERT_EQ(ready_version(), "1.4.0");
    platform.clear_log();
    run(Initiated::Periodically);
    run(Initiated::ByUser);
    EXPECT_EQ(script.builds, 1);
    EXPECT_THAT(platform.log(), IsEmpty());

    EXPECT_THROW(on_updates_entry(*app, origin, scripted(script)), pellany::testing::RestartCalled);
    EXPECT_THAT(platform.log(), ElementsAre("restart"));
}

// With no stored version, the entry spawns a run and does not check inline, so checks stays 0
// until run_spawned.
TEST_F(FlowTest, TheEntryWithoutAVersionSpawnsOneTrayRun) {
    on_updates_entry(*app, origin, scripted(script));
    EXPECT_THAT(platform.log(), ElementsAre("spawn"));
    EXPECT_EQ(script.checks, 0);
    platform.run_spawned();
    EXPECT_EQ(script.checks, 1);
    // A tray run: the no-update notice shows.
    EXPECT_THAT(platform.log_of("notify"), ::testing::SizeIs(1));
}

// Under a poisoned lock, the run still installs, relabels the item and notifies. Its version is
// not kept, so ready_version stays empty and the entry spawns a new run.
TEST_F(FlowTest, APoisonedLockCountsAsEmptyAndKeepsNoVersion) {
    poison();
    script.check = kOffer;
    run(Initiated::ByUser);
    EXPECT_EQ(script.installs, 1);
    EXPECT_EQ(dynamic_cast<pellany::testing::FakeMenuItem*>(item.get())->text,
              "Restart to update to 1.4.0");
    EXPECT_THAT(platform.log_of("notify"),
                ElementsAre("notify Pellany update ready / Restart Pellany from the menu bar when "
                            "it suits you."));
    // The entry then starts a new run instead of restarting.
    platform.clear_log();
    on_updates_entry(*app, origin, scripted(script));
    EXPECT_THAT(platform.log(), ElementsAre("spawn"));
}

// A tray run whose client cannot be built logs one line and shows no notice.
TEST_F(FlowTest, AnUpdaterThatCannotBeBuiltOnlyWritesItsLine) {
    script.build_error = "no key";
    run(Initiated::ByUser);
    EXPECT_THAT(platform.log(),
                ElementsAre("stderr: pellany-desktop: the updater is unavailable: no key"));
}

// Without a registered UpdateStatus, the run returns before building a client.
TEST(FlowWithoutStatus, ARunEndsSilently) {
    FakePlatform platform;
    auto& app = platform.make_app(FakePlatform::WithUpdater::Yes);
    Script script;
    run_update(app, *url::parse("https://pellany.test"), Initiated::ByUser, scripted(script));
    EXPECT_EQ(script.builds, 0);
    EXPECT_THAT(platform.log(), IsEmpty());
}

// The run takes the fake clock from 60 s to 160 s, so the next run is due at 160 + 21600 = 21760
// s. After 21599 more seconds the clock reads 21759 s and no check has run; one more second makes
// the second run fire. That run ends at 21860 s, and the next one is due at 21860 + 21600 s.
TEST_F(FlowTest, TheLoopChecksAMinuteAfterSetupThenSixHoursAfterEachRunEnds) {
    update_loop(*app, origin, scripted(script));
    EXPECT_THAT(app->pending_timers(), ElementsAre(60s));
    app->advance(59s);
    EXPECT_EQ(script.checks, 0);
    // Each run takes 100 seconds of the clock; the next one is due 21600 seconds after
    // that, not after the run's start.
    script.during_check = [&] { app->advance(100s); };
    app->advance(1s);
    EXPECT_EQ(script.checks, 1);
    EXPECT_THAT(app->pending_timers(), ElementsAre(160s + 21600s));
    app->advance(21599s);
    EXPECT_EQ(script.checks, 1);
    app->advance(1s);
    EXPECT_EQ(script.checks, 2);
    EXPECT_THAT(app->pending_timers(), ElementsAre(160s + 21600s + 100s + 21600s));
    // Periodic runs that find nothing say nothing.
    EXPECT_THAT(platform.log_of("notify"), IsEmpty());
    EXPECT_THAT(platform.log_of("sleep"), IsEmpty());
}

TEST_F(FlowTest, TwoRunsThatBothPassTheCheckInstallOnce) {
    script.check = kOffer;
    // Each thread waits inside check until both have arrived, so both runs pass the check before
    // either can install. Only one install, one notice and one stored version follow, and
    // installing ends false.
    std::latch both_checked(2);
    script.during_check = [&] { both_checked.arrive_and_wait(); };
    std::thread first([&] { run(Initiated::Periodically); });
    std::thread second([&] { run(Initiated::ByUser); });
    first.join();
    second.join();
    EXPECT_EQ(script.checks, 2);
    EXPECT_EQ(script.installs, 1);
    EXPECT_EQ(ready_version(), "1.4.0");
    EXPECT_THAT(platform.log_of("notify"), ::testing::SizeIs(1));
    EXPECT_FALSE(status->installing);
}

TEST_F(FlowTest, ARunStartedDuringAnInstallEndsSilently) {
    script.check = kOffer;
    script.during_install = [&] {
        // A separate script keeps the nested run's counts apart. The nested run checks but does
        // not install, and it adds no notice of its own.
        Script second;
        second.check = kOffer;
        run_update(*app, origin, Initiated::ByUser, scripted(second));
        EXPECT_EQ(second.checks, 1);
        EXPECT_EQ(second.installs, 0);
    };
    run(Initiated::Periodically);
    EXPECT_EQ(script.installs, 1);
    EXPECT_THAT(platform.log_of("notify"), ::testing::SizeIs(1));
}

}  // namespace
}  // namespace pellany::update
