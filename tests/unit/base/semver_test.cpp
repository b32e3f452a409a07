/*
 * Tests parse_semver and SemVer ordering. Good text must yield the expected fields and print back
 * unchanged through to_string, and bad text must fail with a specific error kind. Ordering is
 * checked along chains in which each version must rank strictly above the one before it, built by
 * a helper that parses known-good text.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace pellany::base {

// gtest finds this printer by argument-dependent lookup, so it must stay in SemVer's namespace;
// failures then show the version as text.
void PrintTo(const SemVer& version, std::ostream* out) {
    *out << version.to_string();
}

namespace {

TEST(ParseSemVer, KeepsEveryPart) {
    struct Case {
        std::string text;
        SemVer expected;
    };
    // Each expected value lists the three numbers, then the pre-release and build text. The last
    // case is the largest uint64_t value; one more is rejected as Overflow below.
    const Case cases[] = {
        {"0.1.1", {0, 1, 1, "", ""}},
        {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
        {"1.0.0+20130313144700", {1, 0, 0, "", "20130313144700"}},
        {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, "beta", "exp.sha.5114f85"}},
        {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
        {"1.0.0-x-y-z.--", {1, 0, 0, "x-y-z.--", ""}},
        {"1.0.0+001.0a", {1, 0, 0, "", "001.0a"}},  // build identifiers may lead with zero
        {"1.0.0-0a.00a", {1, 0, 0, "0a.00a", ""}},  // alphanumeric, so not a leading zero
        {"18446744073709551615.0.0", {std::numeric_limits<std::uint64_t>::max(), 0, 0, "", ""}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_semver(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
        // The text must come back byte for byte, so zero-led build identifiers such as 001
        // survive.
        EXPECT_EQ(parsed->to_string(), c.text);
    }
}

TEST(ParseSemVer, RejectsMalformedText) {
    struct Case {
        std::string text;
        SemVerErrorKind kind;
    };
    const Case cases[] = {
        {"", SemVerErrorKind::Empty},
        {"1", SemVerErrorKind::MissingComponent},
        {"1.2", SemVerErrorKind::MissingComponent},
        {"1..3", SemVerErrorKind::MissingComponent},
        {"1.2.", SemVerErrorKind::MissingComponent},
        {".1.2", SemVerErrorKind::MissingComponent},
        {"v1.2.3", SemVerErrorKind::MissingComponent},
        {"01.2.3", SemVerErrorKind::LeadingZero},
        {"1.02.3", SemVerErrorKind::LeadingZero},
        {"1.2.03", SemVerErrorKind::LeadingZero},
        {"1.2.3-01", SemVerErrorKind::LeadingZero},
        {"1.2.3-a.00", SemVerErrorKind::LeadingZero},
        {"18446744073709551616.0.0", SemVerErrorKind::Overflow},
        {"0.0.99999999999999999999", SemVerErrorKind::Overflow},
        {"1.2.3-", SemVerErrorKind::EmptyIdentifier},
        {"1.2.3+", SemVerErrorKind::EmptyIdentifier},
        {"1.2.3-a..b", SemVerErrorKind::EmptyIdentifier},
        {"1.2.3-a.", SemVerErrorKind::EmptyIdentifier},
        {"1.2.3-+b", SemVerErrorKind::EmptyIdentifier},
        {"1.2.3+b..c", SemVerErrorKind::EmptyIdentifier},
        {"1.2.3.4", SemVerErrorKind::InvalidCharacter},
        {"1.2.3 ", SemVerErrorKind::InvalidCharacter},
        {" 1.2.3", SemVerErrorKind::MissingComponent},
        {"1.2.3-a_b", SemVerErrorKind::InvalidCharacter},
        {"1.2.3+a+b", SemVerErrorKind::InvalidCharacter},
        {"1.2.3-\xC3\xA9", SemVerErrorKind::InvalidCharacter},
        {"1.-2.3", SemVerErrorKind::MissingComponent},
        {"1.2.x", SemVerErrorKind::MissingComponent},
        {"1.2.3x", SemVerErrorKind::InvalidCharacter},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_semver(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error().kind, c.kind) << c.text;
    }
}

// A parse failure is recorded as a failed expectation, but the test continues with a default
// SemVer, so one bad chain entry shows up as more failures rather than stopping the test.
SemVer v(const std::string& text) {
    auto parsed = parse_semver(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(SemVer{});
}

// Each version ranks strictly above the one before it.
TEST(SemVerOrder, IsStrictlyAscendingAlongChains) {
    // Numeric identifiers compare as numbers, so 9 ranks below 10, and one too long for uint64_t
    // still ranks below an alphanumeric one. Build text compares as text, so +10 ranks below +2.
    const std::vector<std::vector<std::string>> chains = {
        // The precedence example of semver.org, rule 11.4.
        {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
        {"1.0.0", "2.0.0", "2.1.0", "2.1.1"},
        {"0.1.0", "0.1.1", "0.1.10", "0.2.0", "1.0.0"},
        {"1.0.0-9", "1.0.0-10", "1.0.0-99999999999999999999999", "1.0.0-a"},
        {"1.0.0-A", "1.0.0-Z", "1.0.0-a", "1.0.0-a.0", "1.0.0-a-"},
        // Build metadata only breaks ties, as text, with none lowest.
        {"1.0.0", "1.0.0+1", "1.0.0+10", "1.0.0+2", "1.0.0+a", "1.0.1-0"},
        {"1.0.0-rc.1+z", "1.0.0-rc.2+a"},
    };
    for (const auto& chain : chains) {
        for (std::size_t i = 1; i < chain.size(); ++i) {
            const SemVer lower = v(chain[i - 1]);
            const SemVer higher = v(chain[i]);
            // Checking <, > and != separately catches an operator that disagrees with the others.
            EXPECT_LT(lower, higher) << chain[i - 1] << " < " << chain[i];
            EXPECT_GT(higher, lower) << chain[i] << " > " << chain[i - 1];
            EXPECT_NE(lower, higher);
        }
    }
    // Identical text, build included, must compare equal under both == and <=>.
    EXPECT_EQ(v("1.0.0-rc.1+b"), v("1.0.0-rc.1+b"));
    EXPECT_EQ(v("1.0.0-rc.1+b") <=> v("1.0.0-rc.1+b"), std::strong_ordering::equal);
}

}  // namespace
}  // namespace pellany::base
