/*
 * Builds a UrlPattern from either a constructor string or an init record, and matches URLs against
 * it. The string form of create parses the text into an init record, attaches the base URL, and
 * hands off to the init form. The init form processes the record, fills every unstated component
 * with "*", drops a special scheme's default port, and compiles eight components in a fixed order,
 * stopping at the first error. The protocol is compiled before the pathname because its compiled
 * component decides which pathname canonicalizer and options apply. exec and the test overloads
 * reduce the input to eight texts and ask each shared compiled component in turn; any component
 * that fails means no match.
 */
#include "url/pattern/url_pattern.h"

#include <array>

#include "url/pattern/canonicalize.h"
#include "url/pattern/component.h"
#include "url/pattern/constructor_string_parser.h"
#include "url/pattern/init.h"

namespace pellany::url {

namespace {

using pattern::ComponentOptions;
using Component = std::shared_ptr<const CompiledComponent>;

// https://urlpattern.spec.whatwg.org/#hostname-pattern-is-an-ipv6-address
bool hostname_pattern_is_ipv6_address(std::string_view input) {
    // Both tests below read input[1], so a one-character hostname pattern, even "[", is not taken
    // as IPv6.
    if (input.size() < 2) {
        return false;
    }
    // A leading "[" counts, and so do "{[" and "\[", where a group or an escape opens with the
    // bracket; for "{[::1]}" the first two characters are "{" and "[", so the IPv6 canonicalizer
    // is chosen.
    return input[0] == '[' || ((input[0] == '{' || input[0] == '\\') && input[1] == '[');
}

// The port text is compared literally with the decimal default: "https" with "443" is true, but
// "0443" is false, and a scheme without a default port, such as "file", is never true.
bool is_default_port(std::string_view scheme, std::string_view port) {
    const auto default_value = default_port(scheme);
    return default_value && port == std::to_string(*default_value);
}

}  // namespace

std::expected<UrlPatternInit, PatternError> parse_constructor_string(std::string_view input) {
    return pattern::parse_constructor_string(input);
}

std::expected<UrlPattern, PatternError> UrlPattern::create(std::string_view input,
                                                           std::optional<std::string_view> base_url,
                                                           UrlPatternOptions options) {
    // https://urlpattern.spec.whatwg.org/#url-pattern-create, step 2.
    auto init = pattern::parse_constructor_string(input);
    // A parse error is passed on unchanged, before the base URL is looked at.
    if (!init) {
        return std::unexpected(init.error());
    }
    if (!base_url && !init->protocol) {
        return std::unexpected(
            PatternError{"a relative pattern needs a base URL: '" + std::string(input) + "'"});
    }
    // The base travels inside the record, so the init form receives it as part of the record; a
    // base given with an absolute pattern is stored as well.
    if (base_url) {
        init->base_url = std::string(*base_url);
    }
    return create(*init, options);
}

// https://urlpattern.spec.whatwg.org/#url-pattern-create, from step 4.
std::expected<UrlPattern, PatternError> UrlPattern::create(const UrlPatternInit& init,
                                                           UrlPatternOptions options) {
    // Pattern mode of process_init; its error ends creation unchanged.
    auto processed = pattern::process_init(init, pattern::InitType::Pattern);
    if (!processed) {
        return std::unexpected(processed.error());
    }
    // Step 5: what the pattern does not say, it does not restrict.
    UrlPatternInit& p = *processed;
    // Pointers to the eight optional fields let one loop default each missing one; base_url is not
    // among them. An empty string counts as present and is kept, unlike a missing field, which
    // becomes "*".
    for (auto* field : {&p.protocol, &p.username, &p.password, &p.hostname, &p.port, &p.pathname,
                        &p.search, &p.hash}) {
        if (!*field) {
            *field = "*";
        }
    }
    // Step 6: "https://host:443" means the same as "https://host".
    if (is_special_scheme(*p.protocol) && is_default_port(*p.protocol, *p.port)) {
        p.port = "";
    }
    // Steps 7-18.
    UrlPattern result;
    // Reports an error as a value; the target is assigned only on success, so a failed compile
    // leaves that slot null, and result is then dropped.
    const auto compile =
        [](Component& target, const std::string& input, pattern::EncodingCallback encode,
           const ComponentOptions& component_options) -> std::optional<PatternError> {
        auto component = CompiledComponent::compile(input, encode, component_options);
        if (!component) {
            return component.error();
        }
        target = std::move(*component);
        return std::nullopt;
    };
    // defaults ignore the caller's ignore_case and serve protocol, username, password and port.
    // compile_options carry ignore_case and serve an opaque pathname, search and hash. Hostname
    // has its own options and never takes ignore_case.
    const ComponentOptions defaults = pattern::default_options();
    ComponentOptions compile_options = defaults;
    compile_options.ignore_case = options.ignore_case;
    // Each later step runs only while no error is set, so the first failing component's error is
    // returned and nothing after it is compiled.
    std::optional<PatternError> error =
        compile(result.m_protocol, *p.protocol, pattern::canonicalize_protocol, defaults);
    if (!error) {
        error = compile(result.m_username, *p.username, pattern::canonicalize_username, defaults);
    }
    if (!error) {
        error = compile(result.m_password, *p.password, pattern::canonicalize_password, defaults);
    }
    if (!error) {
        // The canonicalizer depends on the hostname pattern's own text: "[::1]" goes through the
        // IPv6 canonicalizer, and "*.example.com" goes through the ordinary one.
        error =
            compile(result.m_hostname, *p.hostname,
                    hostname_pattern_is_ipv6_address(*p.hostname)
                        ? pattern::canonicalize_ipv6_hostname
                        : static_cast<pattern::EncodingCallback>(pattern::canonicalize_hostname),
                    pattern::hostname_options());
    }
    if (!error) {
        error =
            compile(result.m_port, *p.port,
                    static_cast<pattern::EncodingCallback>(pattern::canonicalize_port), defaults);
    }
    // m_protocol can be dereferenced here because an empty error means the protocol step
    // succeeded. A protocol pattern that can match a special scheme gets segment-path
    // canonicalization with the pathname options; any other gets opaque-path canonicalization.
    if (!error) {
        if (result.m_protocol->matches_special_scheme()) {
            ComponentOptions path_options = pattern::pathname_options();
            path_options.ignore_case = options.ignore_case;
            error = compile(result.m_pathname, *p.pathname, pattern::canonicalize_pathname,
                            path_options);
        } else {
            error = compile(result.m_pathname, *p.pathname, pattern::canonicalize_opaque_pathname,
                            compile_options);
        }
    }
    if (!error) {
        error = compile(result.m_search, *p.search, pattern::canonicalize_search, compile_options);
    }
    if (!error) {
        error = compile(result.m_hash, *p.hash, pattern::canonicalize_hash, compile_options);
    }
    // With no error, all eight slots are set, so the accessors below dereference them without
    // checks.
    if (error) {
        return std::unexpected(std::move(*error));
    }
    return result;
}

// create sets all eight components before it returns a pattern, and copies share them, so each
// accessor returns the compiled component's pattern string.
const std::string& UrlPattern::protocol() const {
    return m_protocol->pattern_string();
}
const std::string& UrlPattern::username() const {
    return m_username->pattern_string();
}
const std::string& UrlPattern::password() const {
    return m_password->pattern_string();
}
const std::string& UrlPattern::hostname() const {
    return m_hostname->pattern_string();
}
const std::string& UrlPattern::port() const {
    return m_port->pattern_string();
}
const std::string& UrlPattern::pathname() const {
    return m_pathname->pattern_string();
}
const std::string& UrlPattern::search() const {
    return m_search->pattern_string();
}
const std::string& UrlPattern::hash() const {
    return m_hash->pattern_string();
}

// Returns true at the first component that reports a regexp group; the order of the checks does
// not change the answer.
bool UrlPattern::has_regexp_groups() const {
    for (const auto* component : {&m_protocol, &m_username, &m_password, &m_hostname, &m_port,
                                  &m_pathname, &m_search, &m_hash}) {
        if ((*component)->has_regexp_groups()) {
            return true;
        }
    }
    return false;
}

namespace {

// The eight texts that a URL presents to the components
// (https://urlpattern.spec.whatwg.org/#url-pattern-match, step 12).
struct Inputs {
    std::string protocol, username, password, hostname, port, pathname, search, hash;
};

Inputs inputs_of(const UrlRecord& url) {
    return Inputs{
        .protocol = url.scheme,
        .username = url.username,
        .password = url.password,
        .hostname = url.host ? url.host->serialized : std::string(),
        .port = url.port ? std::to_string(*url.port) : std::string(),
        .pathname = serialize_path(url),
        .search = url.query.value_or(""),
        .hash = url.fragment.value_or(""),
    };
}

}  // namespace

// https://urlpattern.spec.whatwg.org/#url-pattern-match
std::expected<std::optional<MatchResult>, PatternError> UrlPattern::exec(
    const MatchInput& input) const {
    // All eight texts start empty, which is what an input with neither text nor init is matched
    // against.
    Inputs in;
    // An init record excludes both a URL text and a base URL; either combination is an error, not
    // a non-match.
    if (input.init) {
        // Step 11.
        if (input.text) {
            return std::unexpected(PatternError{"a match input is both a URL and an init record"});
        }
        if (input.base_url) {
            return std::unexpected(
                PatternError{"a base URL cannot be given beside an init record"});
        }
        auto applied = pattern::process_init(*input.init, pattern::InitType::Url);
        // A record that URL-mode processing rejects is a non-match (nullopt), not an error.
        if (!applied) {
            return std::nullopt;
        }
        in = Inputs{
            .protocol = applied->protocol.value_or(""),
            .username = applied->username.value_or(""),
            .password = applied->password.value_or(""),
            .hostname = applied->hostname.value_or(""),
            .port = applied->port.value_or(""),
            .pathname = applied->pathname.value_or(""),
            .search = applied->search.value_or(""),
            .hash = applied->hash.value_or(""),
        };
    } else if (input.text) {
        // Step 12.
        std::optional<UrlRecord> base;
        // A base text that does not parse makes the whole input a non-match, as does a URL text
        // that fails to parse against the base.
        if (input.base_url) {
            auto parsed = basic_parse(*input.base_url);
            if (!parsed) {
                return std::nullopt;
            }
            base = std::move(*parsed);
        }
        auto url = basic_parse(*input.text, base ? &*base : nullptr);
        if (!url) {
            return std::nullopt;
        }
        in = inputs_of(*url);
    } else if (input.base_url) {
        // A base URL with no URL to resolve is a caller error, unlike a parse failure.
        return std::unexpected(PatternError{"a base URL cannot be given without a URL"});
    }
    // Steps 13-32; an empty input is the empty init record, all of whose texts are empty.
    MatchResult result;
    // Each row binds a compiled component, the text it sees and the result slot it fills, in the
    // same order that create compiles them.
    const std::array<std::tuple<const Component*, const std::string*, ComponentResult*>, 8> steps{{
        {&m_protocol, &in.protocol, &result.protocol},
        {&m_username, &in.username, &result.username},
        {&m_password, &in.password, &result.password},
        {&m_hostname, &in.hostname, &result.hostname},
        {&m_port, &in.port, &result.port},
        {&m_pathname, &in.pathname, &result.pathname},
        {&m_search, &in.search, &result.search},
        {&m_hash, &in.hash, &result.hash},
    }};
    // The first component that fails to match ends exec with nullopt, and the partly filled result
    // is discarded.
    for (const auto& [component, text, target] : steps) {
        auto matched = (*component)->match(*text);
        if (!matched) {
            return std::nullopt;
        }
        *target = std::move(*matched);
    }
    return result;
}

bool UrlPattern::test(const Url& url) const {
    return test_record(url.record());
}

// Matches like exec does for a URL text without a base, but && stops at the first failing
// component and no groups are built.
bool UrlPattern::test_record(const UrlRecord& url) const {
    const Inputs in = inputs_of(url);
    return m_protocol->test(in.protocol) && m_username->test(in.username) &&
           m_password->test(in.password) && m_hostname->test(in.hostname) &&
           m_port->test(in.port) && m_pathname->test(in.pathname) && m_search->test(in.search) &&
           m_hash->test(in.hash);
}

// A text that fails to parse is simply false; there is no base URL and no error channel here.
bool UrlPattern::test(std::string_view url_text) const {
    auto url = basic_parse(url_text);
    return url && test_record(*url);
}

}  // namespace pellany::url
