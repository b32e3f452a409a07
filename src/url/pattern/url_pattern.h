// The URL Pattern Standard (https://urlpattern.spec.whatwg.org/): a pattern made from a
// constructor string or from per-component texts, compiled once to one regular
// expression per component, and matched against URLs.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

namespace pellany::url {

// https://urlpattern.spec.whatwg.org/#dictdef-urlpatterninit
struct UrlPatternInit {
    std::optional<std::string> protocol;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> hostname;
    std::optional<std::string> port;
    std::optional<std::string> pathname;
    std::optional<std::string> search;
    std::optional<std::string> hash;
    std::optional<std::string> base_url;

    friend bool operator==(const UrlPatternInit&, const UrlPatternInit&) = default;
};

// https://urlpattern.spec.whatwg.org/#dictdef-urlpatternoptions
struct UrlPatternOptions {
    bool ignore_case = false;
};

// A TypeError of the standard, as a value.
struct PatternError {
    std::string reason;
};

// https://urlpattern.spec.whatwg.org/#dictdef-urlpatterncomponentresult
struct ComponentResult {
    std::string input;
    // Group name to matched text; nothing for an optional group that did not take part.
    std::map<std::string, std::optional<std::string>> groups;
};

// https://urlpattern.spec.whatwg.org/#dictdef-urlpatternresult
struct MatchResult {
    ComponentResult protocol, username, password, hostname, port, pathname, search, hash;
};

// The input to match: a URL text (with an optional base URL text) or an init record.
struct MatchInput {
    std::optional<std::string> text;
    std::optional<UrlPatternInit> init;
    std::optional<std::string> base_url;
};

// https://urlpattern.spec.whatwg.org/#parse-a-constructor-string: the components that a
// pattern written as one text names, before any defaults or base URL are applied. For
// callers that adjust the components before compiling them with the init form of create.
[[nodiscard]] std::expected<UrlPatternInit, PatternError> parse_constructor_string(
    std::string_view input);

class CompiledComponent;  // one component's pattern string, regular expression, group names

class UrlPattern {
  public:
    // https://urlpattern.spec.whatwg.org/#dom-urlpattern-urlpattern (string form).
    [[nodiscard]] static std::expected<UrlPattern, PatternError> create(
        std::string_view input, std::optional<std::string_view> base_url = std::nullopt,
        UrlPatternOptions options = {});
    // The same from an init record.
    [[nodiscard]] static std::expected<UrlPattern, PatternError> create(
        const UrlPatternInit& init, UrlPatternOptions options = {});

    // The pattern strings of each component after compiling
    // (https://urlpattern.spec.whatwg.org/#dom-urlpattern-protocol and the others).
    [[nodiscard]] const std::string& protocol() const;
    [[nodiscard]] const std::string& username() const;
    [[nodiscard]] const std::string& password() const;
    [[nodiscard]] const std::string& hostname() const;
    [[nodiscard]] const std::string& port() const;
    [[nodiscard]] const std::string& pathname() const;
    [[nodiscard]] const std::string& search() const;
    [[nodiscard]] const std::string& hash() const;
    [[nodiscard]] bool has_regexp_groups() const;

    // https://urlpattern.spec.whatwg.org/#url-pattern-match. An input that does not parse
    // or canonicalize gives nothing, as a non-match does; an input that is not one of the
    // three forms (a URL text with an optional base, an init record alone, or nothing,
    // which is the empty init record) is an error.
    [[nodiscard]] std::expected<std::optional<MatchResult>, PatternError> exec(
        const MatchInput& input) const;
    [[nodiscard]] bool test(const Url& url) const;
    [[nodiscard]] bool test(std::string_view url_text) const;

  private:
    UrlPattern() = default;
    [[nodiscard]] bool test_record(const UrlRecord& url) const;
    // Compiled components are immutable, so copies of a pattern share them.
    std::shared_ptr<const CompiledComponent> m_protocol, m_username, m_password, m_hostname, m_port,
        m_pathname, m_search, m_hash;
};

}  // namespace pellany::url
