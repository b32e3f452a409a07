// https://urlpattern.spec.whatwg.org/#parsing-patterns
#include <algorithm>
#include <optional>

#include "url/pattern/code_points.h"
#include "url/pattern/parts.h"
#include "url/pattern/tokenizer.h"

namespace pellany::url::pattern {

// No delimiter, no prefix, case-sensitive.
ComponentOptions default_options() {
    return {};
}
ComponentOptions hostname_options() {
    return {.delimiter = ".", .prefix = ""};
}
ComponentOptions pathname_options() {
    return {.delimiter = "/", .prefix = "/"};
}

namespace {

using Result = std::expected<void, PatternError>;

// Name, prefix and suffix stay empty.
Part fixed_text(std::string value, PartModifier modifier) {
    Part part;
    part.type = PartType::FixedText;
    part.value = std::move(value);
    part.modifier = modifier;
    return part;
}

// https://urlpattern.spec.whatwg.org/#pattern-parser; member names follow the standard's.
class PatternParser {
  public:
    // Keeps a reference to `options`, which must outlive the parser. The segment wildcard regexp
    // is built once for the comparisons in add_part.
    PatternParser(std::vector<Token> tokens, const ComponentOptions& options,
                  EncodingCallback encode)
        : m_tokens(std::move(tokens)),
          m_options(options),
          m_encode(encode),
          m_segment_wildcard_regexp(segment_wildcard_regexp(options)) {}

    // https://urlpattern.spec.whatwg.org/#parse-a-pattern-string, from step 3.
    std::expected<std::vector<Part>, PatternError> run() {
        // An iteration that matches no branch must consume an End token or the parse fails.
        while (m_index < m_tokens.size()) {
            const Token* char_token = try_consume(TokenType::Char);
            const Token* name_token = try_consume(TokenType::Name);
            const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
            if (name_token != nullptr || regexp_or_wildcard != nullptr) {
                // A character before a name or regexp becomes the part's prefix only when it
                // equals the options' prefix. Example in a pathname: "/:id" gives prefix "/",
                // while "-:id" moves "-" into the pending fixed text and leaves the prefix empty.
                std::string prefix = char_token != nullptr ? encode_utf8(char_token->value) : "";
                if (!prefix.empty() && prefix != m_options.prefix) {
                    m_pending_fixed_value += prefix;
                    prefix.clear();
                }
                // Pending fixed text is flushed first so the parts keep their order in the input.
                if (auto r = maybe_add_part_from_pending_fixed_value(); !r) {
                    return std::unexpected(r.error());
                }
                const Token* modifier_token = try_consume_modifier();
                if (auto r = add_part(prefix, name_token, regexp_or_wildcard, "", modifier_token);
                    !r) {
                    return std::unexpected(r.error());
                }
                continue;
            }
            const Token* fixed_token = char_token;
            // A character not followed by a name or regexp, or an escaped character, only
            // accumulates. It is encoded later together with its neighbours.
            if (fixed_token == nullptr) {
                fixed_token = try_consume(TokenType::EscapedChar);
            }
            if (fixed_token != nullptr) {
                m_pending_fixed_value += encode_utf8(fixed_token->value);
                continue;
            }
            if (try_consume(TokenType::Open) != nullptr) {
                // A brace group reads text, an optional name, an optional regexp or wildcard, more
                // text, then '}'.
                std::string prefix = consume_text();
                const Token* group_name = try_consume(TokenType::Name);
                const Token* group_regexp = try_consume_regexp_or_wildcard(group_name);
                std::string suffix = consume_text();
                if (try_consume(TokenType::Close) == nullptr) {
                    return std::unexpected(PatternError{"a '{' group is not closed by '}'"});
                }
                const Token* modifier_token = try_consume_modifier();
                if (auto r = add_part(prefix, group_name, group_regexp, suffix, modifier_token);
                    !r) {
                    return std::unexpected(r.error());
                }
                continue;
            }
            // Pending text is flushed before End, or before the error for an unexpected token.
            if (auto r = maybe_add_part_from_pending_fixed_value(); !r) {
                return std::unexpected(r.error());
            }
            if (try_consume(TokenType::End) == nullptr) {
                return std::unexpected(PatternError{
                    "unexpected '" + encode_utf8(m_tokens[m_index].value) + "' in a pattern"});
            }
        }
        return std::move(m_parts);
    }

  private:
    const Token* try_consume(TokenType type) {
        if (m_index >= m_tokens.size() || m_tokens[m_index].type != type) {
            return nullptr;
        }
        // The returned pointer stays valid because m_tokens is not changed after construction.
        return &m_tokens[m_index++];
    }

    const Token* try_consume_modifier() {
        const Token* token = try_consume(TokenType::OtherModifier);
        // An Asterisk token here is the "*" modifier, not a wildcard.
        return token != nullptr ? token : try_consume(TokenType::Asterisk);
    }

    const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
        const Token* token = try_consume(TokenType::Regexp);
        // '*' is a wildcard only without a name, so ":id*" reads the '*' as a modifier.
        if (name_token == nullptr && token == nullptr) {
            token = try_consume(TokenType::Asterisk);
        }
        return token;
    }

    std::string consume_text() {
        // May return an empty string when the next token is neither Char nor EscapedChar.
        std::string result;
        while (true) {
            const Token* token = try_consume(TokenType::Char);
            if (token == nullptr) {
                token = try_consume(TokenType::EscapedChar);
            }
            if (token == nullptr) {
                return result;
            }
            result += encode_utf8(token->value);
        }
    }

    Result maybe_add_part_from_pending_fixed_value() {
        // On an encoding failure the pending text is not cleared, but the error ends the parse.
        if (m_pending_fixed_value.empty()) {
            return {};
        }
        auto encoded = m_encode(m_pending_fixed_value);
        if (!encoded) {
            return std::unexpected(encoded.error());
        }
        m_pending_fixed_value.clear();
        m_parts.push_back(fixed_text(std::move(*encoded), PartModifier::None));
        return {};
    }

    // https://urlpattern.spec.whatwg.org/#add-a-part
    Result add_part(const std::string& prefix, const Token* name_token,
                    const Token* regexp_or_wildcard, const std::string& suffix,
                    const Token* modifier_token) {
        // Step 1-2.
        PartModifier modifier = PartModifier::None;
        // Any other OtherModifier value leaves the modifier None.
        if (modifier_token != nullptr) {
            if (modifier_token->value == U"?") {
                modifier = PartModifier::Optional;
            } else if (modifier_token->value == U"*") {
                modifier = PartModifier::ZeroOrMore;
            } else if (modifier_token->value == U"+") {
                modifier = PartModifier::OneOrMore;
            }
        }
        // Step 3: plain text without a modifier joins the pending fixed text.
        if (name_token == nullptr && regexp_or_wildcard == nullptr &&
            modifier == PartModifier::None) {
            // A brace group of plain text without a modifier, such as "{abc}", merges into the
            // surrounding fixed text. Its text arrives in `prefix`.
            m_pending_fixed_value += prefix;
            return {};
        }
        // Step 4.
        if (auto r = maybe_add_part_from_pending_fixed_value(); !r) {
            return r;
        }
        // Step 5: a group of plain text with a modifier.
        if (name_token == nullptr && regexp_or_wildcard == nullptr) {
            // An empty group with a modifier, such as "{}?", adds no part.
            if (prefix.empty()) {
                return {};
            }
            auto encoded = m_encode(prefix);
            if (!encoded) {
                return std::unexpected(encoded.error());
            }
            m_parts.push_back(fixed_text(std::move(*encoded), modifier));
            return {};
        }
        // Steps 6-12.
        std::string regexp_value;
        // A name alone means a segment wildcard, '*' a full wildcard, and otherwise the regexp
        // token's text is used.
        if (regexp_or_wildcard == nullptr) {
            regexp_value = m_segment_wildcard_regexp;
        } else if (regexp_or_wildcard->type == TokenType::Asterisk) {
            regexp_value = kFullWildcardRegexp;
        } else {
            regexp_value = encode_utf8(regexp_or_wildcard->value);
        }
        PartType type = PartType::Regexp;
        // A regexp written identical to a wildcard's text becomes that wildcard with an empty
        // value. Example in a pathname: ":id([^\/]+?)" is stored as a SegmentWildcard.
        if (regexp_value == m_segment_wildcard_regexp) {
            type = PartType::SegmentWildcard;
            regexp_value.clear();
        } else if (regexp_value == kFullWildcardRegexp) {
            type = PartType::FullWildcard;
            regexp_value.clear();
        }
        // Steps 13-16.
        std::string name;
        if (name_token != nullptr) {
            name = encode_utf8(name_token->value);
        } else {
            // Unnamed parts take 0, 1, 2... in order. The counter advances only for them.
            name = std::to_string(m_next_numeric_name++);
        }
        // Any earlier part with the same name, including a numbered one, is an error.
        const bool duplicate =
            std::ranges::any_of(m_parts, [&](const Part& part) { return part.name == name; });
        if (duplicate) {
            return std::unexpected(PatternError{"the group name '" + name + "' is used twice"});
        }
        // Steps 17-19.
        auto encoded_prefix = m_encode(prefix);
        if (!encoded_prefix) {
            return std::unexpected(encoded_prefix.error());
        }
        auto encoded_suffix = m_encode(suffix);
        if (!encoded_suffix) {
            return std::unexpected(encoded_suffix.error());
        }
        // The part's value is empty for both wildcard types.
        m_parts.push_back(Part{.type = type,
                               .value = std::move(regexp_value),
                               .modifier = modifier,
                               .name = std::move(name),
                               .prefix = std::move(*encoded_prefix),
                               .suffix = std::move(*encoded_suffix)});
        return {};
    }

    std::vector<Token> m_tokens;
    // Refers to the caller's options; nothing is copied.
    const ComponentOptions& m_options;
    EncodingCallback m_encode;
    std::string m_segment_wildcard_regexp;
    std::vector<Part> m_parts;
    std::string m_pending_fixed_value;
    // Index of the next unconsumed token.
    std::size_t m_index = 0;
    std::size_t m_next_numeric_name = 0;
};

}  // namespace

std::expected<std::vector<Part>, PatternError> parse_pattern_string(std::string_view input,
                                                                    const ComponentOptions& options,
                                                                    EncodingCallback encode) {
    // Strict tokenizing; its errors are returned unchanged.
    auto tokens = tokenize(decode_utf8(input), TokenizePolicy::Strict);
    if (!tokens) {
        return std::unexpected(tokens.error());
    }
    // The parser is a temporary, so the referenced options stay valid throughout run().
    return PatternParser(std::move(*tokens), options, encode).run();
}

}  // namespace pellany::url::pattern
