// The component canonicalizers (https://urlpattern.spec.whatwg.org/#canon-encoding-callbacks):
// each runs the URL parser on a dummy URL so that pattern text and matched input are
// normalized exactly as a parsed URL would be.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "url/pattern/url_pattern.h"

namespace pellany::url::pattern {

using Canonical = std::expected<std::string, PatternError>;

[[nodiscard]] Canonical canonicalize_protocol(std::string_view value);
[[nodiscard]] Canonical canonicalize_username(std::string_view value);
[[nodiscard]] Canonical canonicalize_password(std::string_view value);
// The one-argument forms are the encoding callbacks used while compiling; the matcher
// passes the input's protocol, when it has one.
[[nodiscard]] Canonical canonicalize_hostname(std::string_view value);
[[nodiscard]] Canonical canonicalize_hostname(std::string_view value,
                                              std::optional<std::string_view> protocol);
[[nodiscard]] Canonical canonicalize_ipv6_hostname(std::string_view value);
[[nodiscard]] Canonical canonicalize_port(std::string_view value);
[[nodiscard]] Canonical canonicalize_port(std::string_view value,
                                          std::optional<std::string_view> protocol);
[[nodiscard]] Canonical canonicalize_pathname(std::string_view value);
[[nodiscard]] Canonical canonicalize_opaque_pathname(std::string_view value);
[[nodiscard]] Canonical canonicalize_search(std::string_view value);
[[nodiscard]] Canonical canonicalize_hash(std::string_view value);

}  // namespace pellany::url::pattern
