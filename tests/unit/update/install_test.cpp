#include "update/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fixtures.h"

namespace pellany::update {
namespace {

namespace fs = std::filesystem;
using testing::application_entries;
using testing::ArchiveEntry;
using testing::make_tar_gz;
using testing::read_file;
using Kind = ArchiveEntry::Kind;

std::span<const unsigned char> bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// An installed layout, <scratch>/prefix/lib/pellany-desktop, holding the old release.
class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(app_folder);
        testing::write_file(app_folder + "/pellany-desktop", "old executable");
        fs::permissions(app_folder + "/pellany-desktop", fs::perms(0755));
        testing::write_file(app_folder + "/release.txt", "old");
    }

    // Every file under the prefix, with its content, so "as it was" is checked whole.
    std::vector<std::string> snapshot() const {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(scratch.path())) {
            std::string line = entry.path().string().substr(scratch.path().size());
            if (entry.is_regular_file()) {
                line += " = " + read_file(entry.path().string());
            }
            files.push_back(line);
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    testing::ScratchDirectory scratch;
    std::string app_folder = scratch.path() + "/prefix/lib/pellany-desktop";
    InstallOptions options;
};

TEST_F(InstallTest, ReplacesTheFolderAndKeepsTheExecutableExecutable) {
    const std::string archive = make_tar_gz(application_entries("new"));
    auto installed = install_archive(bytes(archive), app_folder, options);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(read_file(app_folder + "/release.txt"), "new");
    struct stat info {};
    ASSERT_EQ(::stat((app_folder + "/pellany-desktop").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    // Nothing is left beside the application folder.
    EXPECT_THAT(snapshot(),
                ::testing::ElementsAre("/prefix", "/prefix/lib", "/prefix/lib/pellany-desktop",
                                       "/prefix/lib/pellany-desktop/pellany-desktop = "
                                       "#!/bin/sh\necho new\n",
                                       "/prefix/lib/pellany-desktop/release.txt = new"));
}

TEST_F(InstallTest, UnsafeOrUnfitArchivesLeaveTheFolderAsItWas) {
    const auto before = snapshot();
    struct Case {
        const char* what;
        std::vector<ArchiveEntry> entries;
        const char* error;
    };
    auto with = [](std::vector<ArchiveEntry> extra) {
        auto entries = application_entries("new");
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    const std::vector<Case> cases = {
        {"dot-dot", with({{"pellany-desktop/../../escaped", Kind::File, "x"}}),
         "the archive holds a path that leaves its folder: pellany-desktop/../../escaped"},
        {"absolute", with({{"/tmp/pellany-absolute", Kind::File, "x"}}),
         "the archive holds an absolute path: /tmp/pellany-absolute"},
        {"symlink out", with({{"pellany-desktop/passwd", Kind::Symlink, "../../../etc/passwd"}}),
         "the archive holds a link that leaves its folder: ../../../etc/passwd"},
        {"absolute symlink", with({{"pellany-desktop/passwd", Kind::Symlink, "/etc/passwd"}}),
         "the archive holds a link to an absolute path: /etc/passwd"},
        {"dot-dot after a name", with({{"pellany-desktop/l", Kind::Symlink, "sub/../.."}}),
         "the archive holds a link that leaves its folder: sub/../.."},
        {"hard link out", with({{"pellany-desktop/h", Kind::Hardlink, "../etc/passwd"}}),
         "the archive holds a path that leaves its folder: ../etc/passwd"},
        {"fifo", with({{"pellany-desktop/pipe", Kind::Fifo, ""}}),
         "the archive holds a device, pipe or socket: pellany-desktop/pipe"},
        {"two folders", with({{"other/file", Kind::File, "x"}}),
         "the archive holds more than one folder: other"},
        {"twice", with({{"pellany-desktop/release.txt", Kind::File, "again"}}),
         "the archive holds pellany-desktop/release.txt twice"},
        {"no executable",
         {{"pellany-desktop/release.txt", Kind::File, "x"}},
         "the archive's folder holds no executable pellany-desktop"},
        {"executable not executable",
         {{"pellany-desktop/pellany-desktop", Kind::File, "x", 0644}},
         "the archive's folder holds no executable pellany-desktop"},
        {"empty", {}, "the archive is empty"},
    };
    for (const Case& c : cases) {
        auto installed = install_archive(bytes(make_tar_gz(c.entries)), app_folder, options);
        ASSERT_FALSE(installed.has_value()) << c.what;
        EXPECT_EQ(installed.error().message, c.error) << c.what;
        EXPECT_EQ(snapshot(), before) << c.what;
    }
    EXPECT_FALSE(fs::exists("/tmp/pellany-absolute"));
    EXPECT_FALSE(install_archive(bytes("not an archive"), app_folder, options).has_value());
    EXPECT_EQ(snapshot(), before);
}

TEST_F(InstallTest, LinksInsideTheFolderAreKept) {
    auto entries = application_entries("new");
    entries.push_back({"pellany-desktop/sub/", Kind::Directory, "", 0755});
    entries.push_back({"pellany-desktop/sub/up", Kind::Symlink, "../release.txt"});
    entries.push_back({"pellany-desktop/same", Kind::Hardlink, "pellany-desktop/release.txt"});
    auto installed = install_archive(bytes(make_tar_gz(entries)), app_folder, options);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(read_file(app_folder + "/sub/up"), "new");
    EXPECT_EQ(read_file(app_folder + "/same"), "new");
}

TEST_F(InstallTest, SetIdBitsAreDropped) {
    auto entries = application_entries("new");
    entries[1].mode = 06755;
    ASSERT_TRUE(install_archive(bytes(make_tar_gz(entries)), app_folder, options).has_value());
    struct stat info {};
    ASSERT_EQ(::stat((app_folder + "/pellany-desktop").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(InstallTest, AFailingSwapPutsTheOldFolderBack) {
    const auto before = snapshot();
    int renames = 0;
    // The first rename (the old folder aside) works, the second (the new one into
    // place) fails as a full or read-only file system would.
    options.rename = [&](const char* from, const char* to) {
        return ++renames == 2 ? (errno = EIO, -1) : std::rename(from, to);
    };
    auto installed =
        install_archive(bytes(make_tar_gz(application_entries("new"))), app_folder, options);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().message, "Failed to move the new app into place");
    EXPECT_EQ(renames, 3);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(InstallTest, AnOldFolderThatCannotBePutBackIsKeptWhereItWaits) {
    int renames = 0;
    // The old folder goes aside, and then neither the new one nor the old one can be
    // moved into place: the staging directory then holds the only copy.
    options.rename = [&](const char* from, const char* to) {
        return ++renames >= 2 ? (errno = EIO, -1) : std::rename(from, to);
    };
    auto installed =
        install_archive(bytes(make_tar_gz(application_entries("new"))), app_folder, options);
    ASSERT_FALSE(installed.has_value());
    const std::string prefix =
        "Failed to move the new app into place; the previous application "
        "is kept in ";
    ASSERT_TRUE(installed.error().message.starts_with(prefix)) << installed.error().message;
    const std::string aside = installed.error().message.substr(prefix.size());
    EXPECT_EQ(renames, 3);
    EXPECT_FALSE(fs::exists(app_folder));
    EXPECT_EQ(read_file(aside + "/release.txt"), "old");
    EXPECT_EQ(read_file(aside + "/pellany-desktop"), "old executable");
}

TEST_F(InstallTest, WithoutWriteAccessTheSwapAsksForAdministratorRights) {
    options.can_write = [](const std::string&) { return false; };
    const std::string archive = make_tar_gz(application_entries("new"));
    const auto before = snapshot();

    // pkexec's answer when the user dismisses the dialog.
    options.elevate = {"sh", "-c", "exit 126", "refused"};
    auto refused = install_archive(bytes(archive), app_folder, options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Authentication failed or was cancelled");
    EXPECT_EQ(snapshot(), before);

    // A helper that grants at once: the privileged swap itself runs.
    options.elevate = {"env"};
    auto granted = install_archive(bytes(archive), app_folder, options);
    ASSERT_TRUE(granted.has_value()) << granted.error().message;
    EXPECT_EQ(read_file(app_folder + "/release.txt"), "new");
    EXPECT_EQ(fs::status(app_folder + "/pellany-desktop").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_THAT(snapshot(), ::testing::SizeIs(5));
}

TEST_F(InstallTest, TheUnpackedSizeIsBounded) {
    auto entries = application_entries("new");
    entries.push_back({"pellany-desktop/big", Kind::File, std::string(4096, 'z')});
    options.max_unpacked = 1024;
    auto installed = install_archive(bytes(make_tar_gz(entries)), app_folder, options);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().message, "the archive unpacks to more than 1024 bytes");
}

}  // namespace
}  // namespace pellany::update
