// Percent-encoding and -decoding (https://url.spec.whatwg.org/#percent-encoded-bytes).
#include <array>
#include <cstddef>
#include <cstdint>

#include "url/internal.h"
#include "url/url.h"

namespace pellany::url {
namespace detail {

namespace {

// Each set is the one before it plus a few more ASCII characters, so a byte's membership
// is decided by the smallest set that contains it.
enum class Rank : unsigned char {
    None = 0,
    Query,         // space " # < >
    SpecialQuery,  // '
    Path,          // ? ^ ` { }
    Userinfo,      // / : ; = @ [ \ ] |
    Component,     // $ % & + ,
    Form,          // ! ' ( ) ~
};

// The fragment set is not a subset of the query set (it has ` but not #), so those two
// are looked up on their own rather than by rank.
[[nodiscard]] constexpr bool in_fragment_set(unsigned char b) {
    return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}

[[nodiscard]] constexpr Rank rank_of(unsigned char b) {
    switch (b) {
        case ' ':
        case '"':
        case '#':
        case '<':
        case '>':
            return Rank::Query;
        case '\'':
            return Rank::SpecialQuery;
        case '?':
        case '^':
        case '`':
        case '{':
        case '}':
            return Rank::Path;
        case '/':
        case ':':
        case ';':
        case '=':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '|':
            return Rank::Userinfo;
        case '$':
        case '%':
        case '&':
        case '+':
        case ',':
            return Rank::Component;
        case '!':
        case '(':
        case ')':
        case '~':
            return Rank::Form;
        default:
            return Rank::None;
    }
}

[[nodiscard]] constexpr Rank rank_of(EncodeSet set) {
    switch (set) {
        case EncodeSet::C0Control:
            return Rank::None;
        case EncodeSet::Fragment:  // Looked up on its own.
        case EncodeSet::Query:
            return Rank::Query;
        case EncodeSet::SpecialQuery:
            return Rank::SpecialQuery;
        case EncodeSet::Path:
            return Rank::Path;
        case EncodeSet::Userinfo:
            return Rank::Userinfo;
        case EncodeSet::Component:
            return Rank::Component;
        case EncodeSet::FormUrlencoded:
            return Rank::Form;
    }
    return Rank::None;
}

constexpr std::array<char, 16> kHexDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) {
    if (byte < 0x20 || byte > 0x7E) {
        return true;
    }
    if (set == EncodeSet::Fragment) {
        return in_fragment_set(byte);
    }
    const Rank needed = rank_of(byte);
    if (needed == Rank::None) {
        return false;
    }
    // The apostrophe belongs to the special-query set and to the form set, but the path,
    // userinfo and component sets build on the plain query set and leave it out.
    if (byte == '\'') {
        return set == EncodeSet::SpecialQuery || set == EncodeSet::FormUrlencoded;
    }
    return rank_of(set) >= needed;
}

void append_percent_encoded(std::string& out, char byte, EncodeSet set) {
    const auto b = static_cast<unsigned char>(byte);
    if (!in_encode_set(b, set)) {
        out += byte;
        return;
    }
    out += '%';
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace detail

// https://url.spec.whatwg.org/#string-percent-encode-after-encoding
std::string percent_encode(std::string_view input, EncodeSet set, bool space_as_plus) {
    std::string out;
    out.reserve(input.size());
    for (const char c : input) {
        if (space_as_plus && c == ' ') {
            out += '+';
        } else {
            detail::append_percent_encoded(out, c, set);
        }
    }
    return out;
}

// https://url.spec.whatwg.org/#percent-decode
std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && detail::is_ascii_hex_digit(input[i + 1]) &&
            detail::is_ascii_hex_digit(input[i + 2])) {
            out += static_cast<char>(detail::hex_value(input[i + 1]) * 16 +
                                     detail::hex_value(input[i + 2]));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

}  // namespace pellany::url
