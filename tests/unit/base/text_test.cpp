#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace pellany::base {
namespace {

TEST(TakeChars, CountsScalarValuesNotBytes) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string expected;
    };
    const std::string four_bytes = "\xF0\x9F\x98\x80";  // U+1F600
    const std::string truncated = "\xE2\x82";           // U+20AC without its last byte
    const Case cases[] = {
        {"", 5, ""},
        {"hello", 10, "hello"},
        {"hello", 3, "hel"},
        {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
        {four_bytes + four_bytes + "x", 2, four_bytes + four_bytes},
        {"abc", 0, ""},
        // A truncated sequence is one character, a stray continuation byte another.
        {truncated + "ab", 2, truncated + "a"},
        {"\x80\x80x", 2, "\x80\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(take_chars(c.text, c.n), c.expected) << c.text << " / " << c.n;
    }
}

TEST(TakeChars, TwoThousandFourByteCharactersPassWhole) {
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += "\xF0\x9F\x98\x80";
    }
    EXPECT_EQ(take_chars(text, 2000).size(), 8000U);
    EXPECT_EQ(take_chars(text + "\xF0\x9F\x98\x80", 2000).size(), 8000U);
}

TEST(EscapeToOneLine, EscapesWhatCouldBreakOrRewriteTheLine) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"plain text: 1.4.0 \xC3\xA9\xF0\x9F\x98\x80",
         "plain text: 1.4.0 \xC3\xA9\xF0\x9F\x98\x80"},
        {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
        {"back\\slash", "back\\\\slash"},
        {std::string("nul\0bell\a\x1b[31m\x7f", 15), "nul\\x00bell\\x07\\x1b[31m\\x7f"},
        // C1 controls and the Unicode line and paragraph separators; U+00A0 is no control.
        {"\xC2\x85\xC2\x9B\xC2\xA0\xE2\x80\xA8\xE2\x80\xA9",
         "\\u0085\\u009b\xC2\xA0\\u2028\\u2029"},
        // Ill-formed UTF-8, byte by byte: a stray continuation, a truncated sequence.
        {"x\x80y\xE2\x82", "x\\x80y\\xe2\\x82"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_to_one_line(c.text), c.expected) << c.text;
    }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_white_space(" \t\n hi there \r\n"), "hi there");
    EXPECT_EQ(trim_white_space("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP, ideographic space
    EXPECT_EQ(trim_white_space(" \t\n"), "");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero width space is not
}

TEST(ToLower, UsesFullCaseMapping) {
    EXPECT_EQ(to_lower("ABC"), "abc");
    EXPECT_EQ(to_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // final sigma
}

}  // namespace
}  // namespace pellany::base
