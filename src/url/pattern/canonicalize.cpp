#include "url/pattern/canonicalize.h"

#include "url/url.h"

namespace pellany::url::pattern {

namespace {

std::unexpected<PatternError> invalid(std::string_view what, std::string_view value) {
    return std::unexpected(
        PatternError{"invalid " + std::string(what) + " '" + std::string(value) + "'"});
}

// https://urlpattern.spec.whatwg.org/#create-a-dummy-url
UrlRecord dummy_url() {
    static const UrlRecord dummy = [] {
        auto parsed = basic_parse("https://dummy.invalid/");
        return parsed ? *parsed : UrlRecord{};
    }();
    return dummy;
}

// Only a named protocol changes the dummy URL's scheme; without one the special
// "https" rules apply, as they do when nothing says otherwise.
UrlRecord dummy_url_for(std::optional<std::string_view> protocol) {
    UrlRecord url = dummy_url();
    if (protocol && !protocol->empty()) {
        url.scheme = std::string(*protocol);
    }
    return url;
}

// The search and the hash: the dummy URL's `field` starts empty and the parser, started
// in `state`, fills it.
Canonical canonicalize_in_state(std::string_view value,
                                std::optional<std::string> UrlRecord::*field, ParserState state,
                                std::string_view what) {
    if (value.empty()) {
        return std::string();
    }
    UrlRecord url = dummy_url();
    url.*field = std::string();
    if (!basic_parse_with_override(value, url, state)) {
        return invalid(what, value);
    }
    return (url.*field).value_or(std::string());
}

}  // namespace

// https://urlpattern.spec.whatwg.org/#canonicalize-a-protocol. The state override is not
// used: it carries restrictions meant for the protocol setter only.
Canonical canonicalize_protocol(std::string_view value) {
    if (value.empty()) {
        return std::string();
    }
    auto parsed = basic_parse(std::string(value) + "://dummy.test");
    if (!parsed) {
        return invalid("protocol", value);
    }
    return parsed->scheme;
}

// https://urlpattern.spec.whatwg.org/#canonicalize-a-username
Canonical canonicalize_username(std::string_view value) {
    return percent_encode(value, EncodeSet::Userinfo);
}

// https://urlpattern.spec.whatwg.org/#canonicalize-a-password
Canonical canonicalize_password(std::string_view value) {
    return percent_encode(value, EncodeSet::Userinfo);
}

Canonical canonicalize_hostname(std::string_view value) {
    return canonicalize_hostname(value, std::nullopt);
}

// https://urlpattern.spec.whatwg.org/#canonicalize-a-hostname
Canonical canonicalize_hostname(std::string_view value, std::optional<std::string_view> protocol) {
    if (value.empty()) {
        return std::string();
    }
    UrlRecord url = dummy_url_for(protocol);
    if (!basic_parse_with_override(value, url, ParserState::Hostname)) {
        return invalid("hostname", value);
    }
    return url.host ? url.host->serialized : std::string();
}

// https://urlpattern.spec.whatwg.org/#canonicalize-an-ipv6-hostname
Canonical canonicalize_ipv6_hostname(std::string_view value) {
    std::string result;
    result.reserve(value.size());
    for (const char c : value) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '[' && c != ']' && c != ':') {
            return invalid("IPv6 hostname", value);
        }
        result.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return result;
}

Canonical canonicalize_port(std::string_view value) {
    return canonicalize_port(value, std::nullopt);
}

// https://urlpattern.spec.whatwg.org/#canonicalize-a-port. Unlike the others this starts
// from an empty URL record: without a protocol no port is a default port, so a pattern's
// "443" stays "443".
Canonical canonicalize_port(std::string_view value, std::optional<std::string_view> protocol) {
    if (value.empty()) {
        return std::string();
    }
    UrlRecord url;
    if (protocol) {
        url.scheme = std::string(*protocol);
    }
    if (!basic_parse_with_override(value, url, ParserState::Port)) {
        return invalid("port", value);
    }
    return url.port ? std::to_string(*url.port) : std::string();
}

// https://urlpattern.spec.whatwg.org/#canonicalize-a-pathname. A relative pathname is
// parsed behind "/-" so that the path state does not resolve its first segment, and the
// two code points are taken off again.
Canonical canonicalize_pathname(std::string_view value) {
    if (value.empty()) {
        return std::string();
    }
    const bool leading_slash = value.front() == '/';
    std::string modified = leading_slash ? "" : "/-";
    modified += value;
    UrlRecord url = dummy_url();
    url.path = PathSegments{};
    if (!basic_parse_with_override(modified, url, ParserState::PathStart)) {
        return invalid("pathname", value);
    }
    std::string result = serialize_path(url);
    if (!leading_slash) {
        // Dot segments can remove the "/-" itself ("a/../.." leaves "/").
        result.erase(0, std::min<std::size_t>(2, result.size()));
    }
    return result;
}

// https://urlpattern.spec.whatwg.org/#canonicalize-an-opaque-pathname
Canonical canonicalize_opaque_pathname(std::string_view value) {
    if (value.empty()) {
        return std::string();
    }
    UrlRecord url;
    url.path = OpaquePath{};
    if (!basic_parse_with_override(value, url, ParserState::OpaquePath)) {
        return invalid("pathname", value);
    }
    return serialize_path(url);
}

// https://urlpattern.spec.whatwg.org/#canonicalize-a-search
Canonical canonicalize_search(std::string_view value) {
    return canonicalize_in_state(value, &UrlRecord::query, ParserState::Query, "search");
}

// https://urlpattern.spec.whatwg.org/#canonicalize-a-hash
Canonical canonicalize_hash(std::string_view value) {
    return canonicalize_in_state(value, &UrlRecord::fragment, ParserState::Fragment, "hash");
}

}  // namespace pellany::url::pattern
