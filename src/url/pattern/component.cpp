/*
 * Compiles one URL pattern component and matches text against it. compile parses the pattern text
 * into parts with the given encoding callback, builds both the expression source and the
 * normalized pattern string from those parts, and records the group names. Parts that are only
 * plain text, optionally ending in one bare wildcard, become a shortcut when case matters or the
 * text is empty, and their expression is never compiled. match and test branch on the shortcut and
 * use the compiled expression only when there is none.
 */
#include "url/pattern/component.h"

#include <algorithm>
#include <array>

namespace pellany::url {

std::expected<std::shared_ptr<const CompiledComponent>, PatternError> CompiledComponent::compile(
    std::string_view input, pattern::EncodingCallback encode,
    const pattern::ComponentOptions& options) {
    auto parts = pattern::parse_pattern_string(input, options, encode);
    if (!parts) {
        return std::unexpected(parts.error());
    }
    const auto generated = pattern::generate_regexp(*parts, options);
    // Built with new because the constructor is private, which std::make_shared cannot reach.
    std::shared_ptr<CompiledComponent> component(new CompiledComponent());
    component->m_pattern_string = pattern::generate_pattern_string(*parts, options);
    component->m_group_names = generated.names;
    component->m_has_regexp_groups = std::ranges::any_of(
        *parts, [](const pattern::Part& part) { return part.type == pattern::PartType::Regexp; });

    // Fixed text, then at most one wildcard that takes the rest: its prefix is fixed text
    // too. Fixed text compared as it is does not ignore letter case.
    const auto fixed = [](const pattern::Part& part) {
        return part.type == pattern::PartType::FixedText &&
               part.modifier == pattern::PartModifier::None;
    };
    const auto& p = *parts;
    // The trailing wildcard qualifies only with no modifier and no suffix, so it takes everything
    // after the fixed text. Example: parts {FixedText "/foo", FullWildcard with prefix "/"} give
    // "/foo/" as the text to start with.
    const bool wildcard_last = !p.empty() && p.back().type == pattern::PartType::FullWildcard &&
                               p.back().modifier == pattern::PartModifier::None &&
                               p.back().suffix.empty();
    const std::size_t fixed_parts = wildcard_last ? p.size() - 1 : p.size();
    if (std::all_of(p.begin(), p.begin() + fixed_parts, fixed)) {
        std::string text;
        for (std::size_t i = 0; i < fixed_parts; ++i) {
            text += p[i].value;
        }
        if (wildcard_last) {
            text += p.back().prefix;
        }
        // Ignoring case needs the expression, because the shortcuts compare bytes exactly; an
        // empty text has no letters, so "" and "*" can still use a shortcut.
        if (!options.ignore_case || text.empty()) {
            component->m_shortcut = wildcard_last ? Shortcut::StartsWith : Shortcut::Exactly;
            component->m_fixed_text = std::move(text);
            return component;
        }
    }
    // The escaped fixed text of the shortcuts always compiles; anything else is checked
    // here, once.
    auto regexp = pattern::Regexp::compile(
        generated.regexp, options.ignore_case ? pattern::CaseSensitivity::Insensitive
                                              : pattern::CaseSensitivity::Sensitive);
    if (!regexp) {
        return std::unexpected(regexp.error());
    }
    component->m_regexp = std::move(*regexp);
    return component;
}

bool CompiledComponent::wildcard_takes(std::string_view rest) {
    // ECMAScript's line terminators: LF, CR, U+2028 and U+2029.
    return rest.find_first_of("\n\r") == std::string_view::npos &&
           rest.find("\u2028") == std::string_view::npos &&
           rest.find("\u2029") == std::string_view::npos;
}

std::optional<ComponentResult> CompiledComponent::match(std::string_view input) const {
    ComponentResult result{.input = std::string(input), .groups = {}};
    switch (m_shortcut) {
        case Shortcut::Exactly:
            if (input != m_fixed_text) {
                return std::nullopt;
            }
            return result;
        case Shortcut::StartsWith:
            if (!test(input)) {
                return std::nullopt;
            }
            // The trailing wildcard is the only part here that names a group, so the first name is
            // its group and it takes everything past the fixed text. Example: fixed text "/foo/"
            // and input "/foo/bar" give that group "bar".
            result.groups.emplace(m_group_names.front(),
                                  std::string(input.substr(m_fixed_text.size())));
            return result;
        case Shortcut::None:
            break;
    }
    auto captures = m_regexp.exec(input);
    if (!captures) {
        return std::nullopt;
    }
    // Step 3 of creating a component match result: group names pair with captures by
    // position, so a named group inside a regexp group shifts the later names, as the
    // standard's own algorithm does.
    for (std::size_t i = 0; i < m_group_names.size(); ++i) {
        // A name with no capture at its position gets no value.
        result.groups.emplace(m_group_names[i],
                              i < captures->size() ? (*captures)[i] : std::nullopt);
    }
    return result;
}

bool CompiledComponent::test(std::string_view input) const {
    switch (m_shortcut) {
        case Shortcut::Exactly:
            return input == m_fixed_text;
        case Shortcut::StartsWith:
            // The prefix test alone is not enough: the expression's ".*" stops at line
            // terminators, so "/foo/a\nb" must fail here as it would under the expression.
            return input.starts_with(m_fixed_text) &&
                   wildcard_takes(input.substr(m_fixed_text.size()));
        case Shortcut::None:
            break;
    }
    return m_regexp.test(input);
}

bool CompiledComponent::matches_special_scheme() const {
    static constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp",   "file", "http",
                                                                        "https", "ws",   "wss"};
    // True when any special scheme matches the protocol component; a pattern such as "http{s}?"
    // matches both "http" and "https".
    return std::ranges::any_of(kSpecialSchemes,
                               [this](std::string_view scheme) { return test(scheme); });
}

}  // namespace pellany::url
