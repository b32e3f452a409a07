// The URL Standard (https://url.spec.whatwg.org/) as this application uses it: parsing
// with an optional base, serializing, and application/x-www-form-urlencoded pairs.
//
// `UrlRecord` is the standard's URL record, field for field. `Url` wraps a record that
// the parser produced and adds the accessors the rest of the program reads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pellany::url {

// https://url.spec.whatwg.org/#concept-host
enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Host {
    HostKind kind = HostKind::Empty;
    // The host serialized (https://url.spec.whatwg.org/#concept-host-serializer):
    // an IPv6 address keeps its brackets, an opaque host keeps its case.
    std::string serialized;

    friend bool operator==(const Host&, const Host&) = default;
};

// A URL's path is either opaque (a single string, for URLs such as "mailto:a@b") or a
// list of segments.
using OpaquePath = std::string;
using PathSegments = std::vector<std::string>;

// https://url.spec.whatwg.org/#concept-url
struct UrlRecord {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<Host> host;
    std::optional<std::uint16_t> port;
    std::variant<PathSegments, OpaquePath> path = PathSegments{};
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    [[nodiscard]] bool has_opaque_path() const { return std::holds_alternative<OpaquePath>(path); }
    friend bool operator==(const UrlRecord&, const UrlRecord&) = default;
};

// The states of the basic URL parser (https://url.spec.whatwg.org/#concept-basic-url-parser).
enum class ParserState {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Hostname,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Parsing fails as a value: the standard's "failure". The reason is for diagnostics only.
struct ParseFailure {
    std::string reason;
};

// The basic URL parser without a state override: a new record from `input`, resolved
// against `base` when one is given.
[[nodiscard]] std::expected<UrlRecord, ParseFailure> basic_parse(std::string_view input,
                                                                 const UrlRecord* base = nullptr);

// The basic URL parser with a URL and a state override, as the URL setters and the
// URL Pattern canonicalizers run it: `url` is modified in place. A state override that
// the standard answers with "return" (without failure) is success.
[[nodiscard]] std::expected<void, ParseFailure> basic_parse_with_override(
    std::string_view input, UrlRecord& url, ParserState state_override);

// https://url.spec.whatwg.org/#concept-url-serializer
[[nodiscard]] std::string serialize(const UrlRecord& url);

// https://url.spec.whatwg.org/#url-path-serializer
[[nodiscard]] std::string serialize_path(const UrlRecord& url);

// https://url.spec.whatwg.org/#special-scheme and its default port.
[[nodiscard]] bool is_special_scheme(std::string_view scheme);
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

// https://url.spec.whatwg.org/#concept-host-parser. `is_opaque` is the "isOpaque" flag
// (true for hosts of non-special schemes).
[[nodiscard]] std::expected<Host, ParseFailure> parse_host(std::string_view input, bool is_opaque);

// https://url.spec.whatwg.org/#concept-domain-to-ascii, not strict.
[[nodiscard]] std::expected<std::string, ParseFailure> domain_to_ascii(std::string_view domain);

// Percent-encode sets (https://url.spec.whatwg.org/#percent-encoded-bytes).
enum class EncodeSet {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,
};

// https://url.spec.whatwg.org/#string-utf-8-percent-encode; `space_as_plus` is the
// form-urlencoded serializer's flag.
[[nodiscard]] std::string percent_encode(std::string_view input, EncodeSet set,
                                         bool space_as_plus = false);

// https://url.spec.whatwg.org/#percent-decode (bytes in, bytes out).
[[nodiscard]] std::string percent_decode(std::string_view input);

// A parsed URL with the accessors the application reads. Values come from the
// parser; nothing here changes a URL except `append_query_pairs`.
class Url {
  public:
    explicit Url(UrlRecord record);

    [[nodiscard]] const UrlRecord& record() const { return m_record; }

    // The href: the whole URL serialized.
    [[nodiscard]] const std::string& href() const { return m_href; }
    // The scheme without its colon, lower case ("https", "pellany").
    [[nodiscard]] const std::string& scheme() const { return m_record.scheme; }
    [[nodiscard]] const std::string& username() const { return m_record.username; }
    [[nodiscard]] const std::string& password() const { return m_record.password; }
    // The serialized host, or nothing when the URL has none ("pellany:ask").
    [[nodiscard]] std::optional<std::string> host() const;
    [[nodiscard]] std::optional<std::uint16_t> port() const { return m_record.port; }
    // The port, or the scheme's default port when none is written (443 for https).
    [[nodiscard]] std::optional<std::uint16_t> port_or_default() const;
    // The serialized path ("/app/ask"; the whole opaque path for "mailto:x").
    [[nodiscard]] std::string path() const;
    // The path's segments after the leading slash, split at every slash, with empty
    // segments dropped; no segments for an opaque path. Percent-escapes are kept.
    [[nodiscard]] std::vector<std::string> path_segments() const;
    [[nodiscard]] const std::optional<std::string>& query() const { return m_record.query; }
    [[nodiscard]] const std::optional<std::string>& fragment() const { return m_record.fragment; }
    // https://url.spec.whatwg.org/#concept-url-origin serialized ("null" when opaque).
    [[nodiscard]] std::string origin() const;

    // The URL API's getters (https://url.spec.whatwg.org/#api): "https:", "a.b:8080", …
    [[nodiscard]] std::string api_protocol() const;
    [[nodiscard]] std::string api_host() const;
    [[nodiscard]] std::string api_hostname() const;
    [[nodiscard]] std::string api_port() const;
    [[nodiscard]] std::string api_search() const;
    [[nodiscard]] std::string api_hash() const;

    // The query parsed as application/x-www-form-urlencoded.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> query_pairs() const;
    // The value of the first pair whose decoded key equals `key`, or nothing.
    [[nodiscard]] std::optional<std::string> query_value(std::string_view key) const;
    // Appends `pairs` to the query with the form-urlencoded serializer; a URL that gets
    // no pair keeps no query.
    void append_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

    friend bool operator==(const Url& a, const Url& b) { return a.m_href == b.m_href; }

  private:
    UrlRecord m_record;
    std::string m_href;
};

// Parses `input` as an absolute URL, or as a reference resolved against `base`.
[[nodiscard]] std::expected<Url, ParseFailure> parse(std::string_view input,
                                                     const Url* base = nullptr);

// Joins a reference onto a base URL (the URL Standard's parser with the base).
[[nodiscard]] std::expected<Url, ParseFailure> join(const Url& base, std::string_view reference);

// https://url.spec.whatwg.org/#concept-urlencoded-parser: a plus is a space, escapes
// are decoded, invalid UTF-8 is replaced (lossy).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(
    std::string_view input);

// https://url.spec.whatwg.org/#concept-urlencoded-serializer
[[nodiscard]] std::string serialize_form_urlencoded(
    const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace pellany::url
