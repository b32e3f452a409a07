// The install helper's work on its request: verified again, then installed or refused
// with the folder as it was.
#include "update/helper.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "fixtures.h"

namespace pellany::update {
namespace {

namespace fs = std::filesystem;
using testing::application_entries;
using testing::bytes;
using testing::make_tar_gz;
using testing::read_file;

// The folder holds the old release and its helper, which the tests' helper runs were
// started from: its file stays open, as the helper keeps its own.
class HelperTest : public ::testing::Test {
  protected:
    // The helper file is opened and its device and inode are recorded as the started helper's
    // identity. While the descriptor stays open, that inode cannot be freed and reused by another
    // file.
    void SetUp() override {
        testing::install_old_release(app_folder);
        testing::write_file(helper_path, "old helper");
        started_file.reset(::open(helper_path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        ASSERT_EQ(::fstat(started_file.get(), &info), 0);
        started = {info.st_dev, info.st_ino};
    }

    // Every request goes through encode_helper_request, so each test also exercises the same
    // encoding the application writes. It is checked against the fixture key's public half and the
    // installed version 1.0.0.
    platform::Result<void> install(const std::string& archive, const std::string& signature,
                                   const std::string& version = "1.4.0") {
        return install_from_request(encode_helper_request({bytes(archive), signature, version}),
                                    app_folder, key.public_key_base64(), installed, started,
                                    options);
    }
    // This lists the folder that holds the application folder. Tests expect only "pellany-desktop"
    // there, with no staging folder or lock left behind.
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
    std::string helper_path = app_folder + "/" + std::string(kHelperName);
    platform::Fd started_file;
    StartedHelper started;
    // A release must be newer than this version: the cases show that 1.0.0 and 0.9.0 are both
    // refused.
    base::SemVer installed = *base::parse_semver("1.0.0");
    InstallOptions options;
    std::string archive = make_tar_gz(application_entries("new"));
};

TEST_F(HelperTest, ARequestReadsBackAsWritten) {
    // The body opens with a NUL, a newline and a 0xff byte, so the archive must come back as raw
    // bytes and not be split at lines. The explicit length 3 keeps the NUL in the string.
    const std::string body = std::string("\0\n\xff", 3) + archive;
    const std::string request = encode_helper_request({bytes(body), "c2ln", "1.4.0-rc.1"});
    auto release = decode_helper_request(request);
    ASSERT_TRUE(release.has_value()) << release.error().message;
    EXPECT_EQ(release->version, "1.4.0-rc.1");
    EXPECT_EQ(release->signature, "c2ln");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(release->archive.data()),
                          release->archive.size()),
              body);
    // These inputs are empty, a version alone, and a version and signature with no archive. Each
    // one is refused.
    for (const char* incomplete : {"", "1.4.0", "1.4.0\nc2ln"}) {
        EXPECT_FALSE(decode_helper_request(incomplete).has_value()) << incomplete;
    }
}

TEST_F(HelperTest, ASignedNewerReleaseInstalls) {
    // The text passed along with the signature names the version, and it must match the version in
    // the request.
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
    // A case with a null error is checked only for failing and for leaving the folder as it was.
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
    // The requests are prebuilt, including the raw "1.4.0" of the incomplete case, so
    // install_from_request is called directly here.
    for (const Case& c : cases) {
        auto done = install_from_request(c.request, app_folder, key.public_key_base64(), installed,
                                         started, options);
        ASSERT_FALSE(done.has_value()) << c.what;
        if (c.error != nullptr) {
            EXPECT_THAT(done.error().message, ::testing::StartsWith(c.error)) << c.what;
        }
        EXPECT_EQ(read_file(app_folder + "/release.txt"), "old") << c.what;
        EXPECT_THAT(beside(), ::testing::ElementsAre("pellany-desktop")) << c.what;
    }
}

// Each release carries its own helper file. After the 3.0.0 install, the helper at helper_path is
// new content ("helper 3.0.0") and no longer the file whose identity the fixture recorded.
TEST_F(HelperTest, AFolderThatTookAnotherReleaseWhileTheHelperReadIsLeftAsItIs) {
    // Two helpers started over the same folder: the second installs 3.0.0 while the first
    // still reads its input, which then brings 2.0.0, newer than the first one's own
    // version but older than what the folder now holds.
    auto release = [](const std::string& version) {
        auto entries = application_entries(version);
        entries.push_back({"pellany-desktop/" + std::string(kHelperName),
                           testing::ArchiveEntry::Kind::File, "helper " + version, 0755});
        return make_tar_gz(entries);
    };
    const std::string newer = release("3.0.0");
    auto second = install(newer, key.sign(newer, "version:3.0.0"), "3.0.0");
    ASSERT_TRUE(second.has_value()) << second.error().message;
    const std::string older = release("2.0.0");
    auto first = install(older, key.sign(older, "version:2.0.0"), "2.0.0");
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message,
              "the application folder changed while the install helper read the release");
    EXPECT_EQ(read_file(app_folder + "/release.txt"), "3.0.0");
    EXPECT_EQ(read_file(helper_path), "helper 3.0.0");
    EXPECT_THAT(beside(), ::testing::ElementsAre("pellany-desktop"));
}

TEST_F(HelperTest, OneHelperAtATimeInstallsAFolder) {
    const std::string signature = key.sign(archive, "version:1.4.0");
    {
        // While the lock is held, the install is refused with the name of the parent folder, and
        // the old release stays.
        auto held = lock_installs(app_folder);
        ASSERT_TRUE(held.has_value()) << held.error().message;
        auto done = install(archive, signature);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().message,
                  "another update is being installed in " + scratch.path() + "/lib");
        EXPECT_EQ(read_file(app_folder + "/release.txt"), "old");
    }
    // Released, the lock leaves nothing behind, and the next helper installs.
    EXPECT_THAT(beside(), ::testing::ElementsAre("pellany-desktop"));
    auto done = install(archive, signature);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(read_file(app_folder + "/release.txt"), "new");
    EXPECT_THAT(beside(), ::testing::ElementsAre("pellany-desktop"));
}

TEST(HelperRequestTest, AnInputKeptOpenIsRefusedAtItsDeadline) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    platform::Fd read_end(pipe_ends[0]);
    platform::Fd write_end(pipe_ends[1]);
    ASSERT_EQ(::write(write_end.get(), "1.4.0\n", 6), 6);
    // Only part of the request has arrived and the write end is still open, so the read ends at
    // its deadline.
    auto kept_open = read_helper_request(read_end.get(), std::chrono::milliseconds(200));
    ASSERT_FALSE(kept_open.has_value());
    EXPECT_EQ(kept_open.error().message, "the install request did not arrive within 1 s");
    // Closed in time, the input is the request.
    ASSERT_EQ(::write(write_end.get(), "c2ln\n", 5), 5);
    // Closing the write end gives end of input. The first read has already taken "1.4.0\n", so
    // only the later bytes come back.
    write_end.reset();
    auto closed = read_helper_request(read_end.get(), std::chrono::seconds(30));
    ASSERT_TRUE(closed.has_value()) << closed.error().message;
    EXPECT_EQ(*closed, "c2ln\n");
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
    // The error ends with the path where the old folder waits, and the checks read the old release
    // from there intact.
    const std::string aside = done.error().message.substr(prefix.size());
    EXPECT_EQ(read_file(aside + "/release.txt"), "old");
    EXPECT_EQ(read_file(aside + "/pellany-desktop"), "old executable");
}

}  // namespace
}  // namespace pellany::update
