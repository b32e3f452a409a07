/*
 * Builds a processed URL pattern init record from a given one in three stages: start every
 * component as empty (URL) or absent (pattern), fill components not written from the parsed base
 * URL in protocol, hostname, port, pathname, search, hash order, then overwrite with the written
 * components, kept as text for patterns or canonicalized for URLs. Protocol is settled before
 * hostname, port and pathname because their canonicalizers and the pathname choice read it. The
 * first failing step ends processing and its error is returned.
 */
#include "url/pattern/init.h"

#include <optional>
#include <string>

#include "url/pattern/canonicalize.h"
#include "url/pattern/parts.h"
#include "url/url.h"

namespace pellany::url::pattern {

namespace {

// https://urlpattern.spec.whatwg.org/#process-a-base-url-string
std::string process_base_url_string(std::string_view input, InitType type) {
    // Pattern text escapes the base URL's values so characters such as ':' or '*' in them stay
    // literal; URL text passes through unchanged.
    return type == InitType::Pattern ? escape_pattern_string(input) : std::string(input);
}

// https://urlpattern.spec.whatwg.org/#is-an-absolute-pathname
bool is_absolute_pathname(std::string_view input, InitType type) {
    if (input.empty()) {
        return false;
    }
    if (input[0] == '/') {
        return true;
    }
    // A URL counts only a leading '/'. A pattern also accepts an escaped slash "\/" or a group
    // "{/". The size check keeps input[1] in range.
    if (type == InitType::Url || input.size() < 2) {
        return false;
    }
    return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

// Removes at most one character, so "::" becomes ":" and an empty value stays empty.
std::string_view strip_prefix(std::string_view value, char c) {
    if (!value.empty() && value.front() == c) {
        value.remove_prefix(1);
    }
    return value;
}

std::string_view strip_suffix(std::string_view value, char c) {
    // Only one trailing character is removed: "https:" gives "https", "https::" gives "https:".
    if (!value.empty() && value.back() == c) {
        value.remove_suffix(1);
    }
    return value;
}

// For a pattern the text stays as written; for a URL it is canonicalized.
Canonical keep_or(InitType type, std::string_view value,
                  Canonical (*canonicalize)(std::string_view)) {
    if (type == InitType::Pattern) {
        return std::string(value);
    }
    return canonicalize(value);
}

// Sets `target` from a processing step, or records its error.
bool assign(std::optional<std::string>& target, Canonical value, PatternError& error) {
    // On failure the target is left as it was and only `error` is written.
    if (!value) {
        error = value.error();
        return false;
    }
    target = std::move(*value);
    return true;
}

}  // namespace

std::expected<UrlPatternInit, PatternError> process_init(const UrlPatternInit& init,
                                                         InitType type) {
    // Steps 1-9.
    UrlPatternInit result;
    // For matching, every component starts as the empty string, so a component neither written nor
    // inherited matches only "". For patterns they stay absent.
    if (type == InitType::Url) {
        result.protocol = result.username = result.password = result.hostname = result.port =
            result.pathname = result.search = result.hash = std::string();
    }
    // Step 11: components not written are taken from the base URL, each only when no
    // component before it was written.
    std::optional<UrlRecord> base_url;
    if (init.base_url) {
        auto parsed = basic_parse(*init.base_url);
        if (!parsed) {
            return std::unexpected(PatternError{"invalid base URL '" + *init.base_url + "'"});
        }
        base_url = std::move(*parsed);
        const UrlRecord& base = *base_url;
        const bool protocol = init.protocol.has_value();
        const bool hostname = protocol || init.hostname.has_value();
        const bool port = hostname || init.port.has_value();
        // Each flag is true when this component or any earlier one was written. Example: with only
        // pathname written, protocol, hostname and port come from the base, while search and hash
        // do not.
        const bool pathname = port || init.pathname.has_value();
        const bool search = pathname || init.search.has_value();
        const bool hash = search || init.hash.has_value();
        if (!protocol) {
            result.protocol = process_base_url_string(base.scheme, type);
        }
        // Username and password are inherited only for URLs and only when port (and so protocol
        // and hostname) was not written. Password is also skipped when a username was written.
        if (type != InitType::Pattern && !port && !init.username) {
            result.username = process_base_url_string(base.username, type);
        }
        if (type != InitType::Pattern && !port && !init.username && !init.password) {
            result.password = process_base_url_string(base.password, type);
        }
        if (!hostname) {
            result.hostname =
                process_base_url_string(base.host ? base.host->serialized : std::string(), type);
        }
        if (!port) {
            // The port is decimal text, not escaped; no base port gives "".
            result.port = base.port ? std::to_string(*base.port) : std::string();
        }
        if (!pathname) {
            result.pathname = process_base_url_string(serialize_path(base), type);
        }
        if (!search) {
            // An absent query or fragment becomes the empty string.
            result.search = process_base_url_string(base.query.value_or(""), type);
        }
        if (!hash) {
            result.hash = process_base_url_string(base.fragment.value_or(""), type);
        }
    }
    // Shared by every assign call below; read only after one of them fails.
    PatternError error;
    // Steps 12-14.
    if (init.protocol &&
        !assign(result.protocol,
                keep_or(type, strip_suffix(*init.protocol, ':'), canonicalize_protocol), error)) {
        return std::unexpected(error);
    }
    if (init.username &&
        !assign(result.username, keep_or(type, *init.username, canonicalize_username), error)) {
        return std::unexpected(error);
    }
    if (init.password &&
        !assign(result.password, keep_or(type, *init.password, canonicalize_password), error)) {
        return std::unexpected(error);
    }
    // Step 15.
    if (init.hostname) {
        // The protocol passed here is the written or inherited one, which is why it is settled
        // before this step.
        Canonical hostname = type == InitType::Pattern
                                 ? Canonical(*init.hostname)
                                 : canonicalize_hostname(*init.hostname, result.protocol);
        if (!assign(result.hostname, std::move(hostname), error)) {
            return std::unexpected(error);
        }
    }
    // Steps 16-17.
    const std::string protocol = result.protocol.value_or("");
    // An absent protocol (a pattern with none written or inherited) is passed to the port
    // canonicalizer as "".
    if (init.port) {
        Canonical port = type == InitType::Pattern ? Canonical(*init.port)
                                                   : canonicalize_port(*init.port, protocol);
        if (!assign(result.port, std::move(port), error)) {
            return std::unexpected(error);
        }
    }
    // Step 18: a relative pathname is resolved against the base URL's path.
    if (init.pathname) {
        std::string pathname = *init.pathname;
        // A relative pathname keeps the base path up to and including its last '/'. Example: base
        // path "/a/b" and pathname "c" give "/a/c". A base path without '/' leaves the pathname as
        // written, and opaque base paths are never used.
        if (base_url && !base_url->has_opaque_path() && !is_absolute_pathname(pathname, type)) {
            const std::string base_path = process_base_url_string(serialize_path(*base_url), type);
            const std::size_t slash = base_path.rfind('/');
            if (slash != std::string::npos) {
                pathname = base_path.substr(0, slash + 1) + pathname;
            }
        }
        Canonical canonical = std::string(pathname);
        if (type == InitType::Url) {
            // An empty or special scheme uses hierarchical path canonicalization; any other scheme
            // treats the path as opaque.
            canonical = protocol.empty() || is_special_scheme(protocol)
                            ? canonicalize_pathname(pathname)
                            : canonicalize_opaque_pathname(pathname);
        }
        if (!assign(result.pathname, std::move(canonical), error)) {
            return std::unexpected(error);
        }
    }
    // Steps 19-20.
    if (init.search &&
        !assign(result.search, keep_or(type, strip_prefix(*init.search, '?'), canonicalize_search),
                error)) {
        return std::unexpected(error);
    }
    if (init.hash &&
        !assign(result.hash, keep_or(type, strip_prefix(*init.hash, '#'), canonicalize_hash),
                error)) {
        return std::unexpected(error);
    }
    return result;
}

}  // namespace pellany::url::pattern
