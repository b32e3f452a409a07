// The URL library as the application uses it: link URLs of the pellany scheme, web URLs
// of the production origin, query pairs, and the state overrides of the URL setters.
#include "url/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pellany::url {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Records a non-fatal failure when the input does not parse, then returns a Url built from an
// empty UrlRecord so the test keeps running and later checks fail on values instead of
// dereferencing an empty optional.
Url must_parse(std::string_view input) {
    auto url = parse(input);
    EXPECT_TRUE(url.has_value()) << "does not parse: " << input;
    return url ? *url : Url(UrlRecord{});
}

// The scheme is lower-cased, but the host of this non-special scheme keeps its case ("ASK" stays
// "ASK"). path_segments drops empty segments ("//abc/" gives just "abc") and leaves escapes such
// as "%41" undecoded, while href keeps the text as written.
TEST(Url, PellanyLinks) {
    struct Case {
        std::string_view input;
        std::optional<std::string> host;
        std::vector<std::string> segments;
        std::string href;
    };
    const std::vector<Case> cases = {
        {"pellany://ask", "ask", {}, "pellany://ask"},
        {"pellany://ASK", "ASK", {}, "pellany://ASK"},
        {"PELLANY://ask", "ask", {}, "pellany://ask"},
        {"pellany:ask", std::nullopt, {}, "pellany:ask"},
        {"pellany://ask/", "ask", {}, "pellany://ask/"},
        {"pellany://ask//", "ask", {}, "pellany://ask//"},
        {"pellany://thread//abc/", "thread", {"abc"}, "pellany://thread//abc/"},
        {"pellany://thread/t_42", "thread", {"t_42"}, "pellany://thread/t_42"},
        {"pellany://thread/a/b", "thread", {"a", "b"}, "pellany://thread/a/b"},
        {"pellany://doc/%41b", "doc", {"%41b"}, "pellany://doc/%41b"},
        {"pellany://ask?q=x", "ask", {}, "pellany://ask?q=x"},
    };
    // Every expectation streams the input so a failure names its case.
    for (const Case& c : cases) {
        const Url url = must_parse(c.input);
        EXPECT_EQ(url.scheme(), "pellany") << c.input;
        EXPECT_EQ(url.host(), c.host) << c.input;
        EXPECT_EQ(url.path_segments(), c.segments) << c.input;
        EXPECT_EQ(url.href(), c.href) << c.input;
    }
    // "pellany:ask" has no host, so everything after the colon is an opaque path: path() returns
    // it whole and path_segments stays empty.
    EXPECT_EQ(must_parse("pellany:ask").path(), "ask");
    EXPECT_TRUE(must_parse("pellany:ask").path_segments().empty());
}

// port() is empty when the written port equals the scheme's default: 443 for https, and 80 for
// http even when written "0080". wss keeps 80 because that is not its default. port_or_default
// falls back to the default, and a non-special scheme without a port has none.
TEST(Url, PortOrDefault) {
    struct Case {
        std::string_view input;
        std::optional<std::uint16_t> port;
        std::optional<std::uint16_t> port_or_default;
    };
    const std::vector<Case> cases = {
        {"https://h", std::nullopt, 443},
        {"https://h:443", std::nullopt, 443},
        {"https://h:8443", 8443, 8443},
        {"http://h", std::nullopt, 80},
        {"http://h:0080/", std::nullopt, 80},
        {"wss://h:80", 80, 80},
        {"pellany://ask", std::nullopt, std::nullopt},
        {"sc://h:7", 7, 7},
    };
    for (const Case& c : cases) {
        const Url url = must_parse(c.input);
        EXPECT_EQ(url.port(), c.port) << c.input;
        EXPECT_EQ(url.port_or_default(), c.port_or_default) << c.input;
    }
}

// Hosts of special schemes are lower-cased and non-ASCII labels become "xn--" labels. IPv4 written
// in hex or with fewer parts is expanded: in "0x7f.1" the last part fills the remaining three
// bytes, giving 127.0.0.1. IPv6 is printed in its shortest compressed form.
TEST(Url, HostsOfWebUrlsAreLowerCasedAndAscii) {
    EXPECT_EQ(must_parse("https://ACCOUNTS.Example.COM/x").host(), "accounts.example.com");
    EXPECT_EQ(must_parse("https://b\xC3\xBC"
                         "cher.de/")
                  .host(),
              "xn--bcher-kva.de");
    EXPECT_EQ(must_parse("http://0x7f.1/").host(), "127.0.0.1");
    EXPECT_EQ(must_parse("http://[0:0::1]/").host(), "[::1]");
}

// join resolves a reference against the origin. An absolute path replaces the path and its dot
// segments are removed. A scheme-relative reference keeps only the scheme, and a query-only
// reference keeps the origin's empty path, which serializes as "/".
TEST(Url, JoinsOntoTheOrigin) {
    const Url origin = must_parse("https://pellany.ai");
    struct Case {
        std::string_view reference;
        std::string_view href;
    };
    const std::vector<Case> cases = {
        {"/app/ask", "https://pellany.ai/app/ask"},
        {"/app/doc/D-7", "https://pellany.ai/app/doc/D-7"},
        {"/desktop/../app", "https://pellany.ai/app"},
        {"//other.example/x", "https://other.example/x"},
        {"?q=1", "https://pellany.ai/?q=1"},
    };
    for (const Case& c : cases) {
        const auto joined = join(origin, c.reference);
        ASSERT_TRUE(joined.has_value()) << c.reference;
        EXPECT_EQ(joined->href(), c.href) << c.reference;
    }
    EXPECT_EQ(origin.origin(), "https://pellany.ai");
    // A relative reference on its own has no base to resolve against, so parse fails.
    EXPECT_FALSE(parse("/app/ask").has_value());
}

// query_value returns the value of the first pair whose decoded name matches, form-decoded so that
// '+' becomes a space. A name without '=' gives an empty value, and a missing name or an absent
// query gives nullopt.
TEST(Url, QueryValueTakesTheFirstPairDecoded) {
    const Url url =
        must_parse("pellany://ask?x=1&q=Hello+world%21&q=second&flag&caf%C3%A9=%E2%82%AC");
    EXPECT_EQ(url.query_value("q"), "Hello world!");
    EXPECT_EQ(url.query_value("flag"), "");
    EXPECT_EQ(url.query_value("caf\xC3\xA9"), "\xE2\x82\xAC");
    EXPECT_EQ(url.query_value("missing"), std::nullopt);
    EXPECT_EQ(must_parse("pellany://ask").query_value("q"), std::nullopt);
}

// An empty list leaves the query absent, so no "?" is added. Values are form-encoded (spaces
// become '+'), later calls append after '&', and the query is inserted before any fragment.
TEST(Url, AppendQueryPairs) {
    Url url = must_parse("https://pellany.ai/app/ask");
    url.append_query_pairs({});
    EXPECT_EQ(url.href(), "https://pellany.ai/app/ask");
    EXPECT_EQ(url.query(), std::nullopt);

    url.append_query_pairs({{"draft", "  hi "}});
    EXPECT_EQ(url.href(), "https://pellany.ai/app/ask?draft=++hi+");
    url.append_query_pairs({{"thread", "t_42"}});
    EXPECT_EQ(url.href(), "https://pellany.ai/app/ask?draft=++hi+&thread=t_42");
    EXPECT_EQ(url.query_value("draft"), "  hi ");

    Url with_fragment = must_parse("https://h/p#top");
    with_fragment.append_query_pairs({{"a", "b"}});
    EXPECT_EQ(with_fragment.href(), "https://h/p?a=b#top");
}

// Only ASCII letters and digits and "*-._" pass through unchanged, and a space becomes '+'. Every
// other byte, including each byte of multi-byte UTF-8, becomes an upper-case percent escape. Empty
// names and values are kept, and an empty list gives "".
TEST(FormUrlencoded, Serializes) {
    EXPECT_EQ(serialize_form_urlencoded({{"draft", "  hi "}}), "draft=++hi+");
    EXPECT_EQ(serialize_form_urlencoded({{"k", "*-._azAZ09"}}), "k=*-._azAZ09");
    EXPECT_EQ(serialize_form_urlencoded({{"k", "!'()~&=+%/?#"}}),
              "k=%21%27%28%29%7E%26%3D%2B%25%2F%3F%23");
    EXPECT_EQ(serialize_form_urlencoded({{"caf\xC3\xA9", "\xF0\x9F\x98\x80"}}),
              "caf%C3%A9=%F0%9F%98%80");
    EXPECT_EQ(serialize_form_urlencoded({{"a", ""}, {"", "b"}}), "a=&=b");
    EXPECT_EQ(serialize_form_urlencoded({}), "");
}

// Splits on '&' and skips empty pieces, then splits each piece at its first '=' only ("d=e=f").
// '+' becomes a space before escapes are decoded, so "%2B" stays a literal '+', and the malformed
// "%zz" and "%4" are kept as written.
TEST(FormUrlencoded, Parses) {
    EXPECT_EQ(parse_form_urlencoded("a=1&&b&=c&d=e=f&+x+=%2B%zz%4"),
              (Pairs{{"a", "1"}, {"b", ""}, {"", "c"}, {"d", "e=f"}, {" x ", "+%zz%4"}}));
    EXPECT_EQ(parse_form_urlencoded(""), Pairs{});
    // Invalid UTF-8, raw or escaped, becomes U+FFFD: one per maximal ill-formed part.
    EXPECT_EQ(parse_form_urlencoded("k=%FF%C3&v=\xE2\x82"),
              (Pairs{{"k", "\xEF\xBF\xBD\xEF\xBF\xBD"}, {"v", "\xEF\xBF\xBD"}}));
    // Three escaped bytes give three replacements here, so each of these bytes is its own maximal
    // ill-formed part rather than the run getting one replacement.
    EXPECT_EQ(parse_form_urlencoded("k=%ED%A0%80"),
              (Pairs{{"k", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}));
}

// Serializing and then parsing must return the same pairs, including empty names and values,
// literal '+', '&', '=' and '%', tab and newline, and multi-byte UTF-8.
TEST(FormUrlencoded, RoundTrips) {
    const std::vector<Pairs> cases = {
        {{"draft", "  hi "}},
        {{"q", "Hello world & more = 100% \xE2\x9C\x93"}, {"", ""}, {"+", "+"}},
        {{"emoji", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"}, {"tab\t", "new\nline"}},
    };
    for (const Pairs& pairs : cases) {
        EXPECT_EQ(parse_form_urlencoded(serialize_form_urlencoded(pairs)), pairs)
            << serialize_form_urlencoded(pairs);
    }
}

// Failure comes back as an empty optional. The cases cover ports above 65535 (even ones too long
// for any integer), IPv4 numbers above 32 bits or with five parts, and malformed IPv6. Also
// covered are a space in the host, credentials with an empty host, and a reference with no scheme.
TEST(Url, BadInputFailsAsAValue) {
    const std::vector<std::string_view> failures = {
        "",
        "https://",
        "https://h:65536/",
        "https://h:99999999999999999999999/",
        "http://4294967296/",
        "http://1.2.3.4.5/",
        "http://999999999999999999999999.1/",
        "http://[1:2:3:4:5:6:7:8:9]/",
        "http://[::1.2.3.256]/",
        "http://[::1",
        "http://a b/",
        "http://user@/",
        "http://xn--a.\xC3\x9F/",
        "//no-scheme",
    };
    for (const std::string_view input : failures) {
        EXPECT_FALSE(parse(input).has_value()) << input;
    }
    // 0xffffffff and 4294967295 are the largest single-number IPv4 hosts that are still accepted.
    EXPECT_EQ(must_parse("http://0xffffffff/").host(), "255.255.255.255");
    EXPECT_EQ(must_parse("http://4294967295/").host(), "255.255.255.255");
    // Leading zeros do not stop the port from equalling https's default 443, so port() is empty.
    EXPECT_EQ(must_parse("https://h:00000000000000000443/").port(), std::nullopt);
}

// Invalid UTF-8 in the path, query and fragment becomes U+FFFD, which is then percent-encoded as
// its three bytes.
TEST(Url, InvalidUtf8InputIsReplaced) {
    EXPECT_EQ(must_parse("https://h/\xFF?\xC3#\xE2\x82").href(),
              "https://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
    // One replacement for a truncated four-byte sequence, one for each stray byte.
    EXPECT_EQ(must_parse("https://h/\xF0\x9F\x98x\x80\xBF").path(),
              "/%EF%BF%BDx%EF%BF%BD%EF%BF%BD");
    // The same kind of byte in the host makes the whole parse fail instead of being replaced.
    EXPECT_FALSE(parse("https://\xFF/").has_value());
}

// A 100000-character segment and query survive whole; the path is one longer for its leading '/'.
TEST(Url, LongInputs) {
    const std::string segment(100000, 'a');
    const Url url = must_parse("https://h/" + segment + "?" + segment);
    EXPECT_EQ(url.path().size(), segment.size() + 1);
    EXPECT_EQ(url.query()->size(), segment.size());

    std::string dots = "https://h";
    for (int i = 0; i < 20000; ++i) {
        dots += "/..";
    }
    // 20000 ".." segments cannot climb above the root, so the path ends as "/".
    EXPECT_EQ(must_parse(dots).path(), "/");
    // A host of 100000 digits, far beyond any integer type, must fail rather than wrap around.
    EXPECT_FALSE(parse("https://" + std::string(100000, '1') + "/").has_value());
}

// Only '%' followed by two hex digits in either case is decoded; incomplete escapes stay literal.
// "%00" decodes to a real NUL byte inside the string.
TEST(Url, PercentDecodeKeepsIncompleteEscapes) {
    EXPECT_EQ(percent_decode("%41%4a%zz%4%"), "AJ%zz%4%");
    EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
}

// The URL setters run the parser on an existing URL from a given state; the URL Pattern
// canonicalizers depend on what each state accepts and refuses.
TEST(StateOverride, Hostname) {
    // The Hostname state lower-cases a special host, and it refuses both input carrying a port and
    // empty input. A refused override returns false and leaves the record as it was.
    UrlRecord url = *basic_parse("https://h/p");
    EXPECT_TRUE(basic_parse_with_override("Example.COM", url, ParserState::Hostname));
    EXPECT_EQ(serialize(url), "https://example.com/p");
    EXPECT_FALSE(basic_parse_with_override("a.com:8080", url, ParserState::Hostname));
    EXPECT_FALSE(basic_parse_with_override("", url, ParserState::Hostname));
    EXPECT_EQ(serialize(url), "https://example.com/p");

    // The Host state, unlike Hostname, accepts a port after the host.
    EXPECT_TRUE(basic_parse_with_override("a.com:8080", url, ParserState::Host));
    EXPECT_EQ(serialize(url), "https://a.com:8080/p");

    // For the non-special "sc" scheme the host is opaque, so its case is kept.
    UrlRecord opaque = *basic_parse("sc://h/p");
    EXPECT_TRUE(basic_parse_with_override("Mixed.Case", opaque, ParserState::Hostname));
    EXPECT_EQ(serialize(opaque), "sc://Mixed.Case/p");
}

// The Port state reads leading digits and ignores the rest ("8080abc" gives 8080). Setting the
// scheme's default clears the port to nullopt, and input that starts with a non-digit or exceeds
// 65535 fails without changing the port.
TEST(StateOverride, Port) {
    UrlRecord url = *basic_parse("https://h/");
    EXPECT_TRUE(basic_parse_with_override("8080abc", url, ParserState::Port));
    EXPECT_EQ(url.port, 8080);
    EXPECT_TRUE(basic_parse_with_override("443", url, ParserState::Port));
    EXPECT_EQ(url.port, std::nullopt);
    EXPECT_FALSE(basic_parse_with_override("abc", url, ParserState::Port));
    EXPECT_FALSE(basic_parse_with_override("65536", url, ParserState::Port));
    EXPECT_EQ(url.port, std::nullopt);
}

// Scheme input needs its trailing ':'. Switching from https to http drops port 80 because it is
// http's default. A scheme that starts with a digit fails.
TEST(StateOverride, Scheme) {
    UrlRecord url = *basic_parse("https://h:80/");
    EXPECT_TRUE(basic_parse_with_override("http:", url, ParserState::SchemeStart));
    EXPECT_EQ(serialize(url), "http://h/");
    // Moving between special and non-special schemes is refused without failing.
    EXPECT_TRUE(basic_parse_with_override("sc:", url, ParserState::SchemeStart));
    EXPECT_EQ(url.scheme, "http");
    EXPECT_FALSE(basic_parse_with_override("1x:", url, ParserState::SchemeStart));
}

// The path is cleared first so the parsed path replaces the old one. ".." removes "a", and in this
// state '?' and '#' are path characters, encoded as %3F and %23. The Query state encodes '#' and
// "'", while the Fragment state keeps '#' but encodes '`'.
TEST(StateOverride, PathQueryFragment) {
    UrlRecord url = *basic_parse("https://h/");
    url.path = PathSegments{};
    EXPECT_TRUE(basic_parse_with_override("/a/../b c/?#", url, ParserState::PathStart));
    EXPECT_EQ(serialize_path(url), "/b%20c/%3F%23");

    url.query = "";
    EXPECT_TRUE(basic_parse_with_override("a b#c'", url, ParserState::Query));
    EXPECT_EQ(url.query, "a%20b%23c%27");

    url.fragment = "";
    EXPECT_TRUE(basic_parse_with_override("x y`#", url, ParserState::Fragment));
    EXPECT_EQ(url.fragment, "x%20y%60#");

    // A URL with an opaque path (mailto) refuses both the Path and the RelativeSlash overrides.
    UrlRecord opaque = *basic_parse("mailto:a@b");
    EXPECT_FALSE(basic_parse_with_override("x", opaque, ParserState::Path));
    EXPECT_FALSE(basic_parse_with_override("x", opaque, ParserState::RelativeSlash));
}

// A tuple origin keeps a non-default port. A blob URL takes its inner URL's origin only when the
// inner scheme is http or https. File, custom and about URLs give the opaque origin "null".
TEST(Url, Origins) {
    EXPECT_EQ(must_parse("https://h:8443/x").origin(), "https://h:8443");
    EXPECT_EQ(must_parse("blob:https://h/uuid").origin(), "https://h");
    EXPECT_EQ(must_parse("blob:ftp://h/uuid").origin(), "null");
    EXPECT_EQ(must_parse("file:///tmp").origin(), "null");
    EXPECT_EQ(must_parse("pellany://ask").origin(), "null");
    EXPECT_EQ(must_parse("about:blank").origin(), "null");
}

}  // namespace
}  // namespace pellany::url
