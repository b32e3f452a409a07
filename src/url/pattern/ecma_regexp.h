// Regular expressions as the URL Pattern Standard writes them (ECMAScript syntax with
// the "v" flag), run on ICU's engine after translation into ICU's syntax.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/pattern/url_pattern.h"

namespace pellany::url::pattern {

enum class CaseSensitivity { Sensitive, Insensitive };

struct IcuPattern {
    std::string source;
    // The ICU numbers of the ECMAScript pattern's own capturing groups, in order; the
    // translation adds groups of its own.
    std::vector<std::int32_t> groups;
};

// Translates an ECMAScript pattern (the "v" flag's grammar) into an ICU pattern with the
// same meaning, or fails where ECMAScript would throw a SyntaxError or where ICU has no
// equivalent. Exposed for tests.
[[nodiscard]] std::expected<IcuPattern, PatternError> translate_to_icu(std::string_view ecma);

// One captured group: nothing when the group took no part in the match.
using Captures = std::vector<std::optional<std::string>>;

// A compiled expression. Immutable and safe to use from several threads at once.
class Regexp {
  public:
    [[nodiscard]] static std::expected<Regexp, PatternError> compile(std::string_view ecma,
                                                                     CaseSensitivity sensitivity);

    // Matches the whole of `input`; the captures of groups 1 to n, or nothing when the
    // input does not match or the engine gives up on it (time or memory limit).
    [[nodiscard]] std::optional<Captures> exec(std::string_view input) const;
    [[nodiscard]] bool test(std::string_view input) const;

  private:
    struct Compiled;
    std::shared_ptr<const Compiled> m_compiled;
};

}  // namespace pellany::url::pattern
