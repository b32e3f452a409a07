// The basic URL parser (https://url.spec.whatwg.org/#concept-basic-url-parser).
//
// The input is walked byte by byte. Every character the parser acts on is ASCII, and a
// non-ASCII character's bytes are only ever copied or percent-encoded one by one, which
// is what encoding the whole character would give, so bytes can stand in for code points
// once the input is well-formed UTF-8 (the parser makes sure of that first).
#include <cstddef>
#include <string>

#include "url/internal.h"
#include "url/url.h"

namespace pellany::url {
namespace {

using detail::is_ascii_alpha;
using detail::is_ascii_alphanumeric;
using detail::is_ascii_digit;

// Sentinel fed to the states once the pointer runs past the input. It is negative so it can never
// equal a byte value, which the loop widens to 0–255 first.
constexpr int kEof = -1;

// What a state tells the loop after handling one code point.
enum class Step { Continue, Return, Fail };

// A single unsigned comparison covers both the C0 controls (0x00–0x1F) and the space (0x20). Bytes
// 0x80 and above stay, so trimming never cuts into a multibyte character.
[[nodiscard]] bool is_c0_control_or_space(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

// https://url.spec.whatwg.org/#windows-drive-letter
[[nodiscard]] bool is_windows_drive_letter(std::string_view s) {
    // Both "C:" and "C|" count here. Only the first form is normalized.
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

[[nodiscard]] bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
[[nodiscard]] bool starts_with_windows_drive_letter(std::string_view s) {
    // Checking the size first keeps substr(0, 2) from being taken on a one-byte input.
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) {
        return false;
    }
    // The drive letter must stand alone or be followed by a delimiter: "C:/x" and "C:#f" qualify,
    // while "C:x" does not.
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

[[nodiscard]] bool is_single_dot_segment(std::string_view s) {
    // The comparison ignores case, so "%2E" is a single-dot segment too.
    return s == "." || detail::ascii_iequals(s, "%2e");
}

[[nodiscard]] bool is_double_dot_segment(std::string_view s) {
    // Each mix of a literal dot and an encoded dot in either case counts, e.g. ".%2E" or "%2e%2E".
    return s == ".." || detail::ascii_iequals(s, ".%2e") || detail::ascii_iequals(s, "%2e.") ||
           detail::ascii_iequals(s, "%2e%2e");
}

[[nodiscard]] bool includes_credentials(const UrlRecord& url) {
    // A password alone, with an empty username, already counts as credentials.
    return !url.username.empty() || !url.password.empty();
}

// https://url.spec.whatwg.org/#shorten-a-urls-path
void shorten_path(const UrlRecord& url, PathSegments& path) {
    if (url.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
        return;
    }
    if (!path.empty()) {
        // An empty path is left alone, so ".." above the root has no effect.
        path.pop_back();
    }
}

// Removes the tabs and newlines that may appear anywhere in the input and, for a new URL,
// the C0 controls and spaces around it; also makes the input well-formed UTF-8.
[[nodiscard]] std::string prepare_input(std::string_view input, bool trim) {
    // Only basic_parse trims; setters pass false, so a setter's leading or trailing spaces reach
    // the states.
    if (trim) {
        while (!input.empty() && is_c0_control_or_space(input.front())) {
            input.remove_prefix(1);
        }
        while (!input.empty() && is_c0_control_or_space(input.back())) {
            input.remove_suffix(1);
        }
    }
    // When there is no tab or newline to strip, the copy loop is skipped and the view goes
    // straight to UTF-8 repair.
    if (input.find_first_of("\t\n\r") == std::string_view::npos) {
        return detail::utf8_decode_lossy(input);
    }
    std::string out;
    out.reserve(input.size());
    for (const char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') {
            out += c;
        }
    }
    // The repair runs after stripping, on the bytes the states will actually walk.
    return detail::utf8_decode_lossy(out);
}

class Parser {
  public:
    // The parser keeps a reference to `url` and writes into it as it goes, so the record must
    // outlive run(). With no override, the state machine begins at SchemeStart.
    Parser(std::string input, const UrlRecord* base, UrlRecord& url,
           std::optional<ParserState> state_override)
        : m_input(std::move(input)),
          m_base(base),
          m_url(url),
          m_override(state_override),
          m_state(state_override.value_or(ParserState::SchemeStart)) {}

    // The state machine's loop: one code point (or the end) per turn.
    [[nodiscard]] std::expected<void, ParseFailure> run() {
        // The size is made signed so it can be compared with m_pointer, which states may move to
        // -1.
        const auto size = static_cast<std::ptrdiff_t>(m_input.size());
        while (true) {
            // Any position outside the input reads as kEof. The end is therefore seen exactly
            // once, at m_pointer == size, unless a state steps back and has it read again.
            const int c = (m_pointer >= 0 && m_pointer < size)
                              ? static_cast<unsigned char>(m_input[m_pointer])
                              : kEof;
            Step step = Step::Continue;
            switch (m_state) {
                case ParserState::SchemeStart:
                    step = scheme_start(c);
                    break;
                case ParserState::Scheme:
                    step = scheme(c);
                    break;
                case ParserState::NoScheme:
                    step = no_scheme(c);
                    break;
                case ParserState::SpecialRelativeOrAuthority:
                    step = special_relative_or_authority(c);
                    break;
                case ParserState::PathOrAuthority:
                    step = path_or_authority(c);
                    break;
                case ParserState::Relative:
                    step = relative(c);
                    break;
                case ParserState::RelativeSlash:
                    step = relative_slash(c);
                    break;
                case ParserState::SpecialAuthoritySlashes:
                    step = special_authority_slashes(c);
                    break;
                case ParserState::SpecialAuthorityIgnoreSlashes:
                    step = special_authority_ignore_slashes(c);
                    break;
                case ParserState::Authority:
                    step = authority(c);
                    break;
                // Host and Hostname share one handler; the only difference is that a Hostname
                // override rejects a port.
                case ParserState::Host:
                case ParserState::Hostname:
                    step = host(c);
                    break;
                case ParserState::Port:
                    step = port(c);
                    break;
                case ParserState::File:
                    step = file(c);
                    break;
                case ParserState::FileSlash:
                    step = file_slash(c);
                    break;
                case ParserState::FileHost:
                    step = file_host(c);
                    break;
                case ParserState::PathStart:
                    step = path_start(c);
                    break;
                case ParserState::Path:
                    step = path(c);
                    break;
                case ParserState::OpaquePath:
                    step = opaque_path(c);
                    break;
                case ParserState::Query:
                    step = query(c);
                    break;
                case ParserState::Fragment:
                    step = fragment(c);
                    break;
            }
            // On failure the reason recorded by fail() is returned, and whatever the states
            // already wrote to m_url stays there.
            if (step == Step::Fail) {
                return std::unexpected(ParseFailure{m_failure});
            }
            if (step == Step::Return || m_pointer >= size) {
                return {};
            }
            ++m_pointer;
        }
    }

  private:
    // Only string literals are passed, so the stored pointer stays valid after the parser is gone.
    [[nodiscard]] Step fail(const char* reason) {
        m_failure = reason;
        return Step::Fail;
    }

    // This is re-evaluated from the current scheme on every call, so it changes once the scheme
    // state assigns m_url.scheme.
    [[nodiscard]] bool special() const { return is_special_scheme(m_url.scheme); }

    // The input after the current code point.
    [[nodiscard]] std::string_view remaining() const {
        // This is an empty view when the current code point is the last one or the end.
        const auto next = static_cast<std::size_t>(m_pointer + 1);
        return next < m_input.size() ? std::string_view(m_input).substr(next) : std::string_view();
    }

    // The input from the current code point on.
    [[nodiscard]] std::string_view from_pointer() const {
        // A pointer of -1 is read as 0. A pointer at or past the end gives an empty view.
        const auto here = static_cast<std::size_t>(m_pointer < 0 ? 0 : m_pointer);
        return here < m_input.size() ? std::string_view(m_input).substr(here) : std::string_view();
    }

    // The URL's path as a list. A caller running the parser with a state override on a
    // URL whose path is opaque gets a failure instead of undefined behaviour.
    [[nodiscard]] PathSegments* segments() { return std::get_if<PathSegments>(&m_url.path); }

    // A backslash acts as a slash only for special schemes; elsewhere it is an ordinary path byte.
    [[nodiscard]] bool is_special_backslash(int c) const { return c == '\\' && special(); }

    // Many states begin an empty query or fragment on "?" or "#".
    void enter_query() {
        // The query becomes an engaged but empty string, so a trailing "?" leaves a present, empty
        // query rather than no query.
        m_url.query = std::string();
        m_state = ParserState::Query;
    }
    void enter_fragment() {
        m_url.fragment = std::string();
        m_state = ParserState::Fragment;
    }

    // https://url.spec.whatwg.org/#scheme-start-state
    [[nodiscard]] Step scheme_start(int c) {
        // The end is excluded before the cast, so kEof is never tested as a character.
        if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
            m_buffer += detail::to_ascii_lower(static_cast<char>(c));
            m_state = ParserState::Scheme;
            return Step::Continue;
        }
        // Without an override, the same code point is handed to NoScheme by stepping back one.
        if (!m_override) {
            m_state = ParserState::NoScheme;
            --m_pointer;
            return Step::Continue;
        }
        return fail("scheme does not start with a letter");
    }

    // https://url.spec.whatwg.org/#scheme-state
    [[nodiscard]] Step scheme(int c) {
        // The cast is only used after c is known not to be kEof.
        const auto ch = static_cast<char>(c);
        if (c != kEof && (is_ascii_alphanumeric(ch) || ch == '+' || ch == '-' || ch == '.')) {
            m_buffer += detail::to_ascii_lower(ch);
            return Step::Continue;
        }
        if (c == ':') {
            // 2.1. A setter may not move a URL between special and non-special schemes,
            // nor give a scheme that cannot carry them to a URL with credentials or port.
            if (m_override) {
                // Returning here ends run() with success but leaves the scheme unchanged, so a
                // rejected setter value is silently ignored.
                if (special() != is_special_scheme(m_buffer)) {
                    return Step::Return;
                }
                // A URL with a username, password or port cannot be switched to "file".
                if ((includes_credentials(m_url) || m_url.port) && m_buffer == "file") {
                    return Step::Return;
                }
                // A file URL with an empty host cannot change scheme either.
                if (m_url.scheme == "file" && m_url.host && m_url.host->kind == HostKind::Empty) {
                    return Step::Return;
                }
            }
            // 2.2.-2.3.
            m_url.scheme = m_buffer;
            if (m_override) {
                // A port equal to the new scheme's default is dropped; for example, port 443 goes
                // away when the scheme becomes "https".
                if (m_url.port && m_url.port == default_port(m_url.scheme)) {
                    m_url.port.reset();
                }
                return Step::Return;
            }
            // 2.4.-2.9.
            m_buffer.clear();
            // The checks run in order: file first, then a special scheme matching the base (which
            // may be relative), then any other special scheme, then non-special schemes by whether
            // "/" follows.
            if (m_url.scheme == "file") {
                m_state = ParserState::File;
            } else if (special() && m_base != nullptr && m_base->scheme == m_url.scheme) {
                m_state = ParserState::SpecialRelativeOrAuthority;
            } else if (special()) {
                m_state = ParserState::SpecialAuthoritySlashes;
            } else if (remaining().starts_with('/')) {
                m_state = ParserState::PathOrAuthority;
                ++m_pointer;
            } else {
                // A non-special URL with no "/" after the colon, such as "mailto:x", gets an
                // opaque path instead of a segment list.
                m_url.path = OpaquePath();
                m_state = ParserState::OpaquePath;
            }
            return Step::Continue;
        }
        if (!m_override) {
            // No scheme after all: start over from the first code point.
            m_buffer.clear();
            m_state = ParserState::NoScheme;
            // Setting the pointer to -1 makes the loop's increment land on 0, so NoScheme re-reads
            // the whole input.
            m_pointer = -1;
            return Step::Continue;
        }
        return fail("scheme has an invalid code point");
    }

    // https://url.spec.whatwg.org/#no-scheme-state
    [[nodiscard]] Step no_scheme(int c) {
        // A base with an opaque path can only resolve a fragment-only input such as "#top".
        if (m_base == nullptr || (m_base->has_opaque_path() && c != '#')) {
            return fail("relative URL without a base");
        }
        if (m_base->has_opaque_path() && c == '#') {
            m_url.scheme = m_base->scheme;
            m_url.path = m_base->path;
            m_url.query = m_base->query;
            enter_fragment();
            return Step::Continue;
        }
        // The same code point is handed to Relative or File by stepping back one.
        m_state = m_base->scheme != "file" ? ParserState::Relative : ParserState::File;
        --m_pointer;
        return Step::Continue;
    }

    // https://url.spec.whatwg.org/#special-relative-or-authority-state
    [[nodiscard]] Step special_relative_or_authority(int c) {
        // With "//", the pointer skips the second slash. Otherwise Relative re-reads the current
        // code point, so "/x" is treated as a path relative to the base.
        if (c == '/' && remaining().starts_with('/')) {
            m_state = ParserState::SpecialAuthorityIgnoreSlashes;
            ++m_pointer;
        } else {
            m_state = ParserState::Relative;
            --m_pointer;
        }
        return Step::Continue;
    }

    // https://url.spec.whatwg.org/#path-or-authority-state
    [[nodiscard]] Step path_or_authority(int c) {
        if (c == '/') {
            m_state = ParserState::Authority;
        } else {
            m_state = ParserState::Path;
            --m_pointer;
        }
        return Step::Continue;
    }

    // https://url.spec.whatwg.org/#relative-state
    [[nodiscard]] Step relative(int c) {
        // Relative is only reached through NoScheme or SpecialRelativeOrAuthority, both of which
        // need a base; this check still guards the dereference.
        if (m_base == nullptr) {
            return fail("relative URL without a base");
        }
        m_url.scheme = m_base->scheme;
        // Only the scheme is taken from the base before a leading slash, because the authority may
        // still be replaced.
        if (c == '/' || is_special_backslash(c)) {
            m_state = ParserState::RelativeSlash;
            return Step::Continue;
        }
        // Every other input inherits the whole base before being narrowed: "?q" keeps the base
        // path, and "#f" also keeps the base query.
        m_url.username = m_base->username;
        m_url.password = m_base->password;
        m_url.host = m_base->host;
        m_url.port = m_base->port;
        m_url.path = m_base->path;
        m_url.query = m_base->query;
        if (c == '?') {
            enter_query();
        } else if (c == '#') {
            enter_fragment();
        } else if (c != kEof) {
            m_url.query.reset();
            PathSegments* path = segments();
            if (path == nullptr) {
                return fail("base URL has an opaque path");
            }
            shorten_path(m_url, *path);
            m_state = ParserState::Path;
            --m_pointer;
        }
        return Step::Continue;
    }

    // https://url.spec.whatwg.org/#relative-slash-state
    [[nodiscard]] Step relative_slash(int c) {
        if (m_base == nullptr) {
            return fail("relative URL without a base");
        }
        // For special schemes both "/" and "\" start the authority; for other schemes only "/"
        // does.
        if (special() && (c == '/' || c == '\\')) {
            m_state = ParserState::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
            m_state = ParserState::Authority;
        } else {
            m_url.username = m_base->username;
            m_url.password = m_base->password;
            m_url.host = m_base->host;
            m_url.port = m_base->port;
            m_state = ParserState::Path;
            --m_pointer;
        }
        return Step::Continue;
    }

    // https://url.spec.whatwg.org/#special-authority-slashes-state
    [[nodiscard]] Step special_authority_slashes(int c) {
        // The state always moves on. The pointer either skips the second "/" or steps back, so a
        // missing slash is tolerated and the code point is read again.
        m_state = ParserState::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/')) {
            ++m_pointer;
        } else {
            --m_pointer;
        }
        return Step::Continue;
    }

    // https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
    [[nodiscard]] Step special_authority_ignore_slashes(int c) {
        if (c != '/' && c != '\\') {
            m_state = ParserState::Authority;
            --m_pointer;
        }
        return Step::Continue;
    }

    // https://url.spec.whatwg.org/#authority-state
    [[nodiscard]] Step authority(int c) {
        // Authority bytes are collected raw in m_buffer until it is known whether they are
        // userinfo or host.
        if (c == '@') {
            // 1.1.-1.4. Everything up to the last "@" is userinfo; an earlier "@" is data.
            if (m_at_sign_seen) {
                // A second "@" means the previous one was data. It is put back, escaped, ahead of
                // the bytes collected since, because those were already split off when the earlier
                // "@" was seen.
                m_buffer.insert(0, "%40");
            }
            m_at_sign_seen = true;
            for (const char b : m_buffer) {
                // Only the first ":" across all userinfo chunks splits username from password.
                // Later colons go into the password, encoded like any other byte.
                if (b == ':' && !m_password_token_seen) {
                    m_password_token_seen = true;
                    continue;
                }
                std::string& target = m_password_token_seen ? m_url.password : m_url.username;
                detail::append_percent_encoded(target, b, EncodeSet::Userinfo);
            }
            m_buffer.clear();
            return Step::Continue;
        }
        if (c == kEof || c == '/' || c == '?' || c == '#' || is_special_backslash(c)) {
            // 2. The buffer was the host (and port): read it again in the host state.
            if (m_at_sign_seen && m_buffer.empty()) {
                return fail("credentials without a host");
            }
            m_pointer -= static_cast<std::ptrdiff_t>(m_buffer.size()) + 1;
            m_buffer.clear();
            m_state = ParserState::Host;
            return Step::Continue;
        }
        m_buffer += static_cast<char>(c);
        return Step::Continue;
    }

    // https://url.spec.whatwg.org/#host-state, also the hostname state.
    [[nodiscard]] Step host(int c) {
        // Setting host on a file URL goes through FileHost instead, which handles "localhost" and
        // drive letters.
        if (m_override && m_url.scheme == "file") {
            --m_pointer;
            m_state = ParserState::FileHost;
            return Step::Continue;
        }
        // A colon inside brackets belongs to an IPv6 literal, so in "[::1]:8080" only the final
        // colon starts the port.
        if (c == ':' && !m_inside_brackets) {
            if (m_buffer.empty()) {
                return fail("port without a host");
            }
            if (m_override == ParserState::Hostname) {
                return fail("hostname with a port");
            }
            // The host is parsed from the whole buffer at once. The second argument is true only
            // for non-special schemes.
            auto parsed = parse_host(m_buffer, !special());
            if (!parsed) {
                return fail("invalid host");
            }
            m_url.host = std::move(*parsed);
            m_buffer.clear();
            m_state = ParserState::Port;
            return Step::Continue;
        }
        if (c == kEof || c == '/' || c == '?' || c == '#' || is_special_backslash(c)) {
            // Stepping back lets PathStart see the delimiter that ended the host.
            --m_pointer;
            if (special() && m_buffer.empty()) {
                return fail("special URL without a host");
            }
            // A setter may not empty the host of a URL that has credentials or a port; the URL is
            // left as it was.
            if (m_override && m_buffer.empty() && (includes_credentials(m_url) || m_url.port)) {
                return Step::Return;
            }
            auto parsed = parse_host(m_buffer, !special());
            if (!parsed) {
                return fail("invalid host");
            }
            m_url.host = std::move(*parsed);
            m_buffer.clear();
            m_state = ParserState::PathStart;
            // With an override, parsing stops once the host is set, so setter input such as "h/x"
            // does not touch the path.
            return m_override ? Step::Return : Step::Continue;
        }
        if (c == '[') {
            m_inside_brackets = true;
        } else if (c == ']') {
            m_inside_brackets = false;
        }
        m_buffer += static_cast<char>(c);
        return Step::Continue;
    }

    // https://url.spec.whatwg.org/#port-state
    [[nodiscard]] Step port(int c) {
        if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
            m_buffer += static_cast<char>(c);
            return Step::Continue;
        }
        // Under an override, any non-digit ends the port, so setter input "8080abc" gives 8080.
        // Without an override, "abc" after digits is a failure.
        if (c == kEof || c == '/' || c == '?' || c == '#' || is_special_backslash(c) ||
            m_override) {
            if (!m_buffer.empty()) {
                // Leading zeros are allowed, so the digits are summed with an early stop
                // rather than limited by count.
                unsigned long value = 0;
                for (const char d : m_buffer) {
                    // The check after each digit keeps value at most 65535 before the next
                    // multiply, so it cannot overflow. Leading zeros add nothing: "000080" gives
                    // 80.
                    value = value * 10 + static_cast<unsigned long>(d - '0');
                    if (value > 65535) {
                        return fail("port out of range");
                    }
                }
                const auto port = static_cast<std::uint16_t>(value);
                if (port == default_port(m_url.scheme)) {
                    m_url.port.reset();
                } else {
                    m_url.port = port;
                }
                m_buffer.clear();
                if (m_override) {
                    return Step::Return;
                }
            }
            if (m_override) {
                return fail("port is not a number");
            }
            m_state = ParserState::PathStart;
            --m_pointer;
            return Step::Continue;
        }
        return fail("port has an invalid code point");
    }

    // https://url.spec.whatwg.org/#file-state
    [[nodiscard]] Step file(int c) {
        // A file URL starts with a default-constructed host. Each branch below replaces it or
        // keeps it.
        m_url.scheme = "file";
        m_url.host = Host{};
        if (c == '/' || c == '\\') {
            m_state = ParserState::FileSlash;
            return Step::Continue;
        }
        if (m_base != nullptr && m_base->scheme == "file") {
            // A relative file input inherits the base's host, path and query, the same way
            // Relative does.
            m_url.host = m_base->host;
            m_url.path = m_base->path;
            m_url.query = m_base->query;
            if (c == '?') {
                enter_query();
            } else if (c == '#') {
                enter_fragment();
            } else if (c != kEof) {
                m_url.query.reset();
                PathSegments* path = segments();
                if (path == nullptr) {
                    return fail("base URL has an opaque path");
                }
                if (!starts_with_windows_drive_letter(from_pointer())) {
                    shorten_path(m_url, *path);
                } else {
                    path->clear();
                }
                m_state = ParserState::Path;
                --m_pointer;
            }
            return Step::Continue;
        }
        // Without a file base, the input is a path from the root of an empty host.
        m_state = ParserState::Path;
        --m_pointer;
        return Step::Continue;
    }

    // https://url.spec.whatwg.org/#file-slash-state
    [[nodiscard]] Step file_slash(int c) {
        if (c == '/' || c == '\\') {
            m_state = ParserState::FileHost;
            return Step::Continue;
        }
        if (m_base != nullptr && m_base->scheme == "file") {
            m_url.host = m_base->host;
            const auto* base_path = std::get_if<PathSegments>(&m_base->path);
            PathSegments* path = segments();
            if (path != nullptr && base_path != nullptr && !base_path->empty() &&
                !starts_with_windows_drive_letter(from_pointer()) &&
                is_normalized_windows_drive_letter(base_path->front())) {
                path->push_back(base_path->front());
            }
        }
        m_state = ParserState::Path;
        --m_pointer;
        return Step::Continue;
    }

    // https://url.spec.whatwg.org/#file-host-state
    [[nodiscard]] Step file_host(int c) {
        // In file URLs a backslash always ends the host, whether or not special() has been set
        // yet.
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --m_pointer;
            if (!m_override && is_windows_drive_letter(m_buffer)) {
                // The buffer stays: the path state takes it as the drive letter.
                m_state = ParserState::Path;
                return Step::Continue;
            }
            if (m_buffer.empty()) {
                m_url.host = Host{};
                if (m_override) {
                    return Step::Return;
                }
                m_state = ParserState::PathStart;
                return Step::Continue;
            }
            auto parsed = parse_host(m_buffer, !special());
            if (!parsed) {
                return fail("invalid host");
            }
            if (parsed->serialized == "localhost") {
                *parsed = Host{};
            }
            m_url.host = std::move(*parsed);
            if (m_override) {
                return Step::Return;
            }
            m_buffer.clear();
            m_state = ParserState::PathStart;
            return Step::Continue;
        }
        m_buffer += static_cast<char>(c);
        return Step::Continue;
    }

    // https://url.spec.whatwg.org/#path-start-state
    [[nodiscard]] Step path_start(int c) {
        // For special schemes one leading "/" or "\" is consumed; anything else is re-read by
        // Path.
        if (special()) {
            m_state = ParserState::Path;
            if (c != '/' && c != '\\') {
                --m_pointer;
            }
        } else if (!m_override && c == '?') {
            enter_query();
        } else if (!m_override && c == '#') {
            enter_fragment();
        } else if (c != kEof) {
            m_state = ParserState::Path;
            if (c != '/') {
                --m_pointer;
            }
        } else if (m_override && !m_url.host) {
            PathSegments* path = segments();
            if (path == nullptr) {
                return fail("URL has an opaque path");
            }
            path->emplace_back();
        }
        return Step::Continue;
    }

    // https://url.spec.whatwg.org/#path-state
    [[nodiscard]] Step path(int c) {
        // A URL with an opaque path, reached here through an override, fails instead of being
        // changed.
        PathSegments* path = segments();
        if (path == nullptr) {
            return fail("URL has an opaque path");
        }
        const bool slash = c == '/' || is_special_backslash(c);
        // Under an override, "?" and "#" do not end the path; they are encoded into the segment
        // like other bytes.
        if (c == kEof || slash || (!m_override && (c == '?' || c == '#'))) {
            // For "/a/b/../c", at the "/" after ".." the segment "b" is popped and nothing is
            // pushed, giving [a, c]. For "/a/.." at the end, "a" is popped and an empty segment is
            // pushed, so the path serializes as "/".
            if (is_double_dot_segment(m_buffer)) {
                shorten_path(m_url, *path);
                if (!slash) {
                    path->emplace_back();
                }
            } else if (is_single_dot_segment(m_buffer) && !slash) {
                path->emplace_back();
            } else if (!is_single_dot_segment(m_buffer)) {
                // Only the first segment of a file path is normalized, so "C|" becomes "C:".
                if (m_url.scheme == "file" && path->empty() && is_windows_drive_letter(m_buffer)) {
                    m_buffer[1] = ':';
                }
                path->push_back(m_buffer);
            }
            m_buffer.clear();
            if (c == '?') {
                enter_query();
            } else if (c == '#') {
                enter_fragment();
            }
            return Step::Continue;
        }
        // Path bytes are encoded one at a time as they arrive, so m_buffer already holds the
        // encoded segment that the dot checks compare.
        detail::append_percent_encoded(m_buffer, static_cast<char>(c), EncodeSet::Path);
        return Step::Continue;
    }

    // https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
    [[nodiscard]] Step opaque_path(int c) {
        // The path must already be opaque, which the scheme state or the caller sets up.
        auto* path = std::get_if<OpaquePath>(&m_url.path);
        if (path == nullptr) {
            return fail("URL path is not opaque");
        }
        if (c == '?') {
            enter_query();
        } else if (c == '#') {
            enter_fragment();
        } else if (c == ' ') {
            // A space right before the query or fragment is escaped, so that the path
            // never ends in a space that serializing and parsing again would lose.
            const std::string_view rest = remaining();
            *path += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
        } else if (c != kEof) {
            // Each byte, including each byte of a multibyte character, is encoded separately.
            detail::append_percent_encoded(*path, static_cast<char>(c), EncodeSet::C0Control);
        }
        return Step::Continue;
    }

    // https://url.spec.whatwg.org/#query-state
    [[nodiscard]] Step query(int c) {
        // Query bytes are collected raw and encoded in one pass when the query ends. Under an
        // override, "#" is part of the query.
        if ((!m_override && c == '#') || c == kEof) {
            // Special schemes use their own query set.
            const EncodeSet set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
            // The encoded text is appended to the query begun by enter_query, or to a new one when
            // a caller started in this state with no query.
            std::string& target = m_url.query ? *m_url.query : m_url.query.emplace();
            target += percent_encode(m_buffer, set);
            m_buffer.clear();
            if (c == '#') {
                enter_fragment();
            }
        } else if (c != kEof) {
            m_buffer += static_cast<char>(c);
        }
        return Step::Continue;
    }

    // https://url.spec.whatwg.org/#fragment-state
    [[nodiscard]] Step fragment(int c) {
        // Fragment bytes are encoded as they arrive; the end adds nothing.
        if (c != kEof) {
            std::string& target = m_url.fragment ? *m_url.fragment : m_url.fragment.emplace();
            detail::append_percent_encoded(target, static_cast<char>(c), EncodeSet::Fragment);
        }
        return Step::Continue;
    }

    // The parser owns the prepared copy, so views from remaining() and from_pointer() stay valid
    // for its whole life.
    std::string m_input;
    const UrlRecord* m_base;
    UrlRecord& m_url;
    std::optional<ParserState> m_override;
    ParserState m_state;
    // One buffer is shared by the scheme, authority, host, port, file host and path states. Each
    // state clears it before moving on, except when FileHost leaves a drive letter in it for Path.
    std::string m_buffer;
    // The pointer is signed because states step back from 0 to -1 and the loop's increment brings
    // it back.
    std::ptrdiff_t m_pointer = 0;
    // These flags are never reset, so they carry across "@" signs and brackets for the whole
    // authority.
    bool m_at_sign_seen = false;
    bool m_inside_brackets = false;
    bool m_password_token_seen = false;
    // This stays empty unless fail() has run.
    const char* m_failure = "";
};

}  // namespace

std::expected<UrlRecord, ParseFailure> basic_parse(std::string_view input, const UrlRecord* base) {
    UrlRecord url;
    // A new URL is parsed from the trimmed input into a fresh record, which is returned only on
    // success.
    Parser parser(prepare_input(input, true), base, url, std::nullopt);
    if (auto result = parser.run(); !result) {
        return std::unexpected(result.error());
    }
    return url;
}

std::expected<void, ParseFailure> basic_parse_with_override(std::string_view input, UrlRecord& url,
                                                            ParserState state_override) {
    // A setter parses untrimmed input without a base, straight into the caller's record. Changes
    // made before a failure or an early return stay in it.
    Parser parser(prepare_input(input, false), nullptr, url, state_override);
    return parser.run();
}

}  // namespace pellany::url
