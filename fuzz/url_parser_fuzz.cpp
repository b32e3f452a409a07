// Fuzzes the URL parser and the form-urlencoded parser. Beyond not crashing, it checks
// two properties that hold for every input: a parsed URL's href parses again to the same
// href, and form-urlencoded pairs survive serializing and parsing again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.h"

namespace {

namespace url = pellany::url;

void check_round_trip(const url::Url& parsed) {
    const auto again = url::parse(parsed.href());
    if (!again || again->href() != parsed.href()) {
        std::fprintf(stderr, "href does not round-trip: %s\n", parsed.href().c_str());
        std::abort();
    }
}

void check_form_round_trip(std::string_view input) {
    const auto pairs = url::parse_form_urlencoded(input);
    if (url::parse_form_urlencoded(url::serialize_form_urlencoded(pairs)) != pairs) {
        std::fprintf(stderr, "form pairs do not round-trip\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    static const url::Url base = *url::parse("https://user:pw@example.com:8080/a/b/c?q=1#f");

    if (const auto parsed = url::parse(input)) {
        check_round_trip(*parsed);
        (void)parsed->origin();
        (void)parsed->query_pairs();
    }
    if (const auto joined = url::join(base, input)) {
        check_round_trip(*joined);
    }
    check_form_round_trip(input);
    return 0;
}
