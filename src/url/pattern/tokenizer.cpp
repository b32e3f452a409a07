/*
 * Splits a URL pattern string of UTF-32 code points into a flat list of tokens that ends in an End
 * token. tokenize builds a one-shot Tokenizer. Its run loop reads the code point at m_index and
 * picks a token type from that character. Multi-character tokens go to escaped_char, name or
 * regexp. Every token is appended through add_token, which also moves m_index to the start of the
 * next token, so each helper decides where scanning resumes. Under the Strict policy, malformed
 * input aborts with an error; otherwise it becomes an InvalidChar token and scanning goes on.
 */
#include "url/pattern/tokenizer.h"

#include <unicode/uchar.h>

namespace pellany::url::pattern {

// '$' is accepted at any position. Otherwise the first code point must be '_' or an ICU ID_Start
// character, and later ones must be ZWNJ (U+200C), ZWJ (U+200D) or an ID_Continue character.
bool is_valid_name_code_point(char32_t code_point, NamePosition position) {
    const auto c = static_cast<UChar32>(code_point);
    if (code_point == U'$') {
        return true;
    }
    if (position == NamePosition::First) {
        return code_point == U'_' || u_hasBinaryProperty(c, UCHAR_ID_START);
    }
    return code_point == 0x200C || code_point == 0x200D ||
           u_hasBinaryProperty(c, UCHAR_ID_CONTINUE);
}

namespace {

bool is_ascii(char32_t c) {
    return c <= 0x7F;
}

// https://urlpattern.spec.whatwg.org/#tokenizer; member names follow the standard's.
class Tokenizer {
  public:
    // Only a view of the input is kept, so the input must outlive the Tokenizer. Each instance
    // serves one run call, because run moves its token vector out.
    Tokenizer(std::u32string_view input, TokenizePolicy policy)
        : m_input(input), m_policy(policy) {}

    // https://urlpattern.spec.whatwg.org/#tokenize
    std::expected<std::vector<Token>, PatternError> run() {
        // Each pass re-reads from m_index. Every branch must advance m_index through add_token or
        // tokenizing_error, or the loop would revisit the same position forever.
        while (m_index < m_input.size()) {
            seek_and_get_next_code_point(m_index);
            bool ok = true;
            switch (m_code_point) {
                case U'*':
                    add_token_with_default_position_and_length(TokenType::Asterisk);
                    break;
                case U'+':
                case U'?':
                    add_token_with_default_position_and_length(TokenType::OtherModifier);
                    break;
                case U'\\':
                    ok = escaped_char();
                    break;
                case U'{':
                    add_token_with_default_position_and_length(TokenType::Open);
                    break;
                case U'}':
                    add_token_with_default_position_and_length(TokenType::Close);
                    break;
                case U':':
                    ok = name();
                    break;
                case U'(':
                    ok = regexp();
                    break;
                default:
                    add_token_with_default_position_and_length(TokenType::Char);
                    break;
            }
            if (!ok) {
                return std::unexpected(PatternError{m_error});
            }
        }
        // The End token has an empty value at the input size, so even empty input yields exactly
        // one token.
        add_token_with_default_length(TokenType::End, m_index, m_index);
        return std::move(m_tokens);
    }

  private:
    // There is no bounds check; callers only call this while m_next_index is below the input size.
    void get_next_code_point() { m_code_point = m_input[m_next_index++]; }

    void seek_and_get_next_code_point(std::size_t index) {
        m_next_index = index;
        get_next_code_point();
    }

    void add_token(TokenType type, std::size_t next_position, std::size_t value_position,
                   std::size_t value_length) {
        // A token's position is always m_index, the start of the whole lexeme, even when its value
        // starts later, as with escaped chars and names.
        m_tokens.push_back(
            Token{type, m_index, std::u32string(m_input.substr(value_position, value_length))});
        m_index = next_position;
    }

    void add_token_with_default_length(TokenType type, std::size_t next_position,
                                       std::size_t value_position) {
        add_token(type, next_position, value_position, next_position - value_position);
    }

    void add_token_with_default_position_and_length(TokenType type) {
        add_token_with_default_length(type, m_next_index, m_index);
    }

    // Returns false when the policy is strict and the error ends tokenizing.
    bool tokenizing_error(std::size_t next_position, std::size_t value_position,
                          const char* reason) {
        if (m_policy == TokenizePolicy::Strict) {
            m_error = reason;
            return false;
        }
        // In lenient mode, the text from value_position up to next_position becomes an InvalidChar
        // token, and scanning resumes at next_position.
        add_token_with_default_length(TokenType::InvalidChar, next_position, value_position);
        return true;
    }

    bool escaped_char() {
        // m_index holds the backslash, so if the backslash is the last code point there is nothing
        // to escape.
        if (m_index == m_input.size() - 1) {
            return tokenizing_error(m_next_index, m_index, "a pattern ends with a backslash");
        }
        const std::size_t escaped_index = m_next_index;
        get_next_code_point();
        // The value is just the escaped code point. For example, "\*" at 0 gives EscapedChar "*",
        // and scanning resumes at 2.
        add_token_with_default_length(TokenType::EscapedChar, m_next_index, escaped_index);
        return true;
    }

    bool name() {
        std::size_t name_position = m_next_index;
        const std::size_t name_start = name_position;
        while (name_position < m_input.size()) {
            seek_and_get_next_code_point(name_position);
            const auto position =
                name_position == name_start ? NamePosition::First : NamePosition::Rest;
            if (!is_valid_name_code_point(m_code_point, position)) {
                break;
            }
            name_position = m_next_index;
        }
        // No valid code point followed the ':'. Since the value spans m_index to name_start, only
        // the ':' becomes InvalidChar in lenient mode. For a valid name, ":a1-" at 0 reads 'a' as
        // First and '1' as Rest, breaks at '-', and gives Name "a1" resuming at 3.
        if (name_position <= name_start) {
            return tokenizing_error(name_start, m_index, "a ':' is not followed by a group name");
        }
        add_token_with_default_length(TokenType::Name, name_position, name_start);
        return true;
    }

    // Reads a regexp group up to its balancing ')'. Only ASCII is allowed inside, and
    // every nested group must start with "(?" so that it captures nothing of its own.
    bool regexp() {
        // The depth count includes the '(' at m_index. The group ends when its balancing ')'
        // brings depth back to zero.
        std::size_t depth = 1;
        std::size_t regexp_position = m_next_index;
        const std::size_t regexp_start = regexp_position;
        const char* error = nullptr;
        while (regexp_position < m_input.size()) {
            seek_and_get_next_code_point(regexp_position);
            if (!is_ascii(m_code_point)) {
                error = "a regexp group holds a non-ASCII character";
                break;
            }
            // Only the code point right after the outer '(' is checked here; a '?' there is
            // rejected.
            if (regexp_position == regexp_start && m_code_point == U'?') {
                error = "a regexp group starts with '?'";
                break;
            }
            if (m_code_point == U'\\') {
                if (regexp_position == m_input.size() - 1) {
                    error = "a regexp group ends with a backslash";
                    break;
                }
                // The backslash and the escaped code point are consumed together, so an escaped
                // '(' or ')' never changes depth.
                get_next_code_point();
                if (!is_ascii(m_code_point)) {
                    error = "a regexp group escapes a non-ASCII character";
                    break;
                }
                regexp_position = m_next_index;
                continue;
            }
            if (m_code_point == U')') {
                --depth;
                if (depth == 0) {
                    regexp_position = m_next_index;
                    break;
                }
            } else if (m_code_point == U'(') {
                ++depth;
                if (regexp_position == m_input.size() - 1) {
                    error = "a regexp group is not closed";
                    break;
                }
                // This peeks at the following code point, then restores m_next_index so that the
                // '?' is scanned normally on the next pass.
                const std::size_t temporary_position = m_next_index;
                get_next_code_point();
                if (m_code_point != U'?') {
                    error = "a regexp group holds a capturing group";
                    break;
                }
                m_next_index = temporary_position;
            }
            regexp_position = m_next_index;
        }
        // In lenient mode only the opening '(' becomes InvalidChar. Scanning then resumes just
        // inside the group, so its contents are re-tokenized as ordinary tokens.
        if (error != nullptr) {
            return tokenizing_error(regexp_start, m_index, error);
        }
        if (depth != 0) {
            return tokenizing_error(regexp_start, m_index, "a regexp group is not closed");
        }
        // regexp_position sits just past the closing ')', so subtracting one leaves it out. For
        // example, "(ab)" at 0 has start 1 and position 4, giving length 2, value "ab", and the
        // next token at 4.
        const std::size_t regexp_length = regexp_position - regexp_start - 1;
        if (regexp_length == 0) {
            return tokenizing_error(regexp_start, m_index, "a regexp group is empty");
        }
        add_token(TokenType::Regexp, regexp_position, regexp_start, regexp_length);
        return true;
    }

    std::u32string_view m_input;
    TokenizePolicy m_policy;
    std::vector<Token> m_tokens;
    // m_index is the start of the current lexeme, while m_next_index is just past the code point
    // last read into m_code_point.
    std::size_t m_index = 0;
    std::size_t m_next_index = 0;
    char32_t m_code_point = 0;
    // This is set only when a Strict-policy error stops tokenizing.
    std::string m_error;
};

}  // namespace

std::expected<std::vector<Token>, PatternError> tokenize(std::u32string_view input,
                                                         TokenizePolicy policy) {
    // A temporary Tokenizer is used, so each call starts at index 0 with no tokens.
    return Tokenizer(input, policy).run();
}

}  // namespace pellany::url::pattern
