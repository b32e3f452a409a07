// Semantic versions (Semantic Versioning 2.0.0, https://semver.org/) as the update flow
// reads and compares them.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pellany::base {

// A parsed version. The pre-release and the build metadata are kept as the text after
// their "-" or "+" (empty when absent); the parser has checked every identifier in them.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;

    // The version in its usual form, "1.2.3-rc.1+build.5".
    [[nodiscard]] std::string to_string() const;

    // The total order of updates: SemVer precedence first (major, minor, patch, then the
    // pre-release), and for versions equal so far their build metadata compared as text,
    // where no metadata ranks lowest. SemVer itself ignores build metadata; ranking it
    // keeps the order total, so that two versions are equal only when their texts are.
    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

enum class SemVerErrorKind {
    Empty,
    MissingComponent,  // fewer than three numbers, or a number with no digits
    LeadingZero,       // "01" as a number or a numeric pre-release identifier
    Overflow,          // a number beyond 2^64 - 1
    EmptyIdentifier,   // "1.0.0-", "1.0.0-a..b", "1.0.0+"
    InvalidCharacter,  // anything outside [0-9A-Za-z-] where an identifier is read
};

struct SemVerError {
    SemVerErrorKind kind;
    // The byte offset in the input where parsing stopped.
    std::size_t position;
};

// Parses `text` exactly: no leading "v", no white space.
[[nodiscard]] std::expected<SemVer, SemVerError> parse_semver(std::string_view text);

}  // namespace pellany::base
