// https://urlpattern.spec.whatwg.org/#process-a-urlpatterninit: completes an init record
// from its base URL and canonicalizes it (for matching) or keeps it as pattern text.
#pragma once

#include <expected>

#include "url/pattern/url_pattern.h"

namespace pellany::url::pattern {

enum class InitType { Pattern, Url };

// The standard's other arguments (the default values of each component) are all null
// when compiling and all empty strings when matching; `type` decides which.
[[nodiscard]] std::expected<UrlPatternInit, PatternError> process_init(const UrlPatternInit& init,
                                                                       InitType type);

}  // namespace pellany::url::pattern
