#include "url/pattern/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "url/pattern/code_points.h"

namespace pellany::url::pattern {
namespace {

std::vector<TokenType> types(const std::vector<Token>& tokens) {
    std::vector<TokenType> out;
    for (const auto& token : tokens) {
        out.push_back(token.type);
    }
    return out;
}

TEST(Tokenizer, ReadsEveryKindOfToken) {
    const auto tokens = tokenize(decode_utf8("/:id(\\d+)*{x}?\\:+"), TokenizePolicy::Strict);
    ASSERT_TRUE(tokens) << tokens.error().reason;
    using enum TokenType;
    EXPECT_EQ(types(*tokens),
              (std::vector<TokenType>{Char, Name, Regexp, Asterisk, Open, Char, Close,
                                      OtherModifier, EscapedChar, OtherModifier, End}));
    EXPECT_EQ((*tokens)[1].value, U"id");
    EXPECT_EQ((*tokens)[2].value, U"\\d+");
    EXPECT_EQ((*tokens)[8].value, U":");
    EXPECT_EQ((*tokens)[8].index, 14U);
}

// What strict tokenizing refuses, lenient tokenizing keeps as an invalid-char token, so
// that the constructor-string parser can still find the components around it.
TEST(Tokenizer, StrictRefusesWhatLenientMarksInvalid) {
    const std::u32string cases[] = {
        U"a\\", U":", U":1", U"(", U"(a", U"()", U"(?a)", U"(a(b))", U"(\u00e9)", U"(\\\u00e9)",
    };
    for (const auto& input : cases) {
        EXPECT_FALSE(tokenize(input, TokenizePolicy::Strict)) << encode_utf8(input);
        const auto lenient = tokenize(input, TokenizePolicy::Lenient);
        ASSERT_TRUE(lenient) << encode_utf8(input);
        EXPECT_TRUE(std::ranges::count(types(*lenient), TokenType::InvalidChar) > 0)
            << encode_utf8(input);
        EXPECT_EQ(lenient->back().type, TokenType::End);
    }
}

TEST(Tokenizer, NamesUseIdentifierCharacters) {
    const auto tokens = tokenize(U":caf\u00e9$_\u200d-x", TokenizePolicy::Strict);
    ASSERT_TRUE(tokens);
    EXPECT_EQ((*tokens)[0].value, U"caf\u00e9$_\u200d");
    EXPECT_EQ((*tokens)[1].type, TokenType::Char);
}

}  // namespace
}  // namespace pellany::url::pattern
