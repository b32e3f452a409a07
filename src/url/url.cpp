// The `Url` wrapper: accessors over a parsed record, origin, and query pairs.
#include "url/url.h"

#include <string>
#include <utility>
#include <vector>

namespace pellany::url {

// m_record is declared before m_href, so serialize sees the moved-in record. href is cached, so
// any change to m_record must recompute it, as append_query_pairs does.
Url::Url(UrlRecord record) : m_record(std::move(record)), m_href(serialize(m_record)) {}

std::optional<std::string> Url::host() const {
    if (!m_record.host) {
        return std::nullopt;
    }
    return m_record.host->serialized;
}

// An explicit port wins; otherwise the scheme's default is used, which is nothing for file and
// non-special schemes.
std::optional<std::uint16_t> Url::port_or_default() const {
    return m_record.port ? m_record.port : default_port(m_record.scheme);
}

std::string Url::path() const {
    return serialize_path(m_record);
}

// Empty segments are dropped, so "/a//b/" yields ["a","b"].
std::vector<std::string> Url::path_segments() const {
    std::vector<std::string> out;
    if (const auto* segments = std::get_if<PathSegments>(&m_record.path)) {
        for (const std::string& segment : *segments) {
            if (!segment.empty()) {
                out.push_back(segment);
            }
        }
    }
    return out;
}

// https://url.spec.whatwg.org/#concept-url-origin, serialized as
// https://html.spec.whatwg.org/multipage/browsers.html#ascii-serialisation-of-an-origin
std::string Url::origin() const {
    const std::string& scheme = m_record.scheme;
    if (scheme == "blob") {
        // A blob URL without a registered entry takes the origin of the URL in its path,
        // but only when that is a web URL.
        const auto inner = parse(path());
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) {
            return inner->origin();
        }
        return "null";
    }
    // Only these five schemes get a tuple origin, and file and every other scheme fall through to
    // "null". The port is written only when the record holds one.
    if (scheme == "ftp" || scheme == "http" || scheme == "https" || scheme == "ws" ||
        scheme == "wss") {
        std::string out = scheme + "://";
        out += m_record.host ? m_record.host->serialized : std::string();
        if (m_record.port) {
            out += ':';
            out += std::to_string(*m_record.port);
        }
        return out;
    }
    return "null";
}

std::string Url::api_protocol() const {
    return m_record.scheme + ':';
}

// Host "a.b" with port 8080 gives "a.b:8080"; with no port, just the host; with no host, "".
std::string Url::api_host() const {
    if (!m_record.host) {
        return {};
    }
    if (!m_record.port) {
        return m_record.host->serialized;
    }
    return m_record.host->serialized + ':' + std::to_string(*m_record.port);
}

std::string Url::api_hostname() const {
    return m_record.host ? m_record.host->serialized : std::string();
}

std::string Url::api_port() const {
    return m_record.port ? std::to_string(*m_record.port) : std::string();
}

// A present but empty query gives "" here, just as an absent one does, whereas serialize keeps the
// "?".
std::string Url::api_search() const {
    if (!m_record.query || m_record.query->empty()) {
        return {};
    }
    return '?' + *m_record.query;
}

std::string Url::api_hash() const {
    if (!m_record.fragment || m_record.fragment->empty()) {
        return {};
    }
    return '#' + *m_record.fragment;
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
    if (!m_record.query) {
        return {};
    }
    return parse_form_urlencoded(*m_record.query);
}

// Parses the whole query on each call and returns the first match only: for "a=1&a=2" and key "a"
// the result is "1". The pairs vector lives for the whole loop, so moving a value out of it is
// fine.
std::optional<std::string> Url::query_value(std::string_view key) const {
    for (auto& [name, value] : query_pairs()) {
        if (name == key) {
            return std::move(value);
        }
    }
    return std::nullopt;
}

void Url::append_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // With no pairs the URL is left untouched, so a URL without a query keeps none.
    if (pairs.empty()) {
        return;
    }
    // The pairs already in the query are kept as written, not parsed and re-serialized.
    std::string& query = m_record.query ? *m_record.query : m_record.query.emplace();
    // A separator goes only between old and new text: query "a=1" plus {b,2} gives "a=1&b=2",
    // while an empty or absent query gives "b=2".
    if (!query.empty()) {
        query += '&';
    }
    query += serialize_form_urlencoded(pairs);
    m_href = serialize(m_record);
}

// The base Url contributes only its record, and a failure's reason is passed on unchanged.
std::expected<Url, ParseFailure> parse(std::string_view input, const Url* base) {
    auto record = basic_parse(input, base == nullptr ? nullptr : &base->record());
    if (!record) {
        return std::unexpected(std::move(record.error()));
    }
    return Url(std::move(*record));
}

// The same as parse with the arguments in the other order.
std::expected<Url, ParseFailure> join(const Url& base, std::string_view reference) {
    return parse(reference, &base);
}

}  // namespace pellany::url
