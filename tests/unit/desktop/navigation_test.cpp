/*
 * Tests the policies the desktop shell attaches to its windows. A page-load guard steps a window
 * back to the origin when it starts loading a foreign page, a navigation rule decides by scheme,
 * and a new-window handler either sends the link to the system browser or builds a numbered popup.
 * NavigationTest builds the main window on the compiled-in origin and clears the log, so each test
 * sees only the policy's own platform calls. Popup labels come from the shared atomic
 * POPUP_COUNTER, whose current value the tests read to predict the next label.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "desktop/desktop.h"
#include "support/fake_platform.h"

namespace pellany::desktop {
namespace {

using platform::NavigationDecision;
using platform::PageLoadEvent;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakePlatform;
using ::testing::IsEmpty;

// Parses text the test expects to be a valid URL and records a failure naming it otherwise.
url::Url parsed(std::string_view text) {
    auto url = url::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return std::move(*url);
}

class NavigationTest : public ::testing::Test {
  protected:
    // Each test starts with the main window built on the compiled-in origin and an empty log; a
    // failed build is recorded without stopping the test.
    NavigationTest() : app(platform.make_app(FakePlatform::WithUpdater::Yes)) {
        EXPECT_TRUE(create_main_window(app, production_origin()).has_value());
        platform.clear_log();
    }

    // Dereferenced unchecked, because the constructor made the main window.
    testing::FakeWindow& main() { return *platform.window("main"); }

    FakePlatform platform;
    testing::FakeApp& app;
};

// One page-load case: a URL and whether the guard leaves the window on it.
struct PageCase {
    std::string_view url;
    bool stays;
};

// The origin of these cases is given to the guard, whatever the build compiled in.
TEST_F(NavigationTest, PageLoadGuardKeepsTheOriginItsSubdomainsAndSignInPages) {
    const url::Url origin = parsed("https://pellany.ai");
    // These cases set the rule. The origin counts only on https with the default port, as do its
    // subdomains at any depth, but not hosts that merely contain its name. A fixed list of sign-in
    // hosts stays on https whatever the port or letter case, though not their sibling subdomains
    // or longer look-alikes. Hosts under identity-provider suffixes stay only as subdomains and
    // only on https. about pages stay; data, blob and file pages are left.
    const PageCase cases[] = {
        {"https://pellany.ai/app", true},
        {"https://pellany.ai:443/app", true},
        {"https://pellany.ai:8443/app", false},
        {"http://pellany.ai/app", false},
        {"https://eu.pellany.ai/app", true},
        {"https://a.b.c.pellany.ai/", true},
        {"https://notpellany.ai/", false},
        {"https://pellany.ai.example.com/", false},
        {"https://accounts.google.com/signin", true},
        {"https://login.microsoftonline.com/common", true},
        {"https://login.live.com/", true},
        {"https://login.windows.net/", true},
        {"https://appleid.apple.com/auth", true},
        {"https://ACCOUNTS.Google.COM/x", true},
        {"http://accounts.google.com/signin", false},
        {"https://accounts.google.com:8443/", true},
        {"https://mail.google.com/", false},
        {"https://login.microsoftonline.com.example.com/", false},
        {"https://acme.okta.com/", true},
        {"https://a.b.ACME.okta.com/", true},
        {"https://okta.com/", false},
        {"https://evilokta.com/", false},
        {"https://acme.oktapreview.com/", true},
        {"https://acme.onelogin.com/", true},
        {"http://acme.okta.com/", false},
        {"about:blank", true},
        {"about:srcdoc", true},
        {"data:text/html,hi", false},
        {"blob:https://pellany.ai/0b7e2c3e", false},
        {"file:///etc/passwd", false},
    };
    for (const PageCase& c : cases) {
        platform.clear_log();
        const url::Url page = parsed(c.url);
        // A started load on a foreign page is opened in the browser first, and the window then
        // steps back to the origin's href.
        guard_page_load(app, origin, main(), page, PageLoadEvent::Started);
        if (c.stays) {
            EXPECT_THAT(platform.log(), IsEmpty()) << c.url;
        } else {
            EXPECT_THAT(platform.log(), ElementsAre("open url " + page.href(),
                                                    "window main: step back to " + origin.href()))
                << c.url;
        }
        // A finished load is never looked at.
        platform.clear_log();
        guard_page_load(app, origin, main(), page, PageLoadEvent::Finished);
        EXPECT_THAT(platform.log(), IsEmpty()) << c.url;
    }
}

// A committed URL that the parser cannot read is treated as a foreign page, but one that
// is not handed to another program: the navigation handler would not have let it start.
TEST_F(NavigationTest, PageLoadGuardStepsBackFromAPageItCannotRead) {
    guard_page_load(app, parsed("https://pellany.ai"), main(), std::nullopt,
                    PageLoadEvent::Started);
    EXPECT_THAT(platform.log(), ElementsAre("window main: step back to https://pellany.ai/"));
    platform.clear_log();
    guard_page_load(app, parsed("https://pellany.ai"), main(), std::nullopt,
                    PageLoadEvent::Finished);
    EXPECT_THAT(platform.log(), IsEmpty());
}

TEST_F(NavigationTest, PageLoadGuardStepsBackEvenWhenTheBrowserCannotOpen) {
    // Both calls fail: the browser failure becomes a stderr line, the step back is still tried,
    // and its own failure adds no line.
    platform.fail("open url", "no handler");
    platform.fail("window main: step back to");
    guard_page_load(app, parsed("https://pellany.ai"), main(), parsed("https://example.com/"),
                    PageLoadEvent::Started);
    EXPECT_THAT(platform.log(),
                ElementsAre("open url https://example.com/",
                            "stderr: pellany-desktop: could not open the browser: no handler",
                            "window main: step back to https://pellany.ai/"));
}

// These cases set the rule by scheme alone: http, https, about, data and blob navigate on any
// host; mailto is cancelled and handed to the system; file, ftp, javascript and tel are cancelled
// with no effect; a pellany link is cancelled and dispatched, and the one here is ignored.
TEST_F(NavigationTest, NavigationRuleBySchemes) {
    const struct {
        std::string_view url;
        NavigationDecision decision;
        std::vector<std::string> effects;
    } cases[] = {
        {"https://pellany.ai/app", NavigationDecision::Allow, {}},
        {"http://pellany.ai/app", NavigationDecision::Allow, {}},
        {"https://example.com/", NavigationDecision::Allow, {}},
        {"about:blank", NavigationDecision::Allow, {}},
        {"data:text/html,hi", NavigationDecision::Allow, {}},
        {"blob:https://pellany.ai/0b7e2c3e", NavigationDecision::Allow, {}},
        {"mailto:team@pellany.ai?subject=Hi",
         NavigationDecision::Cancel,
         {"open url mailto:team@pellany.ai?subject=Hi"}},
        {"file:///etc/passwd", NavigationDecision::Cancel, {}},
        {"ftp://example.com/file", NavigationDecision::Cancel, {}},
        {"javascript:alert(1)", NavigationDecision::Cancel, {}},
        {"tel:+100", NavigationDecision::Cancel, {}},
        {"pellany:ask",
         NavigationDecision::Cancel,
         {"stderr: pellany-desktop: ignored a link it does not handle"}},
    };
    for (const auto& c : cases) {
        platform.clear_log();
        EXPECT_EQ(allow_navigation(app, parsed(c.url)), c.decision) << c.url;
        EXPECT_THAT(platform.log(), ElementsAreArray(c.effects)) << c.url;
    }
}

TEST_F(NavigationTest, APellanyLinkGoesToTheDispatcherAndTheWindowStays) {
    // An upper-case scheme still marks a pellany link: navigation is cancelled and the doc link
    // dispatched, so main ends on the doc page after exactly one navigate.
    EXPECT_EQ(allow_navigation(app, parsed("PELLANY://doc/D-7")), NavigationDecision::Cancel);
    EXPECT_EQ(main().url, join_path(production_origin(), "/app/doc/D-7").href());
    EXPECT_EQ(platform.log_of("window main: navigate").size(), 1u);
}

// Main and quick both get navigation, page-load and new-window handlers and no title handler; each
// handler is called once here.
TEST_F(NavigationTest, BothApplicationWindowsGetTheThreePolicies) {
    ASSERT_NE(open_quick_window(app), nullptr);
    for (std::string_view label : {"main", "quick"}) {
        testing::FakeWindow& window = *platform.window(label);
        const platform::WindowSpec& spec = window.spec();
        ASSERT_TRUE(spec.on_navigation && spec.on_page_load && spec.on_new_window) << label;
        EXPECT_FALSE(spec.on_title_changed) << label;

        platform.clear_log();
        EXPECT_EQ(spec.on_navigation(parsed("ftp://example.com/")), NavigationDecision::Cancel);
        // The guard's origin is the compiled-in one.
        spec.on_page_load(window, join_path(production_origin(), "/app/x"), PageLoadEvent::Started);
        EXPECT_THAT(platform.log(), IsEmpty()) << label;
        // A foreign page is opened in the browser, and the window named by its own label steps
        // back to the compiled-in origin.
        spec.on_page_load(window, parsed("https://example.com/"), PageLoadEvent::Started);
        EXPECT_THAT(platform.log(), ElementsAre("open url https://example.com/",
                                                "window " + std::string(label) + ": step back to " +
                                                    production_origin().href()));

        platform.clear_log();
        // An unsized request with no position or opener is denied, and its web URL goes to the
        // browser.
        platform::NewWindowRequest request{parsed("https://example.com/"), std::nullopt,
                                           std::nullopt, nullptr};
        EXPECT_TRUE(std::holds_alternative<platform::DenyNewWindow>(spec.on_new_window(request)));
        EXPECT_THAT(platform.log(), ElementsAre("open url https://example.com/"));
    }
}

class NewWindowTest : public NavigationTest {
  protected:
    // A request whose opener only the request holds; `released` tells whether the
    // handler let go of it.
    platform::NewWindowRequest request(std::string_view target,
                                       std::optional<platform::LogicalSize> size,
                                       std::optional<platform::LogicalPosition> position = {}) {
        auto opener = std::make_shared<platform::WebviewOpener>(platform::WebviewOpener{"main"});
        // last_opener is weak and never keeps the opener alive itself, so its expiry means every
        // strong owner has let go.
        last_opener = opener;
        return platform::NewWindowRequest{parsed(target), size, position, std::move(opener)};
    }

    // The label a popup built now would get: "popup-" and the counter's current value, which a
    // build then uses up.
    std::string next_label() const { return "popup-" + std::to_string(POPUP_COUNTER.load()); }

    std::weak_ptr<platform::WebviewOpener> last_opener;
};

// Unsized http and https requests are denied and sent to the browser; about:blank, mailto, and
// sized data, blob and pellany requests are denied with no effect at all, so a sized request only
// becomes a popup when it is a web URL or about:blank.
TEST_F(NewWindowTest, RequestsThatOpenNoWindow) {
    const struct {
        std::string_view url;
        std::optional<platform::LogicalSize> size;
        std::vector<std::string> effects;
    } cases[] = {
        {"https://example.com/a", std::nullopt, {"open url https://example.com/a"}},
        {"http://example.com/a", std::nullopt, {"open url http://example.com/a"}},
        {"about:blank", std::nullopt, {}},
        {"mailto:team@pellany.ai", std::nullopt, {}},
        {"mailto:team@pellany.ai", platform::LogicalSize{500, 400}, {}},
        {"data:text/html,hi", platform::LogicalSize{500, 400}, {}},
        {"blob:https://pellany.ai/0b7e2c3e", platform::LogicalSize{500, 400}, {}},
        {"pellany://doc/D-7", platform::LogicalSize{500, 400}, {}},
    };
    const std::uint64_t before = POPUP_COUNTER.load();
    for (const auto& c : cases) {
        platform.clear_log();
        auto asked = request(c.url, c.size);
        EXPECT_TRUE(std::holds_alternative<platform::DenyNewWindow>(handle_new_window(app, asked)))
            << c.url;
        EXPECT_THAT(platform.log(), ElementsAreArray(c.effects)) << c.url;
        // Every denial releases the opener; none is held past the call.
        EXPECT_TRUE(last_opener.expired()) << c.url;
    }
    EXPECT_EQ(POPUP_COUNTER.load(), before) << "no popup number was taken";
}

TEST_F(NewWindowTest, ASizedRequestOpensNumberedPopups) {
    const std::string first = next_label();
    auto asked = request("https://accounts.google.com/o/oauth2", platform::LogicalSize{500, 640},
                         platform::LogicalPosition{40, 60});
    auto answer = handle_new_window(app, asked);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<platform::Window>>(answer));
    EXPECT_EQ(std::get<std::shared_ptr<platform::Window>>(answer)->label(), first);
    // The opener is moved out of the request into the built window's spec.
    EXPECT_EQ(asked.opener, nullptr);

    const platform::WindowSpec& spec = platform.window(first)->spec();
    EXPECT_EQ(spec.url.href(), "about:blank");
    EXPECT_EQ(spec.title, "Pellany");
    EXPECT_EQ(spec.inner_size, (platform::LogicalSize{500, 640}));
    EXPECT_EQ(spec.position, (platform::LogicalPosition{40, 60}));
    // Built on the opener's engine state, which the built window now holds alone.
    ASSERT_NE(spec.opener, nullptr);
    EXPECT_EQ(spec.opener->name, "main");
    EXPECT_EQ(last_opener.use_count(), 1);
    // No shell global, no policy, no close handler: closing a popup closes it.
    EXPECT_FALSE(spec.initialization_script.has_value());
    EXPECT_FALSE(spec.on_navigation || spec.on_page_load || spec.on_new_window);
    EXPECT_FALSE(platform.window(first)->has_event_handler());

    // The page's title becomes the window's.
    platform.clear_log();
    // The title callback sets the window's title to the page title as given, non-ASCII bytes
    // included.
    spec.on_title_changed(*platform.window(first), "Sign in \xE2\x80\x93 Google");
    EXPECT_THAT(platform.log(),
                ElementsAre("window " + first + ": title Sign in \xE2\x80\x93 Google"));
    // The title update is made to fail; the test only needs the callback to return.
    platform.fail("window " + first + ": title");
    spec.on_title_changed(*platform.window(first), "again");

    // The next one takes the following number; an about:blank popup needs no position.
    const std::string second = next_label();
    EXPECT_NE(second, first);
    auto blank = request("about:blank", platform::LogicalSize{300, 200});
    ASSERT_TRUE(
        std::holds_alternative<std::shared_ptr<platform::Window>>(handle_new_window(app, blank)));
    EXPECT_FALSE(platform.window(second)->spec().position.has_value());
    EXPECT_EQ(platform.window(second)->spec().inner_size, (platform::LogicalSize{300, 200}));
}

// A failed popup build is denied, reported on stderr and releases the opener; the counter has
// still advanced, so the retry gets a new label.
TEST_F(NewWindowTest, AFailedPopupBuildUsesUpItsNumber) {
    const std::string failing = next_label();
    platform.fail("build window " + failing, "no display");
    auto asked = request("https://acme.okta.com/", platform::LogicalSize{500, 600});
    EXPECT_TRUE(std::holds_alternative<platform::DenyNewWindow>(handle_new_window(app, asked)));
    EXPECT_THAT(platform.log(),
                ElementsAre("build window " + failing,
                            "stderr: pellany-desktop: could not open the sign-in window: no "
                            "display"));
    EXPECT_TRUE(last_opener.expired());

    const std::string next = next_label();
    EXPECT_NE(next, failing);
    auto again = request("https://acme.okta.com/", platform::LogicalSize{500, 600});
    ASSERT_TRUE(
        std::holds_alternative<std::shared_ptr<platform::Window>>(handle_new_window(app, again)));
    // The failed label never names a window, while the retry's label does.
    EXPECT_EQ(platform.window(failing), nullptr);
    EXPECT_NE(platform.window(next), nullptr);
}

// Four threads take 1000 numbers each from the shared counter at once; after sorting, no two
// neighbours may be equal, so all 4000 numbers must differ.
TEST(PopupCounter, NeverGivesANumberTwice) {
    std::vector<std::uint64_t> taken(4000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&taken, t] {
            for (int i = 0; i < 1000; ++i) {
                // Each thread fills only its own block, slots t*1000 to t*1000+999, so writes
                // never overlap.
                taken[static_cast<std::size_t>(t * 1000 + i)] = POPUP_COUNTER.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::ranges::sort(taken);
    EXPECT_EQ(std::ranges::adjacent_find(taken), taken.end());
}

// Each listed suffix starts with a dot, so a match needs a label before it: the bare domain, a
// host that only ends in the same letters, a host with more after the suffix, and the empty host
// all fail.
TEST(IdentityProviders, SuffixesMatchSubdomainsOnly) {
    EXPECT_TRUE(has_idp_suffix("acme.okta.com"));
    EXPECT_TRUE(has_idp_suffix("a.b.acme.oktapreview.com"));
    EXPECT_TRUE(has_idp_suffix("acme.onelogin.com"));
    EXPECT_FALSE(has_idp_suffix("okta.com"));
    EXPECT_FALSE(has_idp_suffix("evilokta.com"));
    EXPECT_FALSE(has_idp_suffix("acme.okta.com.example.com"));
    EXPECT_FALSE(has_idp_suffix(""));
    // Checks that dot on every entry, so a suffix added without one fails the test.
    for (std::string_view suffix : IDP_DOMAIN_SUFFIXES) {
        EXPECT_TRUE(suffix.starts_with('.')) << suffix;
    }
}

// Scheme comparison ignores case; only http and https count, so wss, about and pellany do not.
TEST(WebUrls, OnlyHttpAndHttps) {
    EXPECT_TRUE(is_web_url(parsed("https://example.com/")));
    EXPECT_TRUE(is_web_url(parsed("HTTP://example.com/")));
    EXPECT_FALSE(is_web_url(parsed("about:blank")));
    EXPECT_FALSE(is_web_url(parsed("wss://example.com/")));
    EXPECT_FALSE(is_web_url(parsed("pellany://doc/D-7")));
}

}  // namespace
}  // namespace pellany::desktop
