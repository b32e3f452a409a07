/*
 * Splits one URL-like pattern text into the separate component strings of a UrlPatternInit.
 * parse_constructor_string decodes the text to code points, tokenizes it leniently and hands both
 * to ConstructorStringParser, a state machine that walks the tokens once. Each state looks for the
 * delimiter tokens that end its component. change_state copies the text from m_component_start up
 * to the current token into the field of the state it leaves, fills in components that were
 * skipped, and moves the start past the delimiter. rewind sends the walk back to the component
 * start, so text first scanned in Init or Authority is read again under the state finally chosen.
 */
#include "url/pattern/constructor_string_parser.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "url/pattern/canonicalize.h"
#include "url/pattern/code_points.h"
#include "url/pattern/component.h"
#include "url/pattern/tokenizer.h"

namespace pellany::url::pattern {

namespace {

// Init and Authority only look ahead and own no field; Done stops the loop.
enum class State {
    Init,
    Protocol,
    Authority,
    Username,
    Password,
    Hostname,
    Port,
    Pathname,
    Search,
    Hash,
    Done,
};

// https://urlpattern.spec.whatwg.org/#constructor-string-parser; member names follow the
// standard's.
class ConstructorStringParser {
  public:
    // The token indices are offsets into `input`, so both must come from the same decoding.
    ConstructorStringParser(std::u32string input, std::vector<Token> tokens)
        : m_input(std::move(input)), m_tokens(std::move(tokens)) {}

    // https://urlpattern.spec.whatwg.org/#parse-a-constructor-string, from step 2.
    std::expected<UrlPatternInit, PatternError> run() {
        while (m_token_index < m_tokens.size()) {
            // Reset on every step; change_state and rewind set it to 0, so the token the index
            // then points at is examined next instead of skipped.
            m_token_increment = 1;
            // Step 2.2: the end of the input settles what an unfinished parse was.
            if (m_tokens[m_token_index].type == TokenType::End) {
                if (m_state == State::Init) {
                    // Reaching the end in Init means no ":" was found, so there is no protocol;
                    // the text is read again from its start. Example: "?q=1" becomes the search
                    // with skip 1, so the "?" is dropped, while "/a" becomes the pathname with
                    // skip 0 and keeps its "/".
                    rewind();
                    if (is_hash_prefix()) {
                        change_state(State::Hash, 1);
                    } else if (is_search_prefix()) {
                        change_state(State::Search, 1);
                    } else {
                        change_state(State::Pathname, 0);
                    }
                    m_token_index += m_token_increment;
                    continue;
                }
                if (m_state == State::Authority) {
                    rewind_and_set_state(State::Hostname);
                    m_token_index += m_token_increment;
                    continue;
                }
                // Skip 0 lets change_state write the open component up to the End token before the
                // loop stops.
                change_state(State::Done, 0);
                break;
            }
            // Steps 2.3-2.4: text inside "{...}" never ends a component.
            if (is_group_open()) {
                // Groups can nest; the depth counts opens against closes.
                ++m_group_depth;
                m_token_index += m_token_increment;
                continue;
            }
            if (m_group_depth > 0) {
                if (is_group_close()) {
                    // The Close token that ends the outermost group then goes on to the state
                    // checks below.
                    --m_group_depth;
                } else {
                    m_token_index += m_token_increment;
                    continue;
                }
            }
            // Step 2.5.
            switch (m_state) {
                case State::Init:
                    if (is_protocol_suffix()) {
                        // The first ":" shows a protocol exists; the walk rewinds so Protocol
                        // reads its text from the start and ends at this same ":".
                        rewind_and_set_state(State::Protocol);
                    }
                    break;
                case State::Protocol:
                    if (is_protocol_suffix()) {
                        // The special-scheme flag decides both the next state here and the default
                        // pathname that change_state fills in, so it is computed before the state
                        // changes.
                        if (auto r = compute_protocol_matches_special_scheme(); !r) {
                            return std::unexpected(r.error());
                        }
                        State next_state = State::Pathname;
                        std::size_t skip = 1;
                        if (next_is_authority_slashes()) {
                            next_state = State::Authority;
                            skip = 3;
                        } else if (m_protocol_matches_special_scheme) {
                            next_state = State::Authority;
                        }
                        change_state(next_state, skip);
                    }
                    break;
                case State::Authority:
                    if (is_identity_terminator()) {
                        // An "@" shows there is an identity, and "/", "?" or "#" shows there is
                        // none; both branches rewind so the text is read again from the
                        // authority's start.
                        rewind_and_set_state(State::Username);
                    } else if (is_pathname_start() || is_search_prefix() || is_hash_prefix()) {
                        rewind_and_set_state(State::Hostname);
                    }
                    break;
                case State::Username:
                    // ":" starts the password; "@" ends the identity without one.
                    if (is_password_prefix()) {
                        change_state(State::Password, 1);
                    } else if (is_identity_terminator()) {
                        change_state(State::Hostname, 1);
                    }
                    break;
                case State::Password:
                    if (is_identity_terminator()) {
                        change_state(State::Hostname, 1);
                    }
                    break;
                case State::Hostname:
                    // Brackets are counted so that the ":" characters in "[::1]" are not taken as
                    // the port prefix.
                    if (is_ipv6_open()) {
                        ++m_hostname_ipv6_bracket_depth;
                    } else if (is_ipv6_close()) {
                        --m_hostname_ipv6_bracket_depth;
                    } else if (is_port_prefix() && m_hostname_ipv6_bracket_depth == 0) {
                        change_state(State::Port, 1);
                    } else if (is_pathname_start()) {
                        // Skip 0 keeps the "/" as the first character of the pathname.
                        change_state(State::Pathname, 0);
                    } else {
                        change_state_at_search_or_hash();
                    }
                    break;
                case State::Port:
                    if (is_pathname_start()) {
                        change_state(State::Pathname, 0);
                    } else {
                        change_state_at_search_or_hash();
                    }
                    break;
                case State::Pathname:
                    change_state_at_search_or_hash();
                    break;
                case State::Search:
                    if (is_hash_prefix()) {
                        change_state(State::Hash, 1);
                    }
                    break;
                case State::Hash:
                case State::Done:
                    break;
            }
            m_token_index += m_token_increment;
        }
        // Step 3: a pattern that names a host but no port means the default port.
        if (m_result.hostname && !m_result.port) {
            m_result.port = std::string();
        }
        return std::move(m_result);
    }

  private:
    // Points to the result field that the state fills, or null for states that fill none, so
    // change_state writes a field only when it leaves a component state.
    std::optional<std::string>* field(State state) {
        switch (state) {
            case State::Protocol:
                return &m_result.protocol;
            case State::Username:
                return &m_result.username;
            case State::Password:
                return &m_result.password;
            case State::Hostname:
                return &m_result.hostname;
            case State::Port:
                return &m_result.port;
            case State::Pathname:
                return &m_result.pathname;
            case State::Search:
                return &m_result.search;
            case State::Hash:
                return &m_result.hash;
            case State::Init:
            case State::Authority:
            case State::Done:
                break;
        }
        return nullptr;
    }

    static bool is_one_of(State state, std::initializer_list<State> states) {
        for (const State s : states) {
            if (s == state) {
                return true;
            }
        }
        return false;
    }

    // https://urlpattern.spec.whatwg.org/#change-state
    void change_state(State new_state, std::size_t skip) {
        // Step 1.
        if (auto* target = field(m_state)) {
            *target = make_component_string();
        }
        // Step 2: components skipped over between two that were written get their
        // empty (or, for a special scheme, "/") values.
        if (m_state != State::Init && new_state != State::Done) {
            using enum State;
            // Example: "foo:bar" goes from Protocol to Pathname without a hostname, so the
            // hostname becomes ""; step 3 at the end then also sets the port to "".
            if (is_one_of(m_state, {Protocol, Authority, Username, Password}) &&
                is_one_of(new_state, {Port, Pathname, Search, Hash}) && !m_result.hostname) {
                m_result.hostname = std::string();
            }
            if (is_one_of(m_state, {Protocol, Authority, Username, Password, Hostname, Port}) &&
                is_one_of(new_state, {Search, Hash}) && !m_result.pathname) {
                m_result.pathname = m_protocol_matches_special_scheme ? "/" : "";
            }
            if (is_one_of(m_state,
                          {Protocol, Authority, Username, Password, Hostname, Port, Pathname}) &&
                new_state == Hash && !m_result.search) {
                m_result.search = std::string();
            }
        }
        // Steps 3-6.
        m_state = new_state;
        // The skip passes the delimiter tokens, the next component starts at the first token after
        // them, and an increment of 0 makes that token the next one examined.
        m_token_index += skip;
        m_component_start = m_token_index;
        m_token_increment = 0;
    }

    // The search and hash prefixes end every component from the hostname on.
    void change_state_at_search_or_hash() {
        if (is_search_prefix()) {
            change_state(State::Search, 1);
        } else if (is_hash_prefix()) {
            change_state(State::Hash, 1);
        }
    }

    void rewind() {
        // Going back to the component start also clears the increment, so the start token itself
        // is examined again.
        m_token_index = m_component_start;
        m_token_increment = 0;
    }

    void rewind_and_set_state(State state) {
        rewind();
        m_state = state;
    }

    const Token& safe_token(std::size_t index) const {
        // An index past the end reads the last token, so look-ahead such as
        // next_is_authority_slashes stays in bounds.
        return index < m_tokens.size() ? m_tokens[index] : m_tokens.back();
    }

    // https://urlpattern.spec.whatwg.org/#is-a-non-special-pattern-char
    bool is_non_special_pattern_char(std::size_t index, char32_t value) const {
        const Token& token = safe_token(index);
        // The token must be exactly this one code point and of a character type, so a ":" inside a
        // name or a regexp token does not count as a delimiter.
        if (token.value.size() != 1 || token.value[0] != value) {
            return false;
        }
        return token.type == TokenType::Char || token.type == TokenType::EscapedChar ||
               token.type == TokenType::InvalidChar;
    }

    bool is_protocol_suffix() const { return is_non_special_pattern_char(m_token_index, U':'); }
    bool next_is_authority_slashes() const {
        return is_non_special_pattern_char(m_token_index + 1, U'/') &&
               is_non_special_pattern_char(m_token_index + 2, U'/');
    }
    bool is_identity_terminator() const { return is_non_special_pattern_char(m_token_index, U'@'); }
    bool is_password_prefix() const { return is_non_special_pattern_char(m_token_index, U':'); }
    bool is_port_prefix() const { return is_non_special_pattern_char(m_token_index, U':'); }
    bool is_pathname_start() const { return is_non_special_pattern_char(m_token_index, U'/'); }
    bool is_hash_prefix() const { return is_non_special_pattern_char(m_token_index, U'#'); }
    bool is_ipv6_open() const { return is_non_special_pattern_char(m_token_index, U'['); }
    bool is_ipv6_close() const { return is_non_special_pattern_char(m_token_index, U']'); }
    bool is_group_open() const { return m_tokens[m_token_index].type == TokenType::Open; }
    bool is_group_close() const { return m_tokens[m_token_index].type == TokenType::Close; }

    // https://urlpattern.spec.whatwg.org/#is-a-search-prefix: a "?" that follows a name,
    // a regexp, a group or a wildcard is their modifier, not the start of the search.
    bool is_search_prefix() const {
        if (is_non_special_pattern_char(m_token_index, U'?')) {
            return true;
        }
        // A "?" of another token type can still start the search, unless the token before it shows
        // that the "?" is a modifier.
        if (m_tokens[m_token_index].value != U"?") {
            return false;
        }
        // At the first token nothing comes before, so the "?" cannot be a modifier.
        if (m_token_index == 0) {
            return true;
        }
        const TokenType previous = safe_token(m_token_index - 1).type;
        return previous != TokenType::Name && previous != TokenType::Regexp &&
               previous != TokenType::Close && previous != TokenType::Asterisk;
    }

    // https://urlpattern.spec.whatwg.org/#make-a-component-string
    std::string make_component_string() const {
        const std::size_t start = safe_token(m_component_start).index;
        // The max keeps the length from going below zero. The substring is cut by code-point
        // offsets and re-encoded as UTF-8.
        const std::size_t end = std::max(start, m_tokens[m_token_index].index);
        return encode_utf8(std::u32string_view(m_input).substr(start, end - start));
    }

    // https://urlpattern.spec.whatwg.org/#compute-protocol-matches-a-special-scheme-flag
    std::expected<void, PatternError> compute_protocol_matches_special_scheme() {
        // The protocol text is compiled with canonicalize_protocol and the default options, so a
        // protocol that fails to compile fails the whole parse.
        auto component = CompiledComponent::compile(make_component_string(), canonicalize_protocol,
                                                    default_options());
        if (!component) {
            return std::unexpected(component.error());
        }
        m_protocol_matches_special_scheme = (*component)->matches_special_scheme();
        return {};
    }

    std::u32string m_input;
    std::vector<Token> m_tokens;
    UrlPatternInit m_result;
    std::size_t m_component_start = 0;
    std::size_t m_token_index = 0;
    std::size_t m_token_increment = 1;
    std::size_t m_group_depth = 0;
    // Signed: a "]" before any "[" takes it below zero, and no port follows then.
    std::ptrdiff_t m_hostname_ipv6_bracket_depth = 0;
    // Set only when the protocol ends; until then a skipped pathname defaults to "".
    bool m_protocol_matches_special_scheme = false;
    State m_state = State::Init;
};

}  // namespace

std::expected<UrlPatternInit, PatternError> parse_constructor_string(std::string_view input) {
    // The tokens index this decoded buffer, which then moves into the parser.
    std::u32string code_points = decode_utf8(input);
    // Lenient, so characters that would be invalid in a pattern still become InvalidChar tokens,
    // which also count as delimiters.
    auto tokens = tokenize(code_points, TokenizePolicy::Lenient);
    if (!tokens) {
        return std::unexpected(tokens.error());
    }
    return ConstructorStringParser(std::move(code_points), std::move(*tokens)).run();
}

}  // namespace pellany::url::pattern
