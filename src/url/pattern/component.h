// One compiled component of a URL pattern
// (https://urlpattern.spec.whatwg.org/#component).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/pattern/ecma_regexp.h"
#include "url/pattern/parts.h"
#include "url/pattern/url_pattern.h"

namespace pellany::url {

class CompiledComponent {
  public:
    // https://urlpattern.spec.whatwg.org/#compile-a-component
    [[nodiscard]] static std::expected<std::shared_ptr<const CompiledComponent>, PatternError>
    compile(std::string_view input, pattern::EncodingCallback encode,
            const pattern::ComponentOptions& options);

    [[nodiscard]] const std::string& pattern_string() const { return m_pattern_string; }
    [[nodiscard]] bool has_regexp_groups() const { return m_has_regexp_groups; }

    // Runs the expression on `input` and names the groups
    // (https://urlpattern.spec.whatwg.org/#create-a-component-match-result).
    [[nodiscard]] std::optional<ComponentResult> match(std::string_view input) const;
    [[nodiscard]] bool test(std::string_view input) const;

    // https://urlpattern.spec.whatwg.org/#protocol-component-matches-a-special-scheme
    [[nodiscard]] bool matches_special_scheme() const;

  private:
    // Components that need no expression at run time: "*" (every text) and plain text
    // compared case-sensitively. They are most of what the application compiles.
    enum class Shortcut { None, Anything, Exactly };

    CompiledComponent() = default;

    std::string m_pattern_string;
    pattern::Regexp m_regexp;
    std::vector<std::string> m_group_names;
    bool m_has_regexp_groups = false;
    Shortcut m_shortcut = Shortcut::None;
    std::string m_exact_text;
};

}  // namespace pellany::url
