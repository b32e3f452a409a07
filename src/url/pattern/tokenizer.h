// The pattern tokenizer (https://urlpattern.spec.whatwg.org/#tokenizing).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "url/pattern/url_pattern.h"

namespace pellany::url::pattern {

enum class TokenType {
    Open,
    Close,
    Regexp,
    Name,
    Char,
    EscapedChar,
    OtherModifier,
    Asterisk,
    End,
    InvalidChar,
};

// Strict rejects what cannot be tokenized; lenient turns it into invalid-char tokens, so
// the constructor-string parser can still find the component boundaries.
enum class TokenizePolicy { Strict, Lenient };

struct Token {
    TokenType type = TokenType::End;
    // Position of the token's first code point in the input.
    std::size_t index = 0;
    std::u32string value;
};

[[nodiscard]] std::expected<std::vector<Token>, PatternError> tokenize(std::u32string_view input,
                                                                       TokenizePolicy policy);

enum class NamePosition { First, Rest };

// https://urlpattern.spec.whatwg.org/#is-a-valid-name-code-point
[[nodiscard]] bool is_valid_name_code_point(char32_t code_point, NamePosition position);

}  // namespace pellany::url::pattern
