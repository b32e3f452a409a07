// The URL serializer and the facts about special schemes.
#include <array>
#include <string>

#include "url/url.h"

namespace pellany::url {
namespace {

// A special scheme and its default port; file has none, so the port is optional.
struct SpecialScheme {
    std::string_view name;
    std::optional<std::uint16_t> port;
};

// https://url.spec.whatwg.org/#special-scheme
constexpr std::array<SpecialScheme, 6> kSpecialSchemes = {{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// The comparison is exact and case-sensitive over the six entries: "https" is found, but "HTTPS"
// is not special here.
[[nodiscard]] const SpecialScheme* find_special(std::string_view scheme) {
    for (const SpecialScheme& s : kSpecialSchemes) {
        if (s.name == scheme) {
            return &s;
        }
    }
    return nullptr;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
    return find_special(scheme) != nullptr;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    const SpecialScheme* s = find_special(scheme);
    // An unknown scheme (nullptr) and file's missing port both come out as nullopt.
    return s == nullptr ? std::nullopt : s->port;
}

// https://url.spec.whatwg.org/#url-path-serializer
std::string serialize_path(const UrlRecord& url) {
    // An opaque path is returned verbatim with no leading slash. Each segment is prefixed with
    // "/", so ["a","b"] becomes "/a/b" and an empty list becomes "".
    if (const auto* opaque = std::get_if<OpaquePath>(&url.path)) {
        return *opaque;
    }
    std::string out;
    for (const std::string& segment : std::get<PathSegments>(url.path)) {
        out += '/';
        out += segment;
    }
    return out;
}

// https://url.spec.whatwg.org/#concept-url-serializer
std::string serialize(const UrlRecord& url) {
    // 1.
    std::string out = url.scheme;
    out += ':';
    // 2.
    if (url.host) {
        out += "//";
        // Userinfo is written only when either part is non-empty, and the colon only with a
        // password: username "u" with an empty password gives "u@host".
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) {
                out += ':';
                out += url.password;
            }
            out += '@';
        }
        out += url.host->serialized;
        if (url.port) {
            out += ':';
            out += std::to_string(*url.port);
        }
    }
    // 3. Without a host, a path that starts with an empty segment would read as "//",
    // the start of an authority; "/." keeps it a path.
    if (const auto* segments = std::get_if<PathSegments>(&url.path);
        !url.host && segments != nullptr && segments->size() > 1 && segments->front().empty()) {
        out += "/.";
    }
    // 4.-6.
    out += serialize_path(url);
    // A present but empty query still writes "?", which keeps it apart from no query; the fragment
    // is handled the same way.
    if (url.query) {
        out += '?';
        out += *url.query;
    }
    if (url.fragment) {
        out += '#';
        out += *url.fragment;
    }
    return out;
}

}  // namespace pellany::url
