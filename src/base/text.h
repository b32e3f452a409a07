// Small UTF-8 text helpers. Characters here are Unicode scalar values, never bytes and
// never grapheme clusters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellany::base {

// The first `n` characters of `text`, or the whole text when it has fewer. Each maximal
// ill-formed UTF-8 subsequence counts as one character (the one U+FFFD a decoder would
// show for it) and is kept as it is.
[[nodiscard]] std::string take_chars(std::string_view text, std::size_t n);

// `text` without the characters of the Unicode White_Space property at both ends.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-casing (final sigma included) of UTF-8 text.
[[nodiscard]] std::string to_lower(std::string_view text);

// Whether `text` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// UTF-8 decoding as the Encoding Standard does it: every maximal ill-formed subsequence
// becomes one U+FFFD. Well-formed input comes back unchanged.
[[nodiscard]] std::string utf8_decode_lossy(std::string_view bytes);

// `text` written so that it stays on one line and still says what it holds: the C0 and
// C1 control characters, DEL, the line and paragraph separators and the backslash
// become escapes ("\n", "\r", "\t", "\\", "\x1b", "\u0085", "\u2028"), and each
// byte of an ill-formed UTF-8 sequence "\xNN". Everything else is kept as it is.
[[nodiscard]] std::string escape_to_one_line(std::string_view text);

}  // namespace pellany::base
