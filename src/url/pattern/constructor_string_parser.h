// https://urlpattern.spec.whatwg.org/#constructor-string-parsing: splits a pattern
// written as one URL-like text into its components.
#pragma once

#include <expected>
#include <string_view>

#include "url/pattern/url_pattern.h"

namespace pellany::url::pattern {

// https://urlpattern.spec.whatwg.org/#parse-a-constructor-string
[[nodiscard]] std::expected<UrlPatternInit, PatternError> parse_constructor_string(
    std::string_view input);

}  // namespace pellany::url::pattern
