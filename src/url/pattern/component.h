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
    // Components that need no expression, neither compiled nor run: plain text compared
    // case-sensitively, and plain text followed by one wildcard ("*", "/*"), which admits
    // every text that starts with that text. They are all that the application compiles.
    enum class Shortcut { None, Exactly, StartsWith };

    CompiledComponent() = default;

    // Whether `rest`, what the wildcard is to take, is a text that its expression ".*"
    // matches: one without line terminators.
    [[nodiscard]] static bool wildcard_takes(std::string_view rest);

    std::string m_pattern_string;
    // Compiled only when there is no shortcut.
    pattern::Regexp m_regexp;
    std::vector<std::string> m_group_names;
    bool m_has_regexp_groups = false;
    Shortcut m_shortcut = Shortcut::None;
    // The whole text for `Exactly`; the text before the wildcard for `StartsWith`.
    std::string m_fixed_text;
};

}  // namespace pellany::url
