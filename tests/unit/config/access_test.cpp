/*
 * Exercises the command access rules compiled into the application and the two ways of checking a
 * request against them. The first tests take the ResolvedAccess from the compiled context and show
 * its shape: six commands, each with a local grant followed by a remote grant for the production
 * origin. Next, check_access is run over tables of pages, window labels and commands, and over
 * hand-built rules for glob matching and denied grants. The last tests compare AccessCheck, which
 * keeps past decisions, with the uncached check_access: on repeat requests, under a bound on what
 * is kept, across copies and from several threads.
 */
#include "config/access.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/context.h"
#include "url/url.h"

namespace pellany::config {
namespace {

// Listed in ascending order, the order in which allowed_commands yields its keys, because the
// first test walks this list and that map's iterator in step.
const std::vector<std::string> kCommands = {
    "begin_browser_sign_in", "capture_call_audio", "notify", "set_badge",
    "take_handoff",          "toggle_quick_ask"};

// Built once and shared by every test through a function-local static; if the context cannot be
// built, the test records a failure and aborts, since no rule can be checked without it.
const ResolvedAccess& access() {
    static const ResolvedAccess rules = [] {
        auto context = build_compiled_context();
        if (!context) {
            ADD_FAILURE() << context.error().message;
            std::abort();
        }
        return context->access.rules();
    }();
    return rules;
}

// Every URL in these tables is meant to parse, so a parse failure is reported with its reason and
// the process aborts instead of continuing with no URL.
url::Url parsed(const std::string& text) {
    auto url = url::parse(text);
    if (!url) {
        ADD_FAILURE() << text << ": " << url.error().reason;
        std::abort();
    }
    return *url;
}

// The production host with the port the origin names, if any, so that the table also
// holds for a test build that points at another origin.
std::string origin_host() {
    return parsed(std::string(kProductionOrigin)).api_host();
}

// The compiled rules hold only allowed grants: no denials, command scopes or global scopes.
TEST(ResolvedAccess, GrantsEachCommandLocallyThenRemotely) {
    const ResolvedAccess& rules = access();
    EXPECT_TRUE(rules.denied_commands.empty());
    EXPECT_TRUE(rules.command_scopes.empty());
    EXPECT_TRUE(rules.global_scopes.empty());
    ASSERT_EQ(rules.allowed_commands.size(), kCommands.size());
    auto it = rules.allowed_commands.begin();
    // Holds the address of the previous command's compiled pattern, so that each command can be
    // shown to have its own rather than one shared pattern.
    const void* previous_pattern = nullptr;
    for (const std::string& command : kCommands) {
        EXPECT_EQ(it->first, command);
        // capture_call_audio is granted only in "main"; every other command is granted in "main"
        // and "quick".
        const std::vector<std::string> windows = command == "capture_call_audio"
                                                     ? std::vector<std::string>{"main"}
                                                     : std::vector<std::string>{"main", "quick"};
        const auto& grants = it->second;
        ASSERT_EQ(grants.size(), 2U) << command;
        EXPECT_TRUE(std::holds_alternative<LocalOrigin>(grants[0].pages)) << command;
        const auto* remote = std::get_if<RemotePattern>(&grants[1].pages);
        ASSERT_NE(remote, nullptr) << command;
        EXPECT_EQ(remote->source(), std::string(kProductionOrigin) + "/*");
        // Each remote grant owns its own compilation.
        EXPECT_NE(&remote->pattern(), previous_pattern);
        previous_pattern = &remote->pattern();
        for (const CommandGrant& grant : grants) {
            EXPECT_EQ(grant.windows, windows) << command;
            EXPECT_TRUE(grant.webviews.empty()) << command;
            EXPECT_FALSE(grant.scope.has_value()) << command;
        }
        ++it;
    }
    if (kProductionOrigin == "https://pellany.ai") {
        EXPECT_EQ(std::get<RemotePattern>(rules.allowed_commands.begin()->second[1].pages)
                      .source()
                      .size(),
                  20U);
    }
}

// Scheme, path and wildcard parts are fixed; only hostname and port come from the origin.
TEST(CompileRemotePattern, YieldsTheOriginsComponents) {
    const auto remote = compile_remote_pattern();
    ASSERT_TRUE(remote.has_value()) << remote.error().reason;
    const url::UrlPattern& pattern = remote->pattern();
    const url::Url origin = parsed(std::string(kProductionOrigin));
    EXPECT_EQ(pattern.protocol(), "https");
    EXPECT_EQ(pattern.username(), "*");
    EXPECT_EQ(pattern.password(), "*");
    EXPECT_EQ(pattern.hostname(), origin.api_hostname());
    EXPECT_EQ(pattern.port(), origin.api_port());
    EXPECT_EQ(pattern.pathname(), "/*");
    EXPECT_EQ(pattern.search(), "*");
    EXPECT_EQ(pattern.hash(), "*");
    // A copy shares the compiled pattern.
    const RemotePattern copy = *remote;
    EXPECT_EQ(&copy.pattern(), &remote->pattern());
}

// One row of the page table: a display label, an optional URL and whether every grant for that
// page kind should apply to it.
struct Page {
    std::string label;
    std::optional<std::string> url;  // nothing: the local page
    bool trusted;                    // the production web origin or the local page
};

// Only https pages on exactly the origin's host and port are trusted; user info does not change
// that. A subdomain, plain http, another port, a host with the origin's host as a prefix, another
// site or a file URL are not trusted.
std::vector<Page> pages() {
    const std::string host = origin_host();
    const std::string origin(kProductionOrigin);
    std::vector<Page> list = {
        {"local page", std::nullopt, true},
        {"root", origin + "/", true},
        {"app", origin + "/app", true},
        {"ask with query", origin + "/app/ask?draft=hello%20there&thread=7", true},
        {"fragment", origin + "/app/doc/42#section-2", true},
        {"user info", "https://user:secret@" + host + "/app", true},
        {"subdomain", "https://app." + host + "/app", false},
        {"plain http", "http://" + host + "/app", false},
        {"port 8443", "https://" + host + ":8443/app", false},
        {"identity provider", "https://accounts.google.com/o/oauth2/v2/auth?client_id=x", false},
        {"lookalike", "https://" + host + ".evil.example/app", false},
        {"file", "file:///app", false},
    };
    // The ":443" row is added only when the origin has no port of its own, because 443 is the
    // https default and then names the same origin.
    if (host.find(':') == std::string::npos) {
        list.push_back({"explicit 443", "https://" + host + ":443/app", true});
    }
    return list;
}

// Restates the table the first test checks: every command in "main", and all but
// capture_call_audio in "quick".
bool command_allowed_in(const std::string& command, const std::string& window) {
    return window == "main" || (window == "quick" && command != "capture_call_audio");
}

TEST(CheckAccess, AdmitsTheSixCommandsOnlyFromTheOriginInTheirWindows) {
    const ResolvedAccess& rules = access();
    // Labels that differ from a granted one in case, by a space or by a suffix, an empty label and
    // "*" are all refused; "*" as a label is plain text, not a pattern.
    const std::vector<std::string> windows = {"main",  "quick", "popup-0", "popup-12",
                                              "Main",  "QUICK", "main ",   " main",
                                              "mains", "",      "*"};
    for (const Page& page : pages()) {
        const std::optional<url::Url> url =
            page.url ? std::optional(parsed(*page.url)) : std::nullopt;
        const RequestingPage requesting =
            url ? RequestingPage(RemotePage{*url}) : RequestingPage(LocalPage{});
        for (const std::string& command : kCommands) {
            for (const std::string& window : windows) {
                // The same label is passed as both window and webview, so a refusal cannot come
                // from a webview grant admitting what the window grant did not.
                const auto result = check_access(rules, {command, window, window, requesting});
                const std::string what = page.label + " / " + command + " / '" + window + "'";
                // Every refusal carries the same message, naming the command whatever the reason.
                if (!(page.trusted && command_allowed_in(command, window))) {
                    ASSERT_FALSE(result.has_value()) << what;
                    EXPECT_EQ(result.error().message, "Command " + command + " not allowed by ACL");
                    continue;
                }
                ASSERT_TRUE(result.has_value()) << what << ": " << result.error().message;
                // Exactly the grant for the kind of page: the local grant first, then remote.
                const auto& grants = rules.allowed_commands.at(command);
                // The decision lists the one admitting grant: index 0 for the local page and index
                // 1 for a remote one.
                EXPECT_EQ(*result, (AdmittingGrants{&grants[url ? 1 : 0]})) << what;
            }
        }
    }
}

// Near-misses are refused too: plugin-style names, a changed case, a trailing space, a hyphen, the
// empty name, and "notify" followed by a NUL, which is 7 bytes long and so not equal to "notify".
TEST(CheckAccess, RefusesEveryOtherCommand) {
    const url::Url app = parsed(std::string(kProductionOrigin) + "/app");
    for (const std::string& command : std::vector<std::string>{
             "plugin:opener|open_url", "plugin:window|close", "open_url", "Notify", "notify ",
             "set-badge", "", std::string("notify\0", 7)}) {
        for (const RequestingPage& page :
             {RequestingPage(LocalPage{}), RequestingPage(RemotePage{app})}) {
            const auto result = check_access(access(), {command, "main", "main", page});
            ASSERT_FALSE(result.has_value()) << command;
            EXPECT_EQ(result.error().message, "Command " + command + " not allowed by ACL");
        }
    }
}

// Labels are shell-style globs over the whole label: "*" and "?" and brackets, no case
// folding; either a webview pattern or a window pattern may admit.
TEST(CheckAccess, MatchesLabelsAsWholeGlobs) {
    // One local grant with three window globs and one webview glob; either list admitting is
    // enough.
    ResolvedAccess rules;
    rules.allowed_commands["cmd"].push_back(CommandGrant{.pages = LocalOrigin{},
                                                         .windows = {"popup-*", "a?c", "[xy]z"},
                                                         .webviews = {"web-*"},
                                                         .scope = std::nullopt});
    struct Case {
        std::string window;
        std::string webview;
        bool admitted;
    };
    // A label holding a NUL byte matches no pattern, even "popup-*"; the "x\0popup-1" row is
    // admitted only by its webview "web-1".
    const Case cases[] = {
        {"popup-0", "", true},
        {"popup-", "", true},
        {"popup-1/2", "", true},  // no path semantics: "*" crosses slashes
        {"Popup-1", "", false},
        {"xpopup-1", "", false},
        {"abc", "", true},
        {"ac", "", false},
        {"abbc", "", false},
        {"yz", "", true},
        {"zz", "", false},
        {"other", "web-main", true},
        {"other", "Web-main", false},
        {std::string("popup-1\0", 8), "", false},
        {std::string("abc\0", 4), "", false},
        {std::string("x\0popup-1", 9), "web-1", true},
        {"other", std::string("web-1\0", 6), false},
    };
    for (const Case& c : cases) {
        const auto result = check_access(rules, {"cmd", c.window, c.webview, LocalPage{}});
        EXPECT_EQ(result.has_value(), c.admitted) << c.window << " / " << c.webview;
    }
}

// A denied grant that fits the page refuses before any allowed grant is looked at; one
// that does not fit leaves the request to the allowed grants.
TEST(CheckAccess, DeniedGrantsRefuseTheirPagesOnly) {
    // The denied grant lists window "other" while the request comes from "main", yet the local
    // page is still refused, so what the denial matched was the page kind; the remote page, which
    // the denial does not cover, is admitted by its allowed grant.
    const auto remote = compile_remote_pattern();
    ASSERT_TRUE(remote.has_value());
    ResolvedAccess rules;
    rules.allowed_commands["cmd"] = {
        CommandGrant{.pages = LocalOrigin{}, .windows = {"main"}, .webviews = {}, .scope = {}},
        CommandGrant{.pages = *remote, .windows = {"main"}, .webviews = {}, .scope = {}}};
    rules.denied_commands["cmd"] = {
        CommandGrant{.pages = LocalOrigin{}, .windows = {"other"}, .webviews = {}, .scope = {}}};
    const url::Url app = parsed(std::string(kProductionOrigin) + "/app");
    const auto local = check_access(rules, {"cmd", "main", "", LocalPage{}});
    ASSERT_FALSE(local.has_value());
    EXPECT_EQ(local.error().message, "Command cmd not allowed by ACL");
    EXPECT_TRUE(check_access(rules, {"cmd", "main", "", RemotePage{app}}).has_value());
}

// Rules with every kind of grant: remote and local, window and webview globs, and a
// denied grant, beside the application's own.
ResolvedAccess mixed_rules() {
    // Starts from the application's own rules, so the six real commands are checked beside the
    // added "cmd" and the denial of "notify" for local pages.
    ResolvedAccess rules = access();
    const auto remote = compile_remote_pattern();
    if (!remote) {
        ADD_FAILURE() << remote.error().reason;
        std::abort();
    }
    rules.allowed_commands["cmd"] = {
        CommandGrant{
            .pages = LocalOrigin{}, .windows = {"popup-*"}, .webviews = {"web-?"}, .scope = {}},
        CommandGrant{.pages = *remote, .windows = {"main"}, .webviews = {}, .scope = {}}};
    rules.denied_commands["notify"] = {
        CommandGrant{.pages = LocalOrigin{}, .windows = {"quick"}, .webviews = {}, .scope = {}}};
    return rules;
}

// Asks `check` for the request and compares its decision with the uncached check's.
void expect_same_decision(const AccessCheck& check, const AccessRequest& request,
                          const std::string& what) {
    // Only the outcome and the error text are compared; when both admit, which grants admitted is
    // not compared.
    const auto cached = check.check(request);
    const auto uncached = check_access(check.rules(), request);
    ASSERT_EQ(cached.has_value(), uncached.has_value()) << what;
    if (!cached) {
        EXPECT_EQ(cached.error().message, uncached.error().message) << what;
    }
}

TEST(AccessCheck, DecidesAsTheUncheckedRulesDoAskedOnceOrAgain) {
    const AccessCheck check(mixed_rules());
    std::vector<std::string> commands = kCommands;
    // Adds the test command, an unknown name, the empty name and "notify" with a NUL byte.
    commands.insert(commands.end(), {"cmd", "unknown", "", std::string("notify\0", 7)});
    const std::vector<std::string> labels = {
        "main", "quick", "popup-3", "web-1", "Main", "", "*", std::string("main\0", 5), "web-12"};
    std::vector<url::Url> urls;
    for (const Page& page : pages()) {
        if (page.url) {
            urls.push_back(parsed(*page.url));
        }
    }
    // Twice over: the second round finds every decision of the first one kept (the
    // table is smaller than what is kept), and must give the same.
    for (int round = 0; round < 2; ++round) {
        for (const std::string& command : commands) {
            for (const std::string& window : labels) {
                // The webview is empty, a label that "web-?" matches, or the window label itself.
                for (const std::string& webview : {std::string(), std::string("web-1"), window}) {
                    const std::string what = command + " / '" + window + "' / '" + webview + "'";
                    expect_same_decision(check, {command, window, webview, LocalPage{}},
                                         what + " / local");
                    for (const url::Url& url : urls) {
                        expect_same_decision(check, {command, window, webview, RemotePage{url}},
                                             what + " / " + url.href());
                    }
                }
            }
        }
    }
    EXPECT_LE(check.decisions_kept(), AccessCheck::kDecisionsKept);
}

// A page can ask from ever new URLs; what is kept stays bounded, a request too long to be
// kept is still decided, and decisions asked again after others pushed them out (or moved
// them back in) stay right.
TEST(AccessCheck, KeepsABoundedNumberOfDecisions) {
    // Three thousand distinct thread URLs, more than can be kept, force older decisions out; every
    // seventh round asks again for three fixed requests, which may by then have been pushed out or
    // kept.
    const AccessCheck check(mixed_rules());
    const std::string origin(kProductionOrigin);
    const url::Url app = parsed(origin + "/app");
    const url::Url foreign = parsed("https://example.com/app");
    for (int i = 0; i < 3000; ++i) {
        const url::Url url = parsed(origin + "/app/thread/" + std::to_string(i));
        expect_same_decision(check, {"notify", "main", "main", RemotePage{url}},
                             "thread " + std::to_string(i));
        ASSERT_LE(check.decisions_kept(), AccessCheck::kDecisionsKept) << i;
        if (i % 7 == 0) {
            expect_same_decision(check, {"notify", "main", "main", RemotePage{app}}, "app");
            expect_same_decision(check, {"notify", "main", "main", RemotePage{foreign}}, "foreign");
            expect_same_decision(check, {"capture_call_audio", "quick", "quick", RemotePage{app}},
                                 "quick");
        }
    }
    // After that many distinct requests, the kept count has filled past half the bound.
    EXPECT_GT(check.decisions_kept(), AccessCheck::kDecisionsKept / 2);

    const std::size_t before = check.decisions_kept();
    // The path alone has the longest length that can be kept, so with scheme and host added each
    // request is longer; each is asked twice, trusted and foreign, and neither is kept.
    const std::string long_path(AccessCheck::kLongestKeptRequest, 'a');
    for (const std::string& host : {origin, std::string("https://example.com")}) {
        const url::Url url = parsed(host + "/" + long_path);
        for (int ask = 0; ask < 2; ++ask) {
            expect_same_decision(check, {"notify", "main", "main", RemotePage{url}}, "long");
        }
    }
    const std::string long_label(AccessCheck::kLongestKeptRequest, 'm');
    expect_same_decision(check, {"notify", long_label, long_label, RemotePage{app}}, "long label");
    // Neither the long URLs nor the long labels added a kept decision.
    EXPECT_EQ(check.decisions_kept(), before);
}

TEST(AccessCheck, CopiesCheckTheSameRulesWithDecisionsOfTheirOwn) {
    AccessCheck check(mixed_rules());
    const url::Url app = parsed(std::string(kProductionOrigin) + "/app");
    ASSERT_TRUE(check.check({"notify", "main", "main", RemotePage{app}}).has_value());
    ASSERT_EQ(check.decisions_kept(), 1U);

    // The copy compares equal, since it holds the same rules, but it starts with no kept decisions
    // and must decide afresh.
    const AccessCheck copy = check;
    EXPECT_EQ(copy, check);
    EXPECT_EQ(copy.decisions_kept(), 0U);
    EXPECT_TRUE(copy.check({"notify", "main", "main", RemotePage{app}}).has_value());

    // Other rules assigned: the old decisions go with the old rules.
    ResolvedAccess none;
    // Assigning an AccessCheck over empty rules drops the decisions kept under the old rules; a
    // request admitted before is now refused.
    check = AccessCheck(none);
    EXPECT_NE(check, copy);
    EXPECT_EQ(check.decisions_kept(), 0U);
    const auto refused = check.check({"notify", "main", "main", RemotePage{app}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Command notify not allowed by ACL");
}

// Pages of several windows may be checked from several threads: each gets the decision
// its own request deserves while the others fill and turn over what is kept.
TEST(AccessCheck, ThreadsAskingAtOnceGetTheirOwnDecisions) {
    // Four threads: even-numbered ones ask from the origin and must be admitted, odd ones ask from
    // another site and must be refused. With i % 300, each thread's URLs repeat, so they both hit
    // and push out kept decisions while the others do the same.
    const AccessCheck check(mixed_rules());
    const std::string origin(kProductionOrigin);
    std::vector<std::thread> threads;
    // Each thread counts its own wrong answers in its own slot, so the counts need no lock.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const bool trusted = t % 2 == 0;
            const std::string base = trusted ? origin : std::string("https://example.com");
            for (int i = 0; i < 2000; ++i) {
                const url::Url url =
                    *url::parse(base + "/app/" + std::to_string(t) + "/" + std::to_string(i % 300));
                if (check.check({"notify", "main", "main", RemotePage{url}}).has_value() !=
                    trusted) {
                    ++wrong[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    EXPECT_LE(check.decisions_kept(), AccessCheck::kDecisionsKept);
}

}  // namespace
}  // namespace pellany::config
