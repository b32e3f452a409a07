// The install helper's work on its request: verified again, then installed or refused
// with the folder as it was.
#include "update/helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.h"

namespace pellany::update {
namespace {

namespace fs = std::filesystem;
using testing::application_entries;
using testing::bytes;
using testing::make_tar_gz;
using testing::read_file;

class HelperTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::install_old_release(app_folder); }

    platform::Result<void> install(const std::string& archive, const std::string& signature,
                                   const std::string& version = "1.4.0") {
        return install_from_request(encode_helper_request({bytes(archive), signature, version}),
                                    app_folder, key.public_key_base64(), installed, options);
    }
    std::vector<std::string> beside() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(scratch.path() + "/lib")) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    testing::ScratchDirectory scratch;
    testing::ScratchDirectory key_folder;
    testing::ScratchDirectory other_key_folder;
    testing::SigningKey key{key_folder.path()};
    testing::SigningKey other_key{other_key_folder.path()};
    std::string app_folder = scratch.path() + "/lib/pellany-desktop";
    base::SemVer installed = *base::parse_semver("1.0.0");
    InstallOptions options;
    std::string archive = make_tar_gz(application_entries("new"));
};

TEST_F(HelperTest, ARequestReadsBackAsWritten) {
    const std::string body = std::string("\0\n\xff", 3) + archive;
    const std::string request = encode_helper_request({bytes(body), "c2ln", "1.4.0-rc.1"});
    auto release = decode_helper_request(request);
    ASSERT_TRUE(release.has_value()) << release.error().message;
    EXPECT_EQ(release->version, "1.4.0-rc.1");
    EXPECT_EQ(release->signature, "c2ln");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(release->archive.data()),
                          release->archive.size()),
              body);
    for (const char* incomplete : {"", "1.4.0", "1.4.0\nc2ln"}) {
        EXPECT_FALSE(decode_helper_request(incomplete).has_value()) << incomplete;
    }
}

TEST_F(HelperTest, ASignedNewerReleaseInstalls) {
    auto done = install(archive, key.sign(archive, "version:1.4.0"));
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(read_file(app_folder + "/release.txt"), "new");
    EXPECT_THAT(beside(), ::testing::ElementsAre("pellany-desktop"));
}

TEST_F(HelperTest, WhatTheApplicationWouldRefuseTheHelperRefusesToo) {
    struct Case {
        const char* what;
        std::string request;
        const char* error;
    };
    auto request = [](const std::string& bytes_, const std::string& signature,
                      const std::string& version) {
        return encode_helper_request({bytes(bytes_), signature, version});
    };
    const std::vector<Case> cases = {
        {"over other bytes", request(archive, key.sign(archive + "x", ""), "1.4.0"),
         "the signature does not match the downloaded file"},
        {"another key", request(archive, other_key.sign(archive, ""), "1.4.0"), nullptr},
        {"signed for another version",
         request(archive, key.sign(archive, "version:1.5.0"), "1.4.0"),
         "The update was signed for version 1.5.0 but the update endpoint announced version 1.4.0"},
        {"not newer", request(archive, key.sign(archive, "version:1.0.0"), "1.0.0"),
         "the release's version 1.0.0 is not newer than the installed 1.0.0"},
        {"older", request(archive, key.sign(archive, ""), "0.9.0"),
         "the release's version 0.9.0 is not newer than the installed 1.0.0"},
        {"no version", request(archive, key.sign(archive, ""), "latest"),
         "the release's version latest is not a semantic version"},
        {"incomplete", "1.4.0", "the install request is incomplete"},
        // The version comes from whoever started the helper: an archive signed without
        // its version (an older one, say) must not pass for a newer release.
        {"signed without its version",
         request(archive, key.sign(archive, "timestamp:1\tfile:old.tar.gz"), "1.4.0"),
         "the signature does not name the release's version"},
    };
    for (const Case& c : cases) {
        auto done = install_from_request(c.request, app_folder, key.public_key_base64(), installed,
                                         options);
        ASSERT_FALSE(done.has_value()) << c.what;
        if (c.error != nullptr) {
            EXPECT_THAT(done.error().message, ::testing::StartsWith(c.error)) << c.what;
        }
        EXPECT_EQ(read_file(app_folder + "/release.txt"), "old") << c.what;
        EXPECT_THAT(beside(), ::testing::ElementsAre("pellany-desktop")) << c.what;
    }
}

TEST_F(HelperTest, AnOldFolderThatCannotBePutBackIsNeverDeleted) {
    // Neither the exchange nor the two renames can put the new folder in place, and
    // the old one cannot go back: it stays where it waits, named in the error.
    options.exchange = [](const char*, const char*) { return errno = EINVAL, -1; };
    int renames = 0;
    options.rename = [&](const char* from, const char* to) {
        return ++renames >= 2 ? (errno = EIO, -1) : std::rename(from, to);
    };
    auto done = install(archive, key.sign(archive, "version:1.4.0"));
    ASSERT_FALSE(done.has_value());
    const std::string prefix =
        "Failed to move the new app into place; the previous application is kept in ";
    ASSERT_THAT(done.error().message, ::testing::StartsWith(prefix));
    const std::string aside = done.error().message.substr(prefix.size());
    EXPECT_EQ(read_file(aside + "/release.txt"), "old");
    EXPECT_EQ(read_file(aside + "/pellany-desktop"), "old executable");
}

}  // namespace
}  // namespace pellany::update
