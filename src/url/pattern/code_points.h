// Conversions between UTF-8 and code points. The pattern algorithms index their input
// by code point, so each text is decoded once and re-encoded where it leaves them.
#pragma once

#include <string>
#include <string_view>

namespace pellany::url::pattern {

// Decodes UTF-8; each maximal ill-formed subsequence becomes one U+FFFD, as a browser
// turns a string with lone surrogates into a scalar value string.
[[nodiscard]] std::u32string decode_utf8(std::string_view text);

[[nodiscard]] std::string encode_utf8(std::u32string_view code_points);

void append_utf8(std::string& out, char32_t code_point);

}  // namespace pellany::url::pattern
