// Parsing a pattern string into parts, and turning parts back into text: the regular
// expression that matches a component, and the normalized pattern string.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "url/pattern/url_pattern.h"

namespace pellany::url::pattern {

// https://urlpattern.spec.whatwg.org/#options. Delimiter and prefix are one code point
// (UTF-8) or empty.
struct ComponentOptions {
    std::string delimiter;
    std::string prefix;
    bool ignore_case = false;
};

[[nodiscard]] ComponentOptions default_options();
[[nodiscard]] ComponentOptions hostname_options();
[[nodiscard]] ComponentOptions pathname_options();

// https://urlpattern.spec.whatwg.org/#part
enum class PartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
enum class PartModifier { None, Optional, ZeroOrMore, OneOrMore };

struct Part {
    PartType type = PartType::FixedText;
    std::string value;
    PartModifier modifier = PartModifier::None;
    std::string name;
    std::string prefix;
    std::string suffix;

    friend bool operator==(const Part&, const Part&) = default;
};

// An encoding callback canonicalizes the fixed text of one component.
using EncodingCallback = std::expected<std::string, PatternError> (*)(std::string_view);

inline constexpr std::string_view kFullWildcardRegexp = ".*";

// https://urlpattern.spec.whatwg.org/#parse-a-pattern-string
[[nodiscard]] std::expected<std::vector<Part>, PatternError> parse_pattern_string(
    std::string_view input, const ComponentOptions& options, EncodingCallback encode);

struct RegexpAndNames {
    std::string regexp;
    std::vector<std::string> names;
};

// https://urlpattern.spec.whatwg.org/#generate-a-regular-expression-and-name-list
[[nodiscard]] RegexpAndNames generate_regexp(const std::vector<Part>& parts,
                                             const ComponentOptions& options);

// https://urlpattern.spec.whatwg.org/#generate-a-pattern-string
[[nodiscard]] std::string generate_pattern_string(const std::vector<Part>& parts,
                                                  const ComponentOptions& options);

// https://urlpattern.spec.whatwg.org/#generate-a-segment-wildcard-regexp
[[nodiscard]] std::string segment_wildcard_regexp(const ComponentOptions& options);

// https://urlpattern.spec.whatwg.org/#escape-a-pattern-string
[[nodiscard]] std::string escape_pattern_string(std::string_view input);

// https://urlpattern.spec.whatwg.org/#escape-a-regexp-string
[[nodiscard]] std::string escape_regexp_string(std::string_view input);

}  // namespace pellany::url::pattern
