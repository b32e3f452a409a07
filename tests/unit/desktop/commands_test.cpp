/*
 * Drives the desktop command dispatch against a fake platform and checks both each answer and the
 * platform calls it causes. Covered here are notify's trimming and argument order, set_badge's
 * targets and count rules, tray lookup by exact id, the quick-ask toggle, the sign-in commands and
 * exact name matching. The fixture registers the three state values, creates the main window and
 * the tray, then clears the log, so each test sees only its own calls. dispatch returns whether a
 * command was handled along with its recorded answers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "support/fake_page.h"
#include "support/fake_platform.h"

namespace pellany::desktop {
namespace {

using ::testing::ElementsAre;
using testing::FakePlatform;
using ::testing::IsEmpty;
using testing::make_command;

// Parses the text as JSON. Malformed text throws rather than yielding a payload.
platform::Payload json(std::string_view text) {
    return nlohmann::json::parse(text);
}

// Only the id is set; the rest of the spec keeps its default values.
platform::TraySpec tray_spec(std::string_view id) {
    platform::TraySpec spec{};
    spec.id = std::string(id);
    return spec;
}

std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

class CommandsTest : public ::testing::Test {
  protected:
    // The state values must be registered before dispatch, and the main window and tray must exist
    // for set_badge to have targets. Clearing the log drops their setup calls.
    CommandsTest() : app(platform.make_app(FakePlatform::WithUpdater::No)) {
        static_cast<void>(app.state().register_value(std::make_shared<PendingSignIn>()));
        static_cast<void>(app.state().register_value(std::make_shared<ReadyHandoff>()));
        static_cast<void>(app.state().register_value(std::make_shared<CallAudio>()));
        EXPECT_TRUE(create_main_window(app, production_origin()).has_value());
        EXPECT_TRUE(app.build_tray(tray_spec(kTrayId)).has_value());
        platform.clear_log();
    }

    // Dispatches one command and gives back whether it was handled and its answers.
    struct Dispatched {
        bool handled;
        std::vector<std::string> answers;
    };
    // Commands come from the window main unless another window is named.
    Dispatched dispatch(std::string name, platform::Payload payload, std::string window = "main") {
        auto recorded = make_command(std::move(name), std::move(payload), std::move(window));
        const bool handled = dispatch_command(app, recorded.command);
        return {handled, recorded.responder->answers()};
    }

    FakePlatform platform;
    testing::FakeApp& app;
};

TEST_F(CommandsTest, NotifyCutsTitleAndBodyByCharactersAndReadsTitleFirst) {
    // 120 repeats of a three-byte sequence: 360 bytes but 120 characters.
    const std::string cjk120 = repeat("\xE6\x96\x87", 120);
    struct Case {
        std::string payload;
        std::string answer;
        std::vector<std::string> log;
    };
    // A title is cut at 120 characters and a body at 400. The multi-byte title keeps all 120
    // characters, where a cut by bytes would keep only 40. A null body counts as no body, while an
    // empty body is shown as empty. With both arguments bad, the title's error is the one
    // answered.
    const std::vector<Case> cases = {
        {R"({"title":")" + repeat("t", 121) + R"("})",
         "ok null",
         {"notify " + repeat("t", 120) + " / (no body)"}},
        {R"({"title":")" + repeat("t", 120) + R"("})",
         "ok null",
         {"notify " + repeat("t", 120) + " / (no body)"}},
        {R"({"title":")" + cjk120 + R"("})", "ok null", {"notify " + cjk120 + " / (no body)"}},
        {R"({"title":")" + cjk120 + "\xE6\x96\x87" + R"("})",
         "ok null",
         {"notify " + cjk120 + " / (no body)"}},
        {R"({"title":"t","body":")" + repeat("b", 401) + R"("})",
         "ok null",
         {"notify t / " + repeat("b", 400)}},
        {R"({"title":"t","body":null})", "ok null", {"notify t / (no body)"}},
        {R"({"title":"t","body":""})", "ok null", {"notify t / "}},
        {R"({"body":"b"})",
         "error invalid args `title` for command `notify`: missing required key title",
         {}},
        {R"({"title":3,"body":5})",
         "error invalid args `title` for command `notify`: expected a string, found 3",
         {}},
        {R"({"title":"t","body":5})",
         "error invalid args `body` for command `notify`: expected a string, found 5",
         {}},
    };
    for (const Case& c : cases) {
        platform.clear_log();
        const Dispatched done = dispatch("notify", json(c.payload));
        EXPECT_TRUE(done.handled);
        EXPECT_THAT(done.answers, ElementsAre(c.answer)) << c.payload;
        // Argument errors never reach the platform, so those cases expect an empty log.
        EXPECT_EQ(platform.log(), c.log) << c.payload;
    }
    platform.clear_log();
    // A bytes payload is rejected, and the error names title, the first argument read.
    EXPECT_THAT(dispatch("notify", platform::Bytes{std::byte{'t'}}).answers,
                ElementsAre("error invalid args `title` for command `notify`: the call used a "
                            "bytes payload, not JSON arguments"));
    EXPECT_THAT(platform.log(), IsEmpty());
}

TEST_F(CommandsTest, ANotificationThatCannotBeShownStillAnswersNull) {
    // The notify failure is swallowed, and the page still gets a null answer.
    platform.fail("notify");
    EXPECT_THAT(dispatch("notify", json(R"({"title":"t"})")).answers, ElementsAre("ok null"));
}

TEST_F(CommandsTest, SetBadgeShowsOnTheMainWindowThenTheTrayAndKeepsItOnBadCounts) {
    struct Case {
        std::string payload;
        std::vector<std::string> log;
    };
    // The badge goes to the main window and then the tray, even when set from the quick window.
    // Missing, null, zero and an array all clear it, while 4294967295, the largest 32-bit unsigned
    // value, is shown as given.
    const std::vector<Case> shown = {
        {R"({"count":7})", {"window main: badge 7", "tray pellany: title 7"}},
        {R"({"count":4294967295})",
         {"window main: badge 4294967295", "tray pellany: title 4294967295"}},
        {R"({})", {"window main: badge none", "tray pellany: title none"}},
        {R"({"count":null})", {"window main: badge none", "tray pellany: title none"}},
        {R"({"count":0})", {"window main: badge none", "tray pellany: title none"}},
        {R"([])", {"window main: badge none", "tray pellany: title none"}},
    };
    for (const Case& c : shown) {
        for (const char* window : {"main", "quick"}) {
            platform.clear_log();
            EXPECT_THAT(dispatch("set_badge", json(c.payload), window).answers,
                        ElementsAre("ok null"));
            EXPECT_EQ(platform.log(), c.log) << c.payload << " from " << window;
        }
    }
    // Rejected counts: one past the 32-bit limit, a negative value, a fraction, a string, and 1e3,
    // which has exponent form even though its value is whole.
    for (const char* bad : {R"({"count":4294967296})", R"({"count":-1})", R"({"count":2.5})",
                            R"({"count":"3"})", R"({"count":1e3})"}) {
        platform.clear_log();
        const Dispatched done = dispatch("set_badge", json(bad));
        ASSERT_EQ(done.answers.size(), 1u);
        EXPECT_TRUE(done.answers[0].starts_with(
            "error invalid args `count` for command `set_badge`: expected an integer"))
            << done.answers[0];
        EXPECT_THAT(platform.log(), IsEmpty()) << bad;
    }
    platform.clear_log();
    // A bytes payload gets one error answer and causes no platform call.
    EXPECT_EQ(dispatch("set_badge", platform::Bytes{}).answers.size(), 1u);
    EXPECT_THAT(platform.log(), IsEmpty());
}

TEST_F(CommandsTest, SetBadgeSkipsWhatIsMissingAndDropsFailures) {
    // A failed badge on the main window does not stop the tray title from being set.
    platform.fail("window main: badge");
    EXPECT_THAT(dispatch("set_badge", json(R"({"count":3})")).answers, ElementsAre("ok null"));
    EXPECT_THAT(platform.log_of("tray "), ElementsAre("tray pellany: title 3"));

    // An app with no window and no tray: set_badge called directly makes no platform call at all.
    FakePlatform bare;
    auto& empty = bare.make_app(FakePlatform::WithUpdater::No);
    set_badge(empty, 5);
    EXPECT_THAT(bare.log(), IsEmpty());
}

TEST_F(CommandsTest, FindAppTrayTakesTheFirstKeptIconWithTheExactId) {
    // The first tray is the one the fixture built. One id with a trailing space and one more exact
    // match are then added, and the first exact match wins.
    auto first = app.trays.front();
    ASSERT_TRUE(app.build_tray(tray_spec("pellany ")).has_value());
    ASSERT_TRUE(app.build_tray(tray_spec("pellany")).has_value());
    EXPECT_EQ(find_app_tray(app), first);
    // A removed icon is no longer handed out by the shell.
    app.trays.erase(app.trays.begin());
    // With the first tray removed, the later exact match is found.
    EXPECT_EQ(find_app_tray(app), app.trays.back());
    app.trays.pop_back();
    // Only the id with the trailing space remains, and it does not match.
    EXPECT_EQ(find_app_tray(app), nullptr);
}

TEST_F(CommandsTest, ToggleQuickAskIgnoresItsPayload) {
    // Object, array and bytes payloads all toggle the window alike.
    for (platform::Payload payload :
         {json("{}"), json("[1]"), platform::Payload(platform::Bytes{})}) {
        EXPECT_THAT(dispatch("toggle_quick_ask", payload, "quick").answers, ElementsAre("ok null"));
    }
    // Created hidden, then shown, hidden and shown again.
    EXPECT_THAT(platform.log_of("window quick: show"), ::testing::SizeIs(2));
    EXPECT_THAT(platform.log_of("window quick: hide"), ::testing::SizeIs(1));
}

TEST_F(CommandsTest, SignInCommandsAnswerThroughTheDispatch) {
    // With no sign-in finished, take_handoff answers null.
    EXPECT_THAT(dispatch("take_handoff", platform::Bytes{}).answers, ElementsAre("ok null"));
    EXPECT_THAT(dispatch("begin_browser_sign_in", json("{}")).answers, ElementsAre("ok null"));
    // The state value is everything after "&state=", which is 7 characters long, in the last URL
    // opened.
    const std::string url = platform.log_of("open url ").back();
    complete_sign_in(app, std::string(43, 'c'), url.substr(url.find("&state=") + 7));
    const auto taken = dispatch("take_handoff", json("{}")).answers;
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(
        taken[0].starts_with(R"(ok {"code":")" + std::string(43, 'c') + R"(","verifier":")"))
        << taken[0];

    // With the entropy source failing, a new sign-in cannot start and answers an error.
    platform.fail("entropy");
    EXPECT_THAT(dispatch("begin_browser_sign_in", json("{}")).answers,
                ElementsAre("error no randomness"));
}

TEST_F(CommandsTest, OnlyTheExactNamesAreHandled) {
    // Case changes, spaces, a newline, a hyphen, a prefix and the empty name are all unhandled and
    // get no answer.
    for (const char* name :
         {"Notify", "notify ", " notify", "NOTIFY", "set_Badge", "set_badge ", "take_handoff\n",
          "toggle-quick-ask", "begin_browser_sign_In", "notif", ""}) {
        const Dispatched done = dispatch(name, json(R"({"title":"t"})"));
        EXPECT_FALSE(done.handled) << name;
        EXPECT_THAT(done.answers, IsEmpty()) << name;
    }
    // A 7-byte name with a trailing NUL is not matched, so the comparison uses the full length.
    const Dispatched nul = dispatch(std::string("notify\0", 7), json(R"({"title":"t"})"));
    EXPECT_FALSE(nul.handled);
    // The call-audio command is handled, and answers its argument error.
    const Dispatched call_audio = dispatch("capture_call_audio", json(R"({"action":"apps"})"));
    EXPECT_TRUE(call_audio.handled);
    EXPECT_EQ(call_audio.answers.size(), 1u);
    EXPECT_THAT(platform.log_of("notify"), IsEmpty());

    auto recorded = make_command("notify", json(R"({"title":"once"})"));
    // dispatch_command_once takes the command by move and answers it just as dispatch_command
    // does.
    EXPECT_TRUE(dispatch_command_once(app, std::move(recorded.command)));
    EXPECT_THAT(recorded.responder->answers(), ElementsAre("ok null"));
}

}  // namespace
}  // namespace pellany::desktop
