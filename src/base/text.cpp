#include "base/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

namespace pellany::base {

namespace {

// Decodes the character at `i`, advancing `i`. A malformed sequence yields a negative
// value and advances past its maximal ill-formed subsequence (at least one byte).
UChar32 next_char(std::string_view text, std::size_t& i) {
    UChar32 c = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto index = static_cast<int32_t>(i);
    U8_NEXT(s, index, static_cast<int32_t>(text.size()), c);
    i = static_cast<std::size_t>(index);
    return c;
}

}  // namespace

std::string take_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < n && i < text.size(); ++taken) {
        next_char(text, i);
    }
    return std::string(text.substr(0, i));
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        const UChar32 c = next_char(text, next);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
            break;
        }
        start = next;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last character.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
            --begin;
        }
        std::size_t probe = begin;
        const UChar32 c = next_char(text, probe);
        if (probe != end || c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
            break;
        }
        end = begin;
    }
    return text.substr(start, end - start);
}

std::string to_lower(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (next_char(text, i) < 0) {
            return false;
        }
    }
    return true;
}

// https://encoding.spec.whatwg.org/#utf-8-decoder. ICU's decoding macro stops at the end
// of each maximal ill-formed subsequence, as the Encoding Standard's decoder does.
std::string utf8_decode_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    // ASCII, by far the most common input, is copied as a whole.
    std::size_t ascii = 0;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) {
        ++ascii;
    }
    std::string out(bytes.substr(0, ascii));
    if (ascii == bytes.size()) {
        return out;
    }
    out.reserve(bytes.size());
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int64_t>(bytes.size());
    auto i = static_cast<std::int64_t>(ascii);
    while (i < length) {
        const std::int64_t start = i;
        UChar32 c = 0;
        U8_NEXT(data, i, length, c);
        if (c < 0) {
            out += kReplacement;
        } else {
            out.append(
                bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

std::string escape_to_one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](const char* format, unsigned value) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, format, value);
        out += buffer;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const UChar32 c = next_char(text, i);
        if (c < 0) {
            for (std::size_t byte = start; byte < i; ++byte) {
                escape("\\x%02x", static_cast<unsigned char>(text[byte]));
            }
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            escape("\\x%02x", static_cast<unsigned>(c));
        } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
            // C1 controls (a terminal may take U+009B as the start of a command) and the
            // separators that some viewers break lines at.
            escape("\\u%04x", static_cast<unsigned>(c));
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

}  // namespace pellany::base
