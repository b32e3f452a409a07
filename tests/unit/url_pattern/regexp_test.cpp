#include <gtest/gtest.h>

#include <string>

#include "url/pattern/ecma_regexp.h"

namespace pellany::url::pattern {
namespace {

// Each case is a place where ICU, left to its own syntax, would answer differently from
// ECMAScript.
TEST(EcmaRegexp, KeepsEcmaScriptMeaningOnIcu) {
    struct Case {
        std::string pattern;
        std::string input;
        bool matches;
    };
    const Case cases[] = {
        {"\\d", "7", true},
        {"\\d", "\xD9\xA3", false},  // ARABIC-INDIC DIGIT THREE
        {"\\w+", "abc_9", true},
        {"\\w", "\xC3\xA9", false},
        {"\\s", "\xEF\xBB\xBF", true},  // U+FEFF
        {"\\S", "\x0B", false},
        {"a$", "a\n", false},
        {"a.", "a\x0B", true},
        {"a.", "a\n", false},
        {"\\v", "\x0B", true},
        {"\\v", "\n", false},
        {"\\0", std::string(1, '\0'), true},
        {"\\u{1F600}", "\xF0\x9F\x98\x80", true},
        {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80", true},
        {"[[a-z]--[aeiou]]", "b", true},
        {"[[a-z]--[aeiou]]", "e", false},
        {"[[a-z]--a]", "a", false},
        {"[\\d&&[0-4]]", "3", true},
        {"[\\d&&[0-4]]", "5", false},
        {"[\\q{x|y}]", "y", true},
        {"[^]", "\n", true},
        {"[]", "a", false},
        {"[#$]", "$", true},
        {"(a)\\1", "aa", true},
        {"(?<n>a)\\k<n>", "aa", true},
        {"(?<caf\xC3\xA9>a)b", "ab", true},
        {"a\\bb", "ab", false},
        {"\\u00e9\\b", "\xC3\xA9", false},
        {"x{2,3}", "xxx", true},
        {"x{2,3}", "xxxx", false},
    };
    for (const auto& c : cases) {
        const auto regexp = Regexp::compile("^(?:" + c.pattern + ")$", CaseSensitivity::Sensitive);
        ASSERT_TRUE(regexp) << c.pattern << ": " << regexp.error().reason;
        EXPECT_EQ(regexp->test(c.input), c.matches) << c.pattern << " on " << c.input;
    }
}

TEST(EcmaRegexp, RefusesWhatEcmaScriptRefuses) {
    const std::string cases[] = {
        "\\H",
        "\\m",
        "a*+",
        "a++",
        "(?i)a",
        "(?#c)a",
        "(?>a)",
        "]",
        "}",
        "{",
        "a{2,1}",
        "(",
        ")",
        "[a",
        "[a-]",
        "[(]",
        "[a&&&b]",
        "[a&&b--c]",
        "[z-a]",
        "\\k<x>",
        "(a)\\2",
        "(?<n>a)(?<n>b)",
        "\\u{110000}",
        "\\c1",
        "\\x4",
        "\\01",
        "[\\q{ab}]",
        "(?<=a+)b",
        "\\p{NoSuchProperty}",
        "(?=a)*",
        "^*",
    };
    for (const auto& pattern : cases) {
        EXPECT_FALSE(Regexp::compile(pattern, CaseSensitivity::Sensitive)) << pattern;
    }
}

TEST(EcmaRegexp, CapturesFollowEcmaScript) {
    // An optional group whose one iteration would match the empty string takes no part.
    const auto optional = Regexp::compile("^(.*)(.*)?$", CaseSensitivity::Sensitive);
    ASSERT_TRUE(optional);
    const auto captures = optional->exec("ab");
    ASSERT_TRUE(captures);
    ASSERT_EQ(captures->size(), 2U);
    EXPECT_EQ((*captures)[0], "ab");
    EXPECT_EQ((*captures)[1], std::nullopt);
    // The guard that makes this so adds groups of its own, which are not reported, and a
    // lazy group still gets its first non-empty iteration.
    const auto lazy = Regexp::compile("^(.*?)?(.*)$", CaseSensitivity::Sensitive);
    ASSERT_TRUE(lazy);
    const auto lazy_captures = lazy->exec("ab");
    ASSERT_TRUE(lazy_captures);
    ASSERT_EQ(lazy_captures->size(), 2U);
    EXPECT_EQ((*lazy_captures)[0], "a");
    EXPECT_EQ((*lazy_captures)[1], "b");
}

TEST(EcmaRegexp, IgnoreCase) {
    const auto regexp = Regexp::compile("^abc$", CaseSensitivity::Insensitive);
    ASSERT_TRUE(regexp);
    EXPECT_TRUE(regexp->test("AbC"));
}

}  // namespace
}  // namespace pellany::url::pattern
