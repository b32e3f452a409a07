#include "url/pattern/url_pattern.h"

#include <gtest/gtest.h>

#include <string>

#include "url/url.h"

namespace pellany::url {
namespace {

constexpr std::string_view kRemoteSource = "https://pellany.ai/*";

MatchInput input(std::optional<std::string> text, std::optional<UrlPatternInit> init = {},
                 std::optional<std::string> base_url = {}) {
    MatchInput in;
    in.text = std::move(text);
    in.init = std::move(init);
    in.base_url = std::move(base_url);
    return in;
}

// The application's one remote pattern compiles to these components and admits exactly
// its origin over https, on the default port, with any path, query and fragment.
TEST(RemotePattern, CompilesToTheOriginWithEveryPath) {
    const auto pattern = UrlPattern::create(kRemoteSource);
    ASSERT_TRUE(pattern) << pattern.error().reason;
    EXPECT_EQ(pattern->protocol(), "https");
    EXPECT_EQ(pattern->username(), "*");
    EXPECT_EQ(pattern->password(), "*");
    EXPECT_EQ(pattern->hostname(), "pellany.ai");
    EXPECT_EQ(pattern->port(), "");
    EXPECT_EQ(pattern->pathname(), "/*");
    EXPECT_EQ(pattern->search(), "*");
    EXPECT_EQ(pattern->hash(), "*");
    EXPECT_FALSE(pattern->has_regexp_groups());
}

TEST(RemotePattern, AdmitsTheOriginOnly) {
    struct Case {
        std::string url;
        bool admitted;
    };
    const Case cases[] = {
        {"https://pellany.ai", true},
        {"https://pellany.ai/", true},
        {"https://pellany.ai/app/ask?draft=x", true},
        {"https://pellany.ai/app/doc/1#section", true},
        {"https://pellany.ai/?", true},
        {"https://pellany.ai:443/app", true},
        {"https://PELLANY.ai/app", true},
        {"https://user:secret@pellany.ai/", true},
        {"https://pellany.ai:8443/app", false},
        {"https://pellany.ai:80/", false},
        {"http://pellany.ai/app", false},
        {"wss://pellany.ai/", false},
        {"https://sub.pellany.ai/app", false},
        {"https://www.pellany.ai/", false},
        {"https://pellany.ai.evil.example/", false},
        {"https://evilpellany.ai/", false},
        {"https://other.example/app", false},
        {"pellany://pellany.ai/app", false},
        {"not a url", false},
        {"", false},
    };
    const auto pattern = UrlPattern::create(kRemoteSource);
    ASSERT_TRUE(pattern);
    for (const auto& c : cases) {
        EXPECT_EQ(pattern->test(c.url), c.admitted) << c.url;
        if (const auto parsed = parse(c.url)) {
            EXPECT_EQ(pattern->test(*parsed), c.admitted) << c.url << " (parsed)";
        }
    }
}

TEST(RemotePattern, ConstructorStringNamesOnlyWhatIsWritten) {
    const auto init = parse_constructor_string(kRemoteSource);
    ASSERT_TRUE(init) << init.error().reason;
    UrlPatternInit expected;
    expected.protocol = "https";
    expected.hostname = "pellany.ai";
    expected.port = "";
    expected.pathname = "/*";
    EXPECT_EQ(*init, expected);
}

TEST(UrlPattern, CopiesMatchAsTheOriginalDoes) {
    auto original = UrlPattern::create("https://pellany.ai/app/:page");
    ASSERT_TRUE(original);
    const UrlPattern copy = *original;
    original = UrlPattern::create("https://other.example/*");
    ASSERT_TRUE(original);
    const auto result = copy.exec(input("https://pellany.ai/app/ask"));
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->pathname.groups.at("page"), "ask");
    EXPECT_FALSE(copy.test("https://other.example/app/ask"));
}

TEST(UrlPattern, IgnoreCaseAppliesToPathSearchAndHash) {
    const auto pattern = UrlPattern::create("https://pellany.ai/App?Q#H", std::nullopt,
                                            UrlPatternOptions{.ignore_case = true});
    ASSERT_TRUE(pattern);
    EXPECT_TRUE(pattern->test("https://pellany.ai/app?q#h"));
    const auto strict = UrlPattern::create("https://pellany.ai/App?Q#H");
    ASSERT_TRUE(strict);
    EXPECT_FALSE(strict->test("https://pellany.ai/app?q#h"));
    EXPECT_TRUE(strict->test("https://pellany.ai/App?Q#H"));
}

TEST(UrlPattern, MatchInputForms) {
    const auto pattern = UrlPattern::create("https://pellany.ai/*");
    ASSERT_TRUE(pattern);
    // A base URL goes only with a URL text.
    EXPECT_FALSE(pattern->exec(input({}, UrlPatternInit{}, "https://a.b")));
    EXPECT_FALSE(pattern->exec(input({}, {}, "https://a.b")));
    EXPECT_FALSE(pattern->exec(input("https://a.b", UrlPatternInit{})));
    // Texts that do not parse are no match, not errors.
    const auto bad_base = pattern->exec(input("/x", {}, "not a url"));
    ASSERT_TRUE(bad_base);
    EXPECT_FALSE(*bad_base);
    const auto relative = pattern->exec(input("/x", {}, "https://pellany.ai"));
    ASSERT_TRUE(relative);
    EXPECT_TRUE(*relative);
    UrlPatternInit bad_port;
    bad_port.port = "99999";
    const auto invalid_init = pattern->exec(input({}, bad_port));
    ASSERT_TRUE(invalid_init);
    EXPECT_FALSE(*invalid_init);
}

// Ill-formed UTF-8 reads the same in a pattern as in the URL it names: one U+FFFD for
// each maximal ill-formed subsequence, so a truncated sequence is one character, not two.
TEST(UrlPattern, IllFormedUtf8ReadsAsTheUrlParserReadsIt) {
    for (const std::string text : {"/\xE2\x82x", "/\xF0\x9F\x98x", "/\xFFx", "/\xED\xA0\x80x"}) {
        UrlPatternInit init;
        init.pathname = text;
        const auto pattern = UrlPattern::create(init);
        ASSERT_TRUE(pattern) << pattern.error().reason;
        const auto url = parse("https://h.example" + text);
        ASSERT_TRUE(url);
        EXPECT_EQ(pattern->pathname(), url->path());
        EXPECT_TRUE(pattern->test(*url)) << url->href();
    }
}

// Hostile pattern texts compile or fail cleanly.
TEST(UrlPattern, MalformedPatternsAreErrors) {
    const std::string cases[] = {
        "",
        "(",
        "https://a/(",
        "https://a/(?x)",
        "https://a/\\",
        "https://a/:",
        "https://a/{",
        "https://a/{{}}",
        "https://[",
        "https://a/(\\d+",
        "https://a/([)",
        "https://a/(a(b))",
        "https://a/:x/:x",
        "\xff\xfe://a/",
        "https://a/" + std::string(300, '(') + std::string(300, ')'),
        "https://a/(" + std::string(300, '(') + "?:" + std::string(301, ')'),
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(UrlPattern::create(text)) << text;
    }
}

// A pattern whose expression backtracks without end runs into the engine's limit, and
// the limit counts as no match.
TEST(UrlPattern, RunawayBacktrackingIsNoMatch) {
    UrlPatternInit init;
    init.pathname = "/((?:a+)+)b";
    const auto pattern = UrlPattern::create(init);
    ASSERT_TRUE(pattern) << pattern.error().reason;
    EXPECT_TRUE(pattern->test("https://x.example/aaab"));
    EXPECT_FALSE(pattern->test("https://x.example/" + std::string(40, 'a') + "!"));
}

}  // namespace
}  // namespace pellany::url
