#include "url/pattern/ecma_regexp.h"

#include <unicode/regex.h>

#include <cstdint>
#include <memory>

namespace pellany::url::pattern {

namespace {

// ICU's match budget, in its own units of engine steps (a URL pattern match needs a tiny
// fraction of it; a runaway match stops after some milliseconds), and its backtrack stack
// in bytes. A match that exceeds either counts as no match.
constexpr std::int32_t kMatchTimeLimit = 50;
constexpr std::int32_t kMatchStackLimit = 4 * 1024 * 1024;

}  // namespace

struct Regexp::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
    std::vector<std::int32_t> groups;
};

std::expected<Regexp, PatternError> Regexp::compile(std::string_view ecma,
                                                    CaseSensitivity sensitivity) {
    auto icu_source = translate_to_icu(ecma);
    if (!icu_source) {
        return std::unexpected(icu_source.error());
    }
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error{};
    const std::uint32_t flags =
        sensitivity == CaseSensitivity::Insensitive ? UREGEX_CASE_INSENSITIVE : 0;
    auto compiled = std::make_shared<Compiled>();
    compiled->groups = std::move(icu_source->groups);
    compiled->pattern.reset(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu_source->source), flags, parse_error, status));
    if (U_FAILURE(status) || !compiled->pattern) {
        return std::unexpected(
            PatternError{std::string("invalid regular expression: ") + u_errorName(status)});
    }
    Regexp regexp;
    regexp.m_compiled = std::move(compiled);
    return regexp;
}

namespace {

icu::UnicodeString to_unicode(std::string_view input) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(input.data(), static_cast<std::int32_t>(input.size())));
}

// A matcher over `text` that has matched all of it, or null. The matcher refers to
// `text`, which must outlive it.
std::unique_ptr<icu::RegexMatcher> match_whole(const icu::RegexPattern& pattern,
                                               const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status) || !matcher) {
        return nullptr;
    }
    matcher->setTimeLimit(kMatchTimeLimit, status);
    matcher->setStackLimit(kMatchStackLimit, status);
    if (U_FAILURE(status) || !matcher->matches(status) || U_FAILURE(status)) {
        return nullptr;
    }
    return matcher;
}

}  // namespace

std::optional<Captures> Regexp::exec(std::string_view input) const {
    const icu::UnicodeString text = to_unicode(input);
    const auto matcher = match_whole(*m_compiled->pattern, text);
    if (!matcher) {
        return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    Captures captures;
    captures.reserve(m_compiled->groups.size());
    for (const std::int32_t group : m_compiled->groups) {
        if (matcher->start(group, status) < 0) {
            captures.emplace_back(std::nullopt);
            continue;
        }
        std::string value;
        matcher->group(group, status).toUTF8String(value);
        captures.emplace_back(std::move(value));
    }
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    return captures;
}

bool Regexp::test(std::string_view input) const {
    const icu::UnicodeString text = to_unicode(input);
    return match_whole(*m_compiled->pattern, text) != nullptr;
}

}  // namespace pellany::url::pattern
