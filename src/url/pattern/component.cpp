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
    auto regexp = pattern::Regexp::compile(
        generated.regexp, options.ignore_case ? pattern::CaseSensitivity::Insensitive
                                              : pattern::CaseSensitivity::Sensitive);
    if (!regexp) {
        return std::unexpected(regexp.error());
    }
    std::shared_ptr<CompiledComponent> component(new CompiledComponent());
    component->m_pattern_string = pattern::generate_pattern_string(*parts, options);
    component->m_regexp = std::move(*regexp);
    component->m_group_names = generated.names;
    component->m_has_regexp_groups = std::ranges::any_of(
        *parts, [](const pattern::Part& part) { return part.type == pattern::PartType::Regexp; });

    const auto& p = *parts;
    if (p.size() == 1 && p[0].type == pattern::PartType::FullWildcard && p[0].prefix.empty() &&
        p[0].suffix.empty() && p[0].modifier == pattern::PartModifier::None) {
        component->m_shortcut = Shortcut::Anything;
    } else if (!options.ignore_case && std::ranges::all_of(p, [](const pattern::Part& part) {
                   return part.type == pattern::PartType::FixedText &&
                          part.modifier == pattern::PartModifier::None;
               })) {
        component->m_shortcut = Shortcut::Exactly;
        for (const auto& part : p) {
            component->m_exact_text += part.value;
        }
    }
    return component;
}

std::optional<ComponentResult> CompiledComponent::match(std::string_view input) const {
    ComponentResult result{.input = std::string(input), .groups = {}};
    switch (m_shortcut) {
        case Shortcut::Anything:
            result.groups.emplace(m_group_names.front(), std::string(input));
            return result;
        case Shortcut::Exactly:
            if (input != m_exact_text) {
                return std::nullopt;
            }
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
        result.groups.emplace(m_group_names[i],
                              i < captures->size() ? (*captures)[i] : std::nullopt);
    }
    return result;
}

bool CompiledComponent::test(std::string_view input) const {
    switch (m_shortcut) {
        case Shortcut::Anything:
            return true;
        case Shortcut::Exactly:
            return input == m_exact_text;
        case Shortcut::None:
            break;
    }
    return m_regexp.test(input);
}

bool CompiledComponent::matches_special_scheme() const {
    static constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp",   "file", "http",
                                                                        "https", "ws",   "wss"};
    return std::ranges::any_of(kSpecialSchemes,
                               [this](std::string_view scheme) { return test(scheme); });
}

}  // namespace pellany::url
