// Compiles the input's first line as a pattern (as a constructor string, and as the
// pathname of an init record, where regexp groups reach the expression translator) and
// matches the rest of the input against it. Nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "url/pattern/url_pattern.h"

namespace {

void match_all_ways(const pellany::url::UrlPattern& pattern, std::string_view url_text) {
    (void)pattern.test(url_text);
    pellany::url::MatchInput input;
    input.text = std::string(url_text);
    input.base_url = "https://base.example/dir/";
    (void)pattern.exec(input);
    pellany::url::MatchInput init_input;
    init_input.init = pellany::url::UrlPatternInit{};
    init_input.init->pathname = std::string(url_text);
    init_input.init->hostname = std::string(url_text);
    (void)pattern.exec(init_input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view pattern_text = input.substr(0, newline);
    const std::string_view url_text =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    pellany::url::UrlPatternOptions options;
    options.ignore_case = size % 2 == 1;

    if (auto pattern = pellany::url::UrlPattern::create(pattern_text, std::nullopt, options)) {
        match_all_ways(*pattern, url_text);
    }
    pellany::url::UrlPatternInit init;
    init.pathname = std::string(pattern_text);
    init.search = std::string(pattern_text);
    if (auto pattern = pellany::url::UrlPattern::create(init, options)) {
        match_all_ways(*pattern, url_text);
    }
    return 0;
}
