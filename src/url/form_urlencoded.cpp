// application/x-www-form-urlencoded
// (https://url.spec.whatwg.org/#application/x-www-form-urlencoded).
#include <string>
#include <utility>
#include <vector>

#include "url/internal.h"
#include "url/url.h"

namespace pellany::url {
namespace {

// Each '+' becomes a space before percent-decoding, so "a+b" gives "a b" while "%2B" still gives a
// literal '+'; bytes that are not valid UTF-8 after decoding are replaced instead of failing the
// parse.
[[nodiscard]] std::string decode_form_piece(std::string_view piece) {
    std::string bytes(piece);
    for (char& c : bytes) {
        if (c == '+') {
            c = ' ';
        }
    }
    return detail::utf8_decode_lossy(percent_decode(bytes));
}

}  // namespace

// https://url.spec.whatwg.org/#concept-urlencoded-parser
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    // Sequences are cut at each '&' and empty ones are skipped, so "a=1&&b=2&" yields two pairs;
    // only the first '=' splits, so "a=b=c" gives ("a", "b=c"), and "flag" with no '=' gives
    // ("flag", "").
    std::vector<std::pair<std::string, std::string>> pairs;
    while (true) {
        const std::size_t amp = input.find('&');
        const std::string_view sequence = input.substr(0, amp);
        if (!sequence.empty()) {
            const std::size_t eq = sequence.find('=');
            const std::string_view name = sequence.substr(0, eq);
            const std::string_view value =
                eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
            pairs.emplace_back(decode_form_piece(name), decode_form_piece(value));
        }
        if (amp == std::string_view::npos) {
            return pairs;
        }
        input.remove_prefix(amp + 1);
    }
}

// https://url.spec.whatwg.org/#concept-urlencoded-serializer
std::string serialize_form_urlencoded(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // '&' goes only between pairs, so an empty vector serializes to "".
        if (!out.empty()) {
            out += '&';
        }
        out += percent_encode(name, EncodeSet::FormUrlencoded, true);
        // '=' is always written, so a pair with an empty value comes out as "name=".
        out += '=';
        out += percent_encode(value, EncodeSet::FormUrlencoded, true);
    }
    return out;
}

}  // namespace pellany::url
