/*
 * Tests the updater manifest reader, whose error messages are checked word for word.
 * parse_manifest turns a JSON response body into a manifest or an error. select_asset then picks a
 * URL and signature for an ordered list of target keys. The rejected bodies run as one
 * parameterised suite. Separate tests cover the flat form with a top-level url and signature, the
 * per-target `platforms` form, the keys of the running build, and the RFC 3339 date-time check.
 */
#include "update/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellany::update {
namespace {

// Target keys in preference order: the "-app" key is tried first, so it wins when both keys are
// present.
const std::vector<std::string> kKeys{"darwin-aarch64-app", "darwin-aarch64"};

// One rejected case: the response body and the exact error message parse_manifest must return for
// it.
struct Rejected {
    const char* body;
    const char* error;
};

class ManifestRejects : public ::testing::TestWithParam<Rejected> {};

// The ASSERT stops the test before error() is read from a manifest that holds a value; streaming
// the body names the failing case in the report.
TEST_P(ManifestRejects, WithTheReadingError) {
    auto manifest = parse_manifest(GetParam().body);
    ASSERT_FALSE(manifest.has_value()) << GetParam().body;
    EXPECT_EQ(manifest.error().message, GetParam().error);
}

// Each case stands alone: an empty body gets the same message as non-JSON text, an explicit null
// `signature` is reported like a missing one, and a platform entry lacking `signature` names that
// platform.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestRejects,
    ::testing::Values(
        Rejected{"not json", "the updater response is not valid JSON"},
        Rejected{"", "the updater response is not valid JSON"},
        Rejected{"[1]", "the updater response is not a JSON object"},
        Rejected{R"({"version":"1.0.0","version":"2.0.0","url":"https://a/b","signature":"s"})",
                 "the updater response gives the key `version` twice"},
        // A duplicate deeper down counts as well.
        Rejected{R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://a/b",)"
                 R"("signature":"s","url":"https://a/c"}}})",
                 "the updater response gives the key `url` twice"},
        Rejected{R"({"url":"https://a/b","signature":"s"})",
                 "the `version` field was not set on the updater response"},
        Rejected{R"({"version":"1.0","url":"https://a/b","signature":"s"})",
                 "invalid value for `version`: 1.0 is not a semantic version"},
        Rejected{R"({"version":7,"url":"https://a/b","signature":"s"})",
                 "invalid type for `version`: expected a string"},
        Rejected{R"({"version":"1.0.0","signature":"s"})",
                 "the `url` field was not set on the updater response"},
        Rejected{R"({"version":"1.0.0","url":"https://a/b"})",
                 "the `signature` field was not set on the updater response"},
        Rejected{R"({"version":"1.0.0","url":"https://a/b","signature":null})",
                 "the `signature` field was not set on the updater response"},
        Rejected{R"({"version":"1.0.0","url":"not a url","signature":"s"})",
                 "invalid value for `url`: not a url is not an absolute URL"},
        Rejected{R"({"version":"1.0.0","notes":3,"url":"https://a/b","signature":"s"})",
                 "invalid type for `notes`: expected a string"},
        Rejected{R"({"version":"1.0.0","pub_date":"yesterday","url":"https://a/b",)"
                 R"("signature":"s"})",
                 "invalid value for `pub_date`: yesterday is not an RFC 3339 date-time"},
        Rejected{R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://a/b"}}})",
                 "the `signature` field was not set for the platform `darwin-aarch64`"},
        Rejected{R"({"version":"1.0.0","platforms":[]})",
                 "invalid type for `platforms`: expected an object"}));

// Covers the flat form. `name` supplies the version when `version` is absent, with every leading
// "v" stripped, so "vv1.4.0-rc.1" gives "1.4.0-rc.1". A null `notes` is accepted. A leap second
// with a fraction and an offset passes as `pub_date`. The unknown key `extra` is ignored.
TEST(Manifest, ReadsTheFlatFormWithLeadingVsAndName) {
    auto manifest = parse_manifest(
        R"({"name":"vv1.4.0-rc.1","notes":null,"pub_date":"2026-02-28T23:59:60.5+01:00",)"
        R"("url":"https://example.com/a.tar.gz","signature":"c2ln","extra":[1,2]})");
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
    EXPECT_EQ(manifest->version.to_string(), "1.4.0-rc.1");
    // `everywhere` holds the flat form's asset, which select_asset returns for kKeys although
    // neither key appears in the body.
    EXPECT_TRUE(manifest->everywhere.has_value());
    auto asset = select_asset(*manifest, kKeys);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->url, "https://example.com/a.tar.gz");
    EXPECT_EQ(asset->signature, "c2ln");
}

// With both present, `version` is read ("v1.0.0" gives "1.0.0") and `name` "9.9.9" is ignored.
TEST(Manifest, VersionWinsOverName) {
    auto manifest = parse_manifest(
        R"({"name":"9.9.9","version":"v1.0.0","url":"https://a/b","signature":"s"})");
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->version.to_string(), "1.0.0");
}

// Three cases of the per-target form. With both keys present, the first of kKeys wins. With only
// the second key, it is used. With neither key, the result is an error despite the top-level url
// and signature, so a `platforms` object replaces the flat asset instead of falling back to it.
TEST(Manifest, PerTargetFormPicksTheFirstKeyPresentAndIgnoresTheTopLevelUrl) {
    const std::string both = R"({"version":"1.0.0","url":"https://top/level","platforms":{)"
                             R"("darwin-aarch64":{"url":"https://a/plain","signature":"p"},)"
                             R"("darwin-aarch64-app":{"url":"https://a/app","signature":"a"}}})";
    auto manifest = parse_manifest(both);
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
    // The "-app" entry comes second in the JSON yet wins, so the order of kKeys decides, not
    // document order.
    EXPECT_EQ(select_asset(*manifest, kKeys)->url, "https://a/app");

    manifest = parse_manifest(
        R"({"version":"1.0.0","url":"https://top/level","signature":"t","platforms":{)"
        R"("darwin-aarch64":{"url":"https://a/plain","signature":"p"}}})");
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(select_asset(*manifest, kKeys)->url, "https://a/plain");

    manifest = parse_manifest(
        R"({"version":"1.0.0","url":"https://top/level","signature":"t","platforms":{)"
        R"("windows-x86_64":{"url":"https://a/w","signature":"w"},)"
        R"("darwin-x86_64":{"url":"https://a/x","signature":"x"}}})");
    ASSERT_TRUE(manifest.has_value());
    auto none = select_asset(*manifest, kKeys);
    // The error lists every key tried, in order, quoted inside brackets.
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message,
              "None of the fallback platforms `[\"darwin-aarch64-app\", \"darwin-aarch64\"]` "
              "were found in the response `platforms` object");
}

// Exact keys are asserted only on Linux x86-64; other builds are checked just for returning two
// keys.
TEST(Manifest, TargetKeysOfThisBuild) {
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_THAT(target_keys(), ::testing::ElementsAre("linux-x86_64-app", "linux-x86_64"));
#else
    EXPECT_EQ(target_keys().size(), 2u);
#endif
}

// Accepted: lowercase "t" and "z", a leap second, 29 February of the leap year 2024, and an offset
// of +23:59. Rejected: a bare date, a space separator, missing seconds, 29 February of 2023,
// months 13 and 0, 31 April, hour 24, minute 60, second 61, a dot with no digits, no offset, an
// offset without a colon, trailing space or text, and a leading sign.
TEST(Rfc3339, DateTimes) {
    for (const char* good : {"2026-12-12T15:20:00Z", "2024-02-29t00:00:00z",
                             "1999-12-31T23:59:60.123456-08:00", "2026-01-01T00:00:00+23:59"}) {
        EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
    }
    for (const char* bad :
         {"", "2026-12-12", "2026-12-12 15:20:00Z", "2026-12-12T15:20Z", "2023-02-29T00:00:00Z",
          "2026-13-01T00:00:00Z", "2026-00-10T00:00:00Z", "2026-04-31T00:00:00Z",
          "2026-12-12T24:00:00Z", "2026-12-12T23:60:00Z", "2026-12-12T23:59:61Z",
          "2026-12-12T23:59:59.Z", "2026-12-12T23:59:59", "2026-12-12T23:59:59+0100",
          "2026-12-12T23:59:59+01:00 ", "2026-12-12T23:59:59Zjunk", "+2026-12-12T23:59:59Z"}) {
        EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
    }
}

}  // namespace
}  // namespace pellany::update
