// The updater against a local HTTPS origin with a throwaway CA.
#include "update/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.h"
#include "support/fake_platform.h"

namespace pellany::update {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;

// Members are built in declaration order, so key_folder exists before key and scratch before
// app_folder. Destruction runs in reverse, so the origin process ends before its folders are
// removed.
class ClientTest : public ::testing::Test {
  protected:
    // Each test starts from the old release on disk, a fake platform holding the key's public half
    // and that folder, and options that trust only the origin's throwaway CA.
    void SetUp() override {
        testing::install_old_release(app_folder);
        platform.updater_key = key.public_key_base64();
        platform.application_folder = app_folder;
        platform.make_app(pellany::testing::FakePlatform::WithUpdater::Yes);
        options.http.ca_file = origin.ca_file();
        options.current_version = "1.0.0";
        // Both fallback keys appear, in this order, in the error that CheckOutcomesByAnswer
        // expects when a platforms object holds neither.
        options.target_keys = {"darwin-aarch64-app", "darwin-aarch64"};
    }

    // Building can fail by itself, for example on an http endpoint, before any request is made.
    // Each call reads `options` afresh, so a change made after SetUp applies to the next client.
    platform::Result<std::unique_ptr<UpdateClient>> client(const std::string& endpoint) {
        auto parsed = url::parse(endpoint);
        EXPECT_TRUE(parsed.has_value());
        return make_client_factory(options)(platform.app(), *parsed);
    }
    std::unique_ptr<UpdateClient> client() {
        auto built = client(origin.url("/desktop/latest.json"));
        EXPECT_TRUE(built.has_value());
        return std::move(*built);
    }
    // The route replaces any earlier route for the manifest path, so each call in a loop sees only
    // its own answer. A null body makes the origin answer with no body at all.
    platform::Result<std::optional<UpdateOffer>> check_with(int status,
                                                            std::optional<std::string> body) {
        origin.route("/desktop/latest.json", status, std::move(body));
        return client()->check();
    }
    // Joins the values into the JSON with no escaping, so none of them may hold a quote or a
    // backslash.
    std::string flat(const std::string& version, const std::string& url,
                     const std::string& signature) {
        return R"({"version":")" + version + R"(","url":")" + url + R"(","signature":")" +
               signature + R"("})";
    }
    // Serves `archive` and checks a manifest that offers it with `signature`.
    platform::Result<void> install(const std::string& archive, const std::string& signature,
                                   const std::string& version = "1.4.0") {
        // The default version 1.4.0 must match the version written into the signature's trusted
        // comment, or the install fails on the version check.
        origin.route("/release.tar.gz", 200, archive);
        auto offer = check_with(200, flat(version, origin.url("/release.tar.gz"), signature));
        EXPECT_TRUE(offer.has_value() && offer->has_value());
        return client()->download_and_install(**offer);
    }

    testing::ScratchDirectory scratch;
    testing::ScratchDirectory key_folder;
    testing::ScratchDirectory other_key_folder;
    testing::SigningKey key{key_folder.path()};
    testing::SigningKey other_key{other_key_folder.path()};
    testing::HttpsOrigin origin;
    std::string app_folder = scratch.path() + "/lib/pellany-desktop";
    pellany::testing::FakePlatform platform;
    ClientOptions options = default_client_options();
};

TEST_F(ClientTest, CheckOutcomesByAnswer) {
    // 204 with no body means no update, not an error. 404, and 500 even with a valid manifest,
    // give the same fetch error, while 201 is parsed like 200.
    EXPECT_EQ(check_with(204, std::nullopt).value(), std::nullopt);
    EXPECT_EQ(check_with(404, "gone").error().message,
              "Could not fetch a valid release JSON from the remote");
    EXPECT_EQ(check_with(500, flat("2.0.0", "https://a/b", "s")).error().message,
              "Could not fetch a valid release JSON from the remote");
    EXPECT_EQ(check_with(200, "<html>").error().message, "the updater response is not valid JSON");
    EXPECT_EQ(check_with(200, R"({"version":"2.0.0","version":"2.0.0"})").error().message,
              "the updater response gives the key `version` twice");
    EXPECT_EQ(check_with(200, R"({"version":"2.0.0","url":"https://a/b"})").error().message,
              "the `signature` field was not set on the updater response");
    EXPECT_EQ(check_with(200, R"({"version":"2.0.0","pub_date":"2026-13-01T00:00:00Z",)"
                              R"("url":"https://a/b","signature":"s"})")
                  .error()
                  .message,
              "invalid value for `pub_date`: 2026-13-01T00:00:00Z is not an RFC 3339 date-time");
    EXPECT_EQ(check_with(201, R"({"version":"2.0.0","platforms":{"linux-x86_64":)"
                              R"({"url":"https://a/b","signature":"s"}}})")
                  .error()
                  .message,
              "None of the fallback platforms `[\"darwin-aarch64-app\", \"darwin-aarch64\"]` "
              "were found in the response `platforms` object");
}

TEST_F(ClientTest, OnlyAStrictlyNewerVersionIsAnOffer) {
    struct Case {
        const char* version;
        std::optional<std::string> offered;
    } cases[] = {
        {"1.0.0", std::nullopt},      {"v1.0.0", std::nullopt}, {"0.9.9", std::nullopt},
        {"1.0.0-rc.1", std::nullopt}, {"vv1.0.1", "1.0.1"},     {"1.0.0+build.2", "1.0.0+build.2"},
        {"2.0.0-beta", "2.0.0-beta"},
    };
    for (const Case& c : cases) {
        auto offer = check_with(200, flat(c.version, "https://a/b", "s"));
        // ASSERT stops at the first case whose check fails, since `offer` could not be read
        // further.
        ASSERT_TRUE(offer.has_value()) << c.version << ": " << offer.error().message;
        EXPECT_EQ(offer->has_value(), c.offered.has_value()) << c.version;
        if (*offer && c.offered) {
            EXPECT_EQ((*offer)->version, *c.offered);
        }
    }
}

TEST_F(ClientTest, RequestsCarryAcceptAndUserAgentAndNothingElse) {
    origin.route("/release.tar.gz", 404, "no");
    auto offer = check_with(200, flat("2.0.0", origin.url("/release.tar.gz"), "s"));
    ASSERT_TRUE(offer.has_value() && offer->has_value());
    // The download's 404 ends the install, so exactly two requests are logged: first the manifest,
    // then the archive.
    EXPECT_EQ(client()->download_and_install(**offer).error().message,
              "Download request failed with status: 404");
    const auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_THAT(requests[0], HasSubstr(R"("path": "/desktop/latest.json", "accept": )"
                                       R"("application/json", "user_agent": "pellany-desktop/)"));
    EXPECT_THAT(requests[1], HasSubstr(R"("path": "/release.tar.gz", "accept": )"
                                       R"("application/octet-stream")"));
    // Each request sends only these three headers.
    for (const std::string& request : requests) {
        EXPECT_THAT(request, HasSubstr(R"("headers": ["Accept", "Host", "User-Agent"])"));
    }
}

TEST_F(ClientTest, OnlyHttpsAndOnlyTrustedCertificates) {
    // Port 1 is never contacted, because the factory rejects the scheme first.
    auto insecure = client("http://127.0.0.1:1/desktop/latest.json");
    ASSERT_FALSE(insecure.has_value());
    EXPECT_EQ(insecure.error().message,
              "The configured updater endpoint must use a secure protocol like `https`.");

    // Without the test CA, the origin's certificate is not trusted.
    options.http.ca_file.reset();
    // The origin's answer does not matter here, because the TLS handshake fails before any status
    // is read.
    origin.route("/desktop/latest.json", 204, std::nullopt);
    auto untrusted = client()->check();
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_THAT(untrusted.error().message, HasSubstr("certificate"));
}

TEST_F(ClientTest, ASignedArchiveInstalls) {
    const std::string archive = testing::make_tar_gz(testing::application_entries("1.4.0"));
    // The trusted comment carries version 1.4.0, the same version the manifest announces, so every
    // check passes and the new release.txt holds the archive's marker.
    auto installed = install(archive, key.sign(archive, "timestamp:1\tversion:1.4.0"));
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(read_file(app_folder + "/release.txt"), "1.4.0");
}

TEST_F(ClientTest, BadSignaturesInstallNothing) {
    const std::string archive = testing::make_tar_gz(testing::application_entries("1.4.0"));
    const std::string other = testing::make_tar_gz(testing::application_entries("other"));
    struct Case {
        std::string signature;
        std::string error;
    } cases[] = {
        {other_key.sign(archive, "c"),
         "the signature was made with another key than the updater's"},
        {key.sign(other, "c"), "the signature does not match the downloaded file"},
        {key.sign(archive, "version:1.3.0"),
         "The update was signed for version 1.3.0 but the update endpoint announced version "
         "1.4.0. The endpoint response may have been tampered with to force installing a "
         "different release."},
    };
    for (const Case& c : cases) {
        auto installed = install(archive, c.signature);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error().message, c.error);
        EXPECT_EQ(read_file(app_folder + "/release.txt"), "old");
    }
}

TEST_F(ClientTest, WithoutAnApplicationFolderNothingIsDownloaded) {
    // Cleared after SetUp has already made the app.
    platform.application_folder.clear();
    const std::string archive = testing::make_tar_gz(testing::application_entries("1.4.0"));
    auto installed = install(archive, key.sign(archive, "c"));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().message, "the application does not run from an installed folder");
    // Only the manifest request was made, so the folder check comes before the download.
    EXPECT_EQ(origin.requests().size(), 1u);
}

}  // namespace
}  // namespace pellany::update
