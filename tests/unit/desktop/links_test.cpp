/*
 * Tests how the desktop shell turns incoming links into actions. read_link maps a link, against a
 * web origin, to one of four outcomes: show the quick window, show the main window, complete a
 * sign-in, or do nothing. handle_link carries that out on the fake platform, whose log of window
 * and system calls each test compares line by line. LinkTest builds an app, and most of its tests
 * open both windows and clear the log first, so only a link's own effects remain. Links reach the
 * handler in three ways here: a direct call, a payload through the listener that run_setup
 * registers along with links present at start-up, and the arguments of a second launch.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/desktop.h"
#include "support/fake_platform.h"

namespace pellany::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakePlatform;
using ::testing::IsEmpty;

// Expected log line for every ignored link; the text is fixed whatever the link, so the link
// itself never reaches the log.
constexpr std::string_view kIgnoredLine =
    "stderr: pellany-desktop: ignored a link it does not handle";
// A 43-character code; the auth cases accept exactly this length and ignore one character fewer or
// one more.
const std::string kCode(43, 'C');
// A 22-character state, inside the 16 to 64 character range that the auth cases accept.
const std::string kState(22, 's');

// Parses text the test expects to be a valid URL, recording a failure that names the text when it
// is not.
url::Url parsed(std::string_view text) {
    auto url = url::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return std::move(*url);
}

// A link's action in one line: "quick <href>", "main <href>", "auth <code> <state>" or
// "ignore", with web URLs built on https://pellany.ai.
std::string read(std::string_view link) {
    const LinkAction action = read_link(parsed("https://pellany.ai"), parsed(link));
    // LinkAction is a variant; each known alternative is probed in turn, and anything else, an
    // ignored link among them, falls through to the last line.
    if (const auto* quick = std::get_if<ShowQuick>(&action)) {
        return "quick " + quick->url.href();
    }
    if (const auto* main = std::get_if<ShowMain>(&action)) {
        return "main " + main->url.href();
    }
    if (const auto* auth = std::get_if<Auth>(&action)) {
        return "auth " + auth->code + " " + auth->state;
    }
    return "ignore";
}

// The table pins the parsing rules. The scheme ignores case but host and path names do not, empty
// path segments are skipped and user info is ignored. Ask takes only the first lowercase q, drops
// it when it is only white space, and passes it on as draft without trimming. Thread and doc take
// exactly one valid id and ignore any query or fragment. Auth needs both code and state, keeps the
// first code, and rejects any path.
TEST(ReadLink, LinkForms) {
    // 128 characters is the longest id a thread link accepts; the case built from id128 plus one
    // more character is ignored.
    const std::string id128(128, 'a');
    const struct {
        std::string link;
        std::string action;
    } cases[] = {
        {"pellany:ask", "ignore"},
        {"pellany://ask", "quick https://pellany.ai/app/ask"},
        {"pellany://ask/", "quick https://pellany.ai/app/ask"},
        {"pellany://ask//", "quick https://pellany.ai/app/ask"},
        {"PELLANY://ask", "quick https://pellany.ai/app/ask"},
        {"pellany://ASK", "ignore"},
        {"pellany://ask/x", "ignore"},
        {"pellany://ask?q=Hello+world", "quick https://pellany.ai/app/ask?draft=Hello+world"},
        {"pellany://ask?q", "quick https://pellany.ai/app/ask"},
        {"pellany://ask?q=", "quick https://pellany.ai/app/ask"},
        {"pellany://ask?q=+%09%0A%0D%E2%80%83", "quick https://pellany.ai/app/ask"},
        {"pellany://ask?q=%20%20hi%20", "quick https://pellany.ai/app/ask?draft=++hi+"},
        {"pellany://ask?q=first&q=second", "quick https://pellany.ai/app/ask?draft=first"},
        {"pellany://ask?x=1&Q=2", "quick https://pellany.ai/app/ask"},
        {"pellany://ask?q=caf%C3%A9%3F%26",
         "quick https://pellany.ai/app/ask?draft=caf%C3%A9%3F%26"},
        {"pellany://ask#q=x", "quick https://pellany.ai/app/ask"},
        {"pellany://thread/t_42", "main https://pellany.ai/app/ask?thread=t_42"},
        {"pellany://thread/t_42/", "main https://pellany.ai/app/ask?thread=t_42"},
        {"pellany://thread//t_42", "main https://pellany.ai/app/ask?thread=t_42"},
        {"pellany://thread/t_42?thread=other&q=x", "main https://pellany.ai/app/ask?thread=t_42"},
        {"pellany://doc/D-7", "main https://pellany.ai/app/doc/D-7"},
        {"pellany://doc/D-7?x=1#top", "main https://pellany.ai/app/doc/D-7"},
        {"pellany://thread/" + id128, "main https://pellany.ai/app/ask?thread=" + id128},
        {"pellany://thread/" + id128 + "a", "ignore"},
        {"pellany://thread", "ignore"},
        {"pellany://thread/", "ignore"},
        {"pellany://thread/a/b", "ignore"},
        {"pellany://doc", "ignore"},
        {"pellany://thread/a.b", "ignore"},
        {"pellany://thread/a%41", "ignore"},
        {"pellany://thread/caf\xC3\xA9", "ignore"},
        {"pellany://thread/a b", "ignore"},
        {"pellany://Thread/t_42", "ignore"},
        {"pellany://doc/..", "ignore"},
        {"pellany:///ask", "ignore"},
        {"pellany://other", "ignore"},
        {"pellany://user@ask", "quick https://pellany.ai/app/ask"},
        {"https://ask/", "ignore"},
        {"pellanyx://ask", "ignore"},
        {"pellany://auth?code=" + kCode + "&state=" + kState, "auth " + kCode + " " + kState},
        {"pellany://auth?state=" + kState + "&code=" + kCode + "&code=x",
         "auth " + kCode + " " + kState},
        {"pellany://auth?code=" + kCode + "&state=" + std::string(16, '-'),
         "auth " + kCode + " " + std::string(16, '-')},
        {"pellany://auth?code=" + kCode + "&state=" + std::string(64, '_'),
         "auth " + kCode + " " + std::string(64, '_')},
        {"pellany://auth?code=" + kCode, "ignore"},
        {"pellany://auth?state=" + kState, "ignore"},
        {"pellany://auth?code=" + kCode.substr(1) + "&state=" + kState, "ignore"},
        {"pellany://auth?code=" + kCode + "C&state=" + kState, "ignore"},
        {"pellany://auth?code=" + kCode + "&state=" + std::string(15, 's'), "ignore"},
        {"pellany://auth?code=" + kCode + "&state=" + std::string(65, 's'), "ignore"},
        {"pellany://auth?code=" + kCode + "&state=" + kState.substr(1) + ".", "ignore"},
        {"pellany://auth?code=" + kCode + "&state=" + kState.substr(1) + "=", "ignore"},
        {"pellany://auth/x?code=" + kCode + "&state=" + kState, "ignore"},
    };
    // Each failure names its link, so one wrong case is reported without stopping the rest of the
    // table.
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.link), c.action) << c.link;
    }
}

TEST(ReadLink, DraftsAreCutToTwoThousandCharacters) {
    // Builds an ask link whose q carries the given text percent-encoded, then returns the draft
    // parameter of the quick window's URL, or nothing when there is no quick action or no draft.
    const auto draft_of = [](const std::string& q) -> std::optional<std::string> {
        const LinkAction action = read_link(
            parsed("https://pellany.ai"),
            parsed("pellany://ask?q=" + url::percent_encode(q, url::EncodeSet::Component)));
        const auto* quick = std::get_if<ShowQuick>(&action);
        EXPECT_NE(quick, nullptr);
        return quick != nullptr ? quick->url.query_value("draft") : std::nullopt;
    };
    // 2500 ASCII characters come back as their first 2000.
    EXPECT_EQ(draft_of(std::string(2500, 'a')), std::string(2000, 'a'));
    // Characters, not bytes: 2000 four-byte characters pass whole.
    std::string faces;
    // The loop yields 8000 bytes, four times the limit, yet exactly 2000 characters.
    for (int i = 0; i < 2000; ++i) {
        faces += "\xF0\x9F\x98\x80";
    }
    EXPECT_EQ(draft_of(faces), faces);
    // A 2001st character is dropped, leaving the same 2000.
    EXPECT_EQ(draft_of(faces + "\xF0\x9F\x98\x80"), faces);
    // The cut comes before the white-space test, and the kept text is not trimmed.
    EXPECT_EQ(draft_of(std::string(2000, ' ') + "late"), std::nullopt);
    // The space, the x and 1998 spaces make 2000 characters; the spaces past that are dropped.
    EXPECT_EQ(draft_of(" x" + std::string(2500, ' ')), " x" + std::string(1998, ' '));
}

// The id rule these cases pin down: 1 to 128 characters, each an ASCII letter, digit, hyphen or
// underscore; dots, percent signs, slashes, non-ASCII bytes and an embedded NUL all fail.
TEST(ValidId, Rule) {
    EXPECT_TRUE(is_valid_id("a"));
    EXPECT_TRUE(is_valid_id("AZaz09-_"));
    EXPECT_TRUE(is_valid_id(std::string(128, 'z')));
    EXPECT_FALSE(is_valid_id(""));
    EXPECT_FALSE(is_valid_id(std::string(129, 'z')));
    EXPECT_FALSE(is_valid_id("a.b"));
    EXPECT_FALSE(is_valid_id("a%20"));
    EXPECT_FALSE(is_valid_id("caf\xC3\xA9"));
    // Built with an explicit length of 3, so the NUL byte stays inside the string instead of
    // ending it.
    EXPECT_FALSE(is_valid_id(std::string("a\0b", 3)));
    EXPECT_FALSE(is_valid_id("a/b"));
}

class LinkTest : public ::testing::Test {
  protected:
    // app is bound from platform in the initialiser list, which works because platform is declared
    // above app and so is constructed first.
    LinkTest() : app(platform.make_app(FakePlatform::WithUpdater::Yes)) {}

    // Main shown, quick shown too, and a clean log.
    void both_windows() {
        ASSERT_TRUE(create_main_window(app, production_origin()).has_value());
        ASSERT_NE(open_quick_window(app), nullptr);
        // Marked visible directly, so a main-window link has a quick window to hide and logs that
        // step.
        platform.window("quick")->visible = true;
        // Drops the window-building lines so each expected log holds only what the link does.
        platform.clear_log();
    }

    // Full web URL for a path under the compiled-in origin, in the form the link handler navigates
    // to.
    static std::string web(std::string_view path) {
        return join_path(production_origin(), path).href();
    }

    // Records platform and window calls as log lines; fail() makes matching calls fail, with an
    // optional message, while still logging them.
    FakePlatform platform;
    testing::FakeApp& app;
};

TEST_F(LinkTest, ThreadAndDocLinksHideTheQuickWindowBeforeShowingMain) {
    both_windows();
    // A thread or doc link hides the quick window first, then navigates main and brings it forward
    // with unminimize, show and focus.
    handle_link(app, parsed("pellany://doc/D-7"));
    EXPECT_THAT(platform.log(),
                ElementsAre("window quick: hide", "window main: navigate " + web("/app/doc/D-7"),
                            "window main: unminimize", "window main: show", "window main: focus"));
    platform.clear_log();
    // Failing the hide and the navigate does not cut the sequence short: the same steps are logged
    // and main is still revealed.
    platform.fail("window quick: hide");
    platform.fail("window main: navigate");
    handle_link(app, parsed("pellany://thread/t_42"));
    EXPECT_THAT(platform.log(),
                ElementsAre("window quick: hide",
                            "window main: navigate " + web("/app/ask") + "?thread=t_42",
                            "window main: unminimize", "window main: show", "window main: focus"));
}

TEST_F(LinkTest, ADocLinkNeverCreatesAWindow) {
    // With no windows made, a doc link leaves no trace, not even a build step or a stderr line.
    handle_link(app, parsed("pellany://doc/D-7"));
    EXPECT_THAT(platform.log(), IsEmpty());
}

TEST_F(LinkTest, AskLinksShowTheQuickWindowAndLeaveMainAlone) {
    both_windows();
    platform.window("quick")->visible = false;
    // The ask link navigates the quick window to the ask page, with q renamed to draft, and
    // reveals it; main gets no call.
    handle_link(app, parsed("pellany://ask?q=Hello+world"));
    // Navigated even though it shows a page, and not centred.
    EXPECT_THAT(
        platform.log(),
        ElementsAre("window quick: navigate " + web("/app/ask") + "?draft=Hello+world",
                    "window quick: unminimize", "window quick: show", "window quick: focus"));
    EXPECT_TRUE(platform.window("quick")->visible);

    platform.clear_log();
    // A failed navigation still lets the reveal steps run.
    platform.fail("window quick: navigate");
    handle_link(app, parsed("pellany://ask"));
    EXPECT_THAT(platform.log(),
                ElementsAre("window quick: navigate " + web("/app/ask"), "window quick: unminimize",
                            "window quick: show", "window quick: focus"));
}

TEST_F(LinkTest, AnAskLinkMakesTheQuickWindowWhenItIsMissing) {
    // With no quick window yet, the handler builds one and attaches its event handler before
    // navigating and revealing it.
    handle_link(app, parsed("pellany://ask"));
    EXPECT_THAT(platform.log(),
                ElementsAre("build window quick", "window quick: event handler",
                            "window quick: navigate " + web("/app/ask"), "window quick: unminimize",
                            "window quick: show", "window quick: focus"));
}

TEST_F(LinkTest, AnAskLinkIsDroppedWhenTheQuickWindowCannotBeMade) {
    // The build fails with a message, which is carried into the single stderr line; no navigate or
    // reveal follows.
    platform.fail("build window quick", "no display");
    handle_link(app, parsed("pellany://ask"));
    EXPECT_THAT(platform.log(),
                ElementsAre("build window quick",
                            "stderr: pellany-desktop: could not open the quick-ask window: no "
                            "display"));
}

TEST_F(LinkTest, IgnoredLinksWriteOneLineThatDoesNotNameTheLink) {
    both_windows();
    // Covers a link without an authority, an upper-case host, an invalid id, a web URL, and an
    // auth link whose code and state are too short.
    for (std::string_view link : {"pellany:ask", "pellany://ASK", "pellany://thread/a.b",
                                  "https://pellany.ai/app", "pellany://auth?code=x&state=y"}) {
        platform.clear_log();
        handle_link(app, parsed(link));
        EXPECT_THAT(platform.log(), ElementsAre(std::string(kIgnoredLine))) << link;
    }
}

TEST_F(LinkTest, AnAuthLinkCompletesTheSignInAndLeavesTheQuickWindowAlone) {
    auto pending = std::make_shared<PendingSignIn>();
    // The pending sign-in and handoff are registered before the windows open; the results of
    // register_value are discarded.
    static_cast<void>(app.state().register_value(pending));
    static_cast<void>(app.state().register_value(std::make_shared<ReadyHandoff>()));
    both_windows();
    // Starting the browser sign-in fills the pending slot.
    ASSERT_TRUE(begin_browser_sign_in(app, *pending).has_value());
    std::string state;
    // The state is read under the slot's lock, so the auth link below carries the value the
    // sign-in expects.
    if (auto guard = pending->slot.lock()) {
        state = (**guard)->state;
    }
    platform.clear_log();
    // A matching state sends main to the handoff page and reveals it, with no step for the quick
    // window.
    handle_link(app, parsed("pellany://auth?code=" + kCode + "&state=" + state));
    EXPECT_THAT(platform.log(),
                ElementsAre("window main: navigate " + web("/desktop/handoff"),
                            "window main: unminimize", "window main: show", "window main: focus"));
    // The same link again completes nothing; a malformed one is not a sign-in at all.
    platform.clear_log();
    // The repeat logs the stray-sign-in message; the short state fails parsing, so that link logs
    // the ignore line instead.
    handle_link(app, parsed("pellany://auth?code=" + kCode + "&state=" + state));
    handle_link(app, parsed("pellany://auth?code=" + kCode + "&state=short"));
    EXPECT_THAT(platform.log(), ElementsAre("stderr: pellany-desktop: " + std::string(kStraySignIn),
                                            std::string(kIgnoredLine)));
}

// The payload must be a JSON array of strings, with white space around it allowed. A non-string
// element, a string that is not a URL, a broken byte sequence, trailing text or any other JSON
// shape drops the whole payload, its valid first link included. In a good array the links are
// handled in order, and an ignored one does not stop the next.
TEST_F(LinkTest, OpenedLinksArriveThroughTheListenerThatSetupRegisters) {
    ASSERT_TRUE(run_setup(app).has_value());
    platform.window("quick")->visible = true;
    const struct {
        std::string payload;
        std::vector<std::string> effects;
    } cases[] = {
        {R"(["pellany://doc/A", "not a url"])", {}},
        {R"(["pellany://doc/A", 7])", {}},
        {R"(["pellany://doc/A", null])", {}},
        {R"([])", {}},
        {R"({"url": "pellany://doc/A"})", {}},
        {R"("pellany://doc/A")", {}},
        {R"(["pellany://doc/A"] x)", {}},
        {R"(["pellany://doc/A"],)", {}},
        {"[\"pellany://doc/\xC3\"]", {}},
        {"", {}},
        {" \n[\"pellany://doc/A\"]\n\t ",
         {"window quick: hide", "window main: navigate " + web("/app/doc/A"),
          "window main: unminimize", "window main: show", "window main: focus"}},
        {R"(["pellany://doc/A", "pellany://ASK", "pellany://thread/B"])",
         {"window quick: hide", "window main: navigate " + web("/app/doc/A"),
          "window main: unminimize", "window main: show", "window main: focus",
          std::string(kIgnoredLine), "window quick: hide",
          "window main: navigate " + web("/app/ask") + "?thread=B", "window main: unminimize",
          "window main: show", "window main: focus"}},
    };
    for (const auto& c : cases) {
        platform.clear_log();
        app.open_links(c.payload);
        EXPECT_THAT(platform.log(), ElementsAreArray(c.effects)) << c.payload;
    }
}

TEST_F(LinkTest, StartUpLinksAreHandledOnceAfterTheListenerExists) {
    // One doc link and one link without an authority, so start-up handling shows both a handled
    // and an ignored link.
    platform.current_links = std::vector<url::Url>{parsed("pellany://doc/A"), parsed("pellany:x")};
    ASSERT_TRUE(run_setup(app).has_value());
    auto log = platform.log();
    // Setup logs its own work first, so only the lines from the listen step onward are compared;
    // listening must come before the current links are read, and each link is handled once.
    auto listen = std::ranges::find(log, "links listen");
    ASSERT_NE(listen, log.end());
    EXPECT_THAT(std::vector<std::string>(listen, log.end()),
                ElementsAre("links listen", "links current", "window quick: hide",
                            "window main: navigate " + web("/app/doc/A"), "window main: unminimize",
                            "window main: show", "window main: focus", std::string(kIgnoredLine)));
}

TEST_F(LinkTest, UnreadableStartUpLinksAreDropped) {
    platform.current_links = std::vector<url::Url>{parsed("pellany://doc/A")};
    // Reading the start-up links is made to fail; setup still succeeds, and neither a navigation
    // nor a stderr line follows.
    platform.fail("links current");
    ASSERT_TRUE(run_setup(app).has_value());
    EXPECT_THAT(platform.log_of("window main: navigate"), IsEmpty());
    EXPECT_THAT(platform.log_of("stderr:"), IsEmpty());
}

// Only the first argument that parses as a pellany link is handled, whatever its letter case. The
// program path, flags, web URLs, non-URLs and empty strings are passed over, and later links are
// never tried. With no such argument, even with an empty list, main is only revealed; when the
// first pellany link is ignored, main is not revealed at all.
TEST_F(LinkTest, SecondLaunchHandsTheFirstLinkOnly) {
    both_windows();
    const std::string program = "/usr/lib/pellany-desktop/pellany-desktop";
    const std::vector<std::string> reveal_main = {"window main: unminimize", "window main: show",
                                                  "window main: focus"};
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> effects;
    } cases[] = {
        {{program, "--flag", "pellany://doc/D-7", "pellany://ask"},
         {"window quick: hide", "window main: navigate " + web("/app/doc/D-7"),
          "window main: unminimize", "window main: show", "window main: focus"}},
        {{program}, reveal_main},
        {{}, reveal_main},
        {{program, "https://pellany.ai/app", "not a url", ""}, reveal_main},
        {{program, "pellany:ask", "pellany://doc/D-7"}, {std::string(kIgnoredLine)}},
        {{program, "PELLANY://ask"},
         {"window quick: navigate " + web("/app/ask"), "window quick: unminimize",
          "window quick: show", "window quick: focus"}},
    };
    for (const auto& c : cases) {
        platform.clear_log();
        // Reset each round, since a doc link in an earlier case hides the quick window.
        platform.window("quick")->visible = true;
        on_second_instance(app, c.arguments, "/home/user");
        EXPECT_THAT(platform.log(), ElementsAreArray(c.effects))
            << ::testing::PrintToString(c.arguments);
    }
}

}  // namespace
}  // namespace pellany::desktop
