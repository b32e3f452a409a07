#include "base/semver.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace pellany::base {
namespace {

enum class State { Major, Minor, Patch, PreRelease, Build };

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool all_digits(std::string_view text) {
    return std::ranges::all_of(text, is_digit);
}

std::unexpected<SemVerError> fail(SemVerErrorKind kind, std::size_t position) {
    return std::unexpected(SemVerError{kind, position});
}

// Compares two dot-separated pre-release texts identifier by identifier.
// https://semver.org/#spec-item-11, rule 11.4: numeric identifiers by value, numeric
// below alphanumeric, alphanumeric in ASCII order, and with an equal prefix the longer
// list ranks higher. Numeric identifiers have no leading zeros, so their values compare
// as (length, text) with no limit on their size.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    while (true) {
        const auto a_end = std::min(a.find('.'), a.size());
        const auto b_end = std::min(b.find('.'), b.size());
        const auto ai = a.substr(0, a_end);
        const auto bi = b.substr(0, b_end);
        const bool a_numeric = all_digits(ai);
        const bool b_numeric = all_digits(bi);
        std::strong_ordering order = std::strong_ordering::equal;
        if (a_numeric && b_numeric) {
            order = ai.size() <=> bi.size();
            if (order == 0) {
                order = ai <=> bi;
            }
        } else if (a_numeric != b_numeric) {
            order = a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            order = ai <=> bi;
        }
        if (order != 0) {
            return order;
        }
        const bool a_more = a_end < a.size();
        const bool b_more = b_end < b.size();
        if (!a_more || !b_more) {
            return a_more <=> b_more;
        }
        a.remove_prefix(a_end + 1);
        b.remove_prefix(b_end + 1);
    }
}

}  // namespace

std::string SemVer::to_string() const {
    std::string text =
        std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
    if (!pre_release.empty()) {
        text += '-';
        text += pre_release;
    }
    if (!build.empty()) {
        text += '+';
        text += build;
    }
    return text;
}

// https://semver.org/#spec-item-11: rules 11.2 (major, minor, patch numerically), 11.3 (a
// pre-release ranks below the same version without one) and 11.4 (identifiers).
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (const auto order = a.major <=> b.major; order != 0) {
        return order;
    }
    if (const auto order = a.minor <=> b.minor; order != 0) {
        return order;
    }
    if (const auto order = a.patch <=> b.patch; order != 0) {
        return order;
    }
    if (a.pre_release.empty() || b.pre_release.empty()) {
        if (const auto order = a.pre_release.empty() <=> b.pre_release.empty(); order != 0) {
            return order;
        }
    } else if (const auto order = compare_identifiers(a.pre_release, b.pre_release); order != 0) {
        return order;
    }
    return a.build <=> b.build;
}

// The grammar of https://semver.org/#backusnaur-form-grammar-for-valid-semver-versions,
// read in one pass: three numeric identifiers without leading zeros, then optionally "-"
// and dot-separated pre-release identifiers (numeric ones without leading zeros), then
// optionally "+" and dot-separated build identifiers (leading zeros allowed).
std::expected<SemVer, SemVerError> parse_semver(std::string_view text) {
    if (text.empty()) {
        return fail(SemVerErrorKind::Empty, 0);
    }
    SemVer version;
    State state = State::Major;
    std::size_t start = 0;          // first byte of the current number or identifier
    std::size_t section_start = 0;  // first byte of the pre-release or the build text
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const bool at_end = i == text.size();
        const char c = at_end ? '\0' : text[i];
        switch (state) {
            case State::Major:
            case State::Minor:
            case State::Patch: {
                if (!at_end && is_digit(c)) {
                    break;
                }
                const auto digits = text.substr(start, i - start);
                if (digits.empty()) {
                    return fail(SemVerErrorKind::MissingComponent, i);
                }
                const bool separator_fits =
                    state == State::Patch ? (at_end || c == '-' || c == '+') : c == '.';
                if (!separator_fits) {
                    return fail(at_end ? SemVerErrorKind::MissingComponent
                                       : SemVerErrorKind::InvalidCharacter,
                                i);
                }
                if (digits.size() > 1 && digits.front() == '0') {
                    return fail(SemVerErrorKind::LeadingZero, start);
                }
                std::uint64_t value = 0;
                const auto [end, ec] =
                    std::from_chars(digits.data(), digits.data() + digits.size(), value);
                if (ec != std::errc{}) {
                    return fail(SemVerErrorKind::Overflow, start);
                }
                if (state == State::Major) {
                    version.major = value;
                    state = State::Minor;
                } else if (state == State::Minor) {
                    version.minor = value;
                    state = State::Patch;
                } else {
                    version.patch = value;
                    state = c == '+' ? State::Build : State::PreRelease;
                    section_start = i + 1;
                    if (at_end) {
                        return version;
                    }
                }
                start = i + 1;
                break;
            }
            case State::PreRelease:
            case State::Build: {
                if (!at_end && is_identifier_char(c)) {
                    break;
                }
                const bool ends_pre_release = state == State::PreRelease && c == '+';
                if (!at_end && c != '.' && !ends_pre_release) {
                    return fail(SemVerErrorKind::InvalidCharacter, i);
                }
                const auto identifier = text.substr(start, i - start);
                if (identifier.empty()) {
                    return fail(SemVerErrorKind::EmptyIdentifier, i);
                }
                if (state == State::PreRelease && identifier.size() > 1 &&
                    identifier.front() == '0' && all_digits(identifier)) {
                    return fail(SemVerErrorKind::LeadingZero, start);
                }
                const auto section = text.substr(section_start, i - section_start);
                if (ends_pre_release) {
                    version.pre_release = section;
                    state = State::Build;
                    section_start = i + 1;
                } else if (at_end) {
                    (state == State::PreRelease ? version.pre_release : version.build) = section;
                    return version;
                }
                start = i + 1;
                break;
            }
        }
    }
    // The loop returns at the end of the input in every state that can end there.
    return fail(SemVerErrorKind::MissingComponent, text.size());
}

}  // namespace pellany::base
