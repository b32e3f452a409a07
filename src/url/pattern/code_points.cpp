#include "url/pattern/code_points.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace pellany::url::pattern {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

// ICU replaces each maximal ill-formed subsequence with one U+FFFD, as the URL parser's
// own decoding does, so a pattern and a URL written with the same bytes see the same text.
std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t i = 0;
    while (i < length) {
        UChar32 cp = 0;
        U8_NEXT_OR_FFFD(bytes, i, length, cp);
        out.push_back(static_cast<char32_t>(cp));
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        cp = kReplacement;
    }
    std::uint8_t buffer[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, cp);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (const char32_t cp : code_points) {
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace pellany::url::pattern
