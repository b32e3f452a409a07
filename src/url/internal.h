// Helpers shared by the URL library's own sources. Nothing outside src/url includes this.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"
#include "url/url.h"

namespace pellany::url::detail {

[[nodiscard]] constexpr bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
[[nodiscard]] constexpr bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
[[nodiscard]] constexpr bool is_ascii_alphanumeric(char c) {
    return is_ascii_digit(c) || is_ascii_alpha(c);
}
[[nodiscard]] constexpr bool is_ascii_hex_digit(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
[[nodiscard]] constexpr char to_ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] constexpr int hex_value(char c) {
    if (is_ascii_digit(c)) {
        return c - '0';
    }
    return to_ascii_lower(c) - 'a' + 10;
}

// Whether `byte` is in the percent-encode set `set`. Every non-ASCII byte is in every set.
[[nodiscard]] bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `byte` to `out`, percent-encoded when it is in `set`.
void append_percent_encoded(std::string& out, char byte, EncodeSet set);

using base::utf8_decode_lossy;

[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace pellany::url::detail
