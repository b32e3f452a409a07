#include "update/install.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "fixtures.h"
#include "platform/fd.h"
#include "update/helper.h"

namespace pellany::update {
namespace {

namespace fs = std::filesystem;
using testing::application_entries;
using testing::ArchiveEntry;
using testing::bytes;
using testing::make_tar_gz;
using testing::read_file;
using Kind = ArchiveEntry::Kind;

// An exchange that the file system refuses, as one without RENAME_EXCHANGE does: the
// swap then falls back to two renames.
int exchange_refused(const char*, const char*) {
    errno = EINVAL;
    return -1;
}

// Runs the rest of a scope as an ordinary user when the tests run as root (as CI does),
// for what root may do and a user may not, such as deleting inside a folder that forbids
// writing. `tree` is handed to that user first.
class AsOrdinaryUser {
  public:
    explicit AsOrdinaryUser(const std::string& tree) {
        if (::geteuid() != 0) {
            return;
        }
        constexpr uid_t kNobody = 65534;
        std::error_code ignored;
        ::chown(tree.c_str(), kNobody, kNobody);
        for (const auto& entry : fs::recursive_directory_iterator(tree, ignored)) {
            ::lchown(entry.path().c_str(), kNobody, kNobody);
        }
        m_switched = ::setegid(kNobody) == 0 && ::seteuid(kNobody) == 0;
        EXPECT_TRUE(m_switched);
    }
    ~AsOrdinaryUser() {
        if (m_switched) {
            static_cast<void>(::seteuid(0));
            static_cast<void>(::setegid(0));
        }
    }
    AsOrdinaryUser(const AsOrdinaryUser&) = delete;
    AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;

  private:
    bool m_switched = false;
};

// An installed layout, <scratch>/prefix/lib/pellany-desktop, holding the old release.
class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::install_old_release(app_folder); }

    platform::Result<void> install(const std::string& archive) {
        return replace_folder(bytes(archive), app_folder, options);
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
    // The folders trade places in one step: the application's path never stands empty.
    std::vector<std::string> exchanged;
    options.exchange = [&](const char* first, const char* second) {
        exchanged = {first, second};
        return exchange_paths(first, second);
    };
    options.rename = [](const char*, const char*) -> int {
        ADD_FAILURE() << "a rename where the folders could be exchanged";
        return -1;
    };
    auto installed = install(make_tar_gz(application_entries("new")));
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    ASSERT_EQ(exchanged.size(), 2u);
    EXPECT_EQ(exchanged[1], app_folder);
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
        // Tampered: a file written through a link that the archive made.
        {"through its own link",
         with({{"pellany-desktop/sub/", Kind::Directory, "", 0755},
               {"pellany-desktop/via", Kind::Symlink, "sub"},
               {"pellany-desktop/via/file", Kind::File, "x"}}),
         "could not unpack pellany-desktop/via/file: Cannot extract through symlink "},
        // Damaged after a folder that forbids writing: nothing of it may stay behind.
        {"read-only folder, then damage",
         with({{"pellany-desktop/locked/", Kind::Directory, "", 0555},
               {"pellany-desktop/locked/file", Kind::File, "x", 0444},
               {"pellany-desktop/locked/pipe", Kind::Fifo, ""}}),
         "the archive holds a device, pipe or socket: pellany-desktop/locked/pipe"},
        // 4 KiB of data in a file that declares 8 GiB.
        {"sparse",
         with({{"pellany-desktop/sparse", Kind::File, std::string(4096, 's'), 0644,
                std::uint64_t{8} << 30}}),
         "the archive unpacks to more than 4294967296 bytes"},
    };
    AsOrdinaryUser user(scratch.path());
    for (const Case& c : cases) {
        auto installed = install(make_tar_gz(c.entries));
        ASSERT_FALSE(installed.has_value()) << c.what;
        EXPECT_THAT(installed.error().message, ::testing::StartsWith(c.error)) << c.what;
        EXPECT_EQ(snapshot(), before) << c.what;
    }
    EXPECT_FALSE(fs::exists("/tmp/pellany-absolute"));
    EXPECT_FALSE(install("not an archive").has_value());
    EXPECT_EQ(snapshot(), before);
}

TEST_F(InstallTest, LinksInsideTheFolderAreKept) {
    auto entries = application_entries("new");
    entries.push_back({"pellany-desktop/sub/", Kind::Directory, "", 0755});
    entries.push_back({"pellany-desktop/sub/up", Kind::Symlink, "../release.txt"});
    entries.push_back({"pellany-desktop/same", Kind::Hardlink, "pellany-desktop/release.txt"});
    auto installed = install(make_tar_gz(entries));
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(read_file(app_folder + "/sub/up"), "new");
    EXPECT_EQ(read_file(app_folder + "/same"), "new");
}

TEST_F(InstallTest, SetIdBitsAreDropped) {
    auto entries = application_entries("new");
    entries[1].mode = 06755;
    ASSERT_TRUE(install(make_tar_gz(entries)).has_value());
    struct stat info {};
    ASSERT_EQ(::stat((app_folder + "/pellany-desktop").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(InstallTest, WhatLandsOnDiskIsChangedByItsOwnerAlone) {
    // Whatever the archive's modes (a release packed under umask 002, or made to let
    // others in), as root (the install helper) and as the user of a per-user install,
    // even where that user's umask lets everyone write: everyone may read and run, the
    // owner alone may change.
    struct Case {
        const char* name;
        Kind kind;
        unsigned archived;
        unsigned on_disk;
    };
    const std::vector<Case> cases = {
        {"pellany-desktop/", Kind::Directory, 0777, 0755},
        {"pellany-desktop/pellany-desktop", Kind::File, 0777, 0755},
        {"pellany-desktop/group/", Kind::Directory, 0775, 0755},
        {"pellany-desktop/private/", Kind::Directory, 0700, 0755},
        {"pellany-desktop/read-only/", Kind::Directory, 0555, 0755},
        {"pellany-desktop/set-id/", Kind::Directory, 07777, 0755},
        {"pellany-desktop/group-program", Kind::File, 0775, 0755},
        {"pellany-desktop/owner-program", Kind::File, 0700, 0755},
        {"pellany-desktop/others-program", Kind::File, 0601, 0755},
        {"pellany-desktop/set-id-program", Kind::File, 06777, 0755},
        {"pellany-desktop/everyone", Kind::File, 0666, 0644},
        {"pellany-desktop/group-file", Kind::File, 0664, 0644},
        {"pellany-desktop/private-file", Kind::File, 0600, 0644},
        {"pellany-desktop/read-only-file", Kind::File, 0444, 0644},
        // Its folder is not in the archive: the unpacking makes it.
        {"pellany-desktop/implicit/file", Kind::File, 0666, 0644},
    };
    auto octal = [](unsigned mode) {
        char text[16];
        std::snprintf(text, sizeof text, "%o", mode);
        return std::string(text);
    };
    std::vector<ArchiveEntry> entries;
    std::vector<std::string> expected = {"/ 755", "/implicit 755"};
    for (const Case& c : cases) {
        entries.push_back({c.name, c.kind, c.kind == Kind::File ? "x" : "", c.archived});
        std::string path = std::string(c.name).substr(std::string("pellany-desktop").size());
        if (path.size() > 1 && path.ends_with('/')) {
            path.pop_back();
        }
        if (path != "/") {
            expected.push_back(path + " " + octal(c.on_disk));
        }
    }
    std::sort(expected.begin(), expected.end());
    const std::string archive = make_tar_gz(entries);
    auto modes = [&] {
        auto mode_of = [&](const std::string& path) {
            struct stat info {};
            return ::lstat(path.c_str(), &info) == 0 ? octal(info.st_mode & 07777) : "missing";
        };
        std::vector<std::string> found = {"/ " + mode_of(app_folder)};
        for (const auto& entry : fs::recursive_directory_iterator(app_folder)) {
            found.push_back(entry.path().string().substr(app_folder.size()) + " " +
                            mode_of(entry.path().string()));
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    const mode_t umask_before = ::umask(0);
    {
        auto installed = install(archive);
        ASSERT_TRUE(installed.has_value()) << installed.error().message;
        EXPECT_EQ(modes(), expected) << "as " << ::geteuid();
    }
    {
        AsOrdinaryUser user(scratch.path());
        auto installed = install(archive);
        ASSERT_TRUE(installed.has_value()) << installed.error().message;
        EXPECT_EQ(modes(), expected) << "as " << ::geteuid();
    }
    ::umask(umask_before);
}

TEST_F(InstallTest, TheUnpackedFilesAreOnDiskBeforeTheyTakeTheFoldersPlace) {
    // A power cut right after the exchange must not find a folder of empty files: the
    // unpacked tree is written out first, and a failure to write it installs nothing.
    std::vector<std::string> steps;
    options.sync = [&](const char* directory) {
        steps.push_back("sync");
        EXPECT_TRUE(fs::exists(std::string(directory) + "/pellany-desktop/release.txt"))
            << "the files are unpacked when they are written out";
        return sync_file_system(directory);
    };
    options.exchange = [&](const char* first, const char* second) {
        steps.push_back("exchange");
        return exchange_paths(first, second);
    };
    auto installed = install(make_tar_gz(application_entries("new")));
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_THAT(steps, ::testing::ElementsAre("sync", "exchange"));

    const auto before = snapshot();
    options.sync = [](const char*) { return errno = EIO, -1; };
    options.exchange = [](const char*, const char*) -> int {
        ADD_FAILURE() << "an exchange of files that may not be on disk";
        return -1;
    };
    installed = install(make_tar_gz(application_entries("newer")));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().message, "could not write the new app to disk: Input/output error");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(InstallTest, AFailingSwapPutsTheOldFolderBack) {
    const auto before = snapshot();
    int renames = 0;
    // The first rename (the old folder aside) works, the second (the new one into
    // place) fails as a full or read-only file system would.
    options.exchange = exchange_refused;
    options.rename = [&](const char* from, const char* to) {
        return ++renames == 2 ? (errno = EIO, -1) : std::rename(from, to);
    };
    auto installed = install(make_tar_gz(application_entries("new")));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().message, "Failed to move the new app into place");
    EXPECT_EQ(renames, 3);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(InstallTest, AnOldFolderThatCannotBePutBackIsKeptWhereItWaits) {
    int renames = 0;
    // The old folder goes aside, and then neither the new one nor the old one can be
    // moved into place: the staging directory then holds the only copy.
    options.exchange = exchange_refused;
    options.rename = [&](const char* from, const char* to) {
        return ++renames >= 2 ? (errno = EIO, -1) : std::rename(from, to);
    };
    auto installed = install(make_tar_gz(application_entries("new")));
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

    // A later run does not take it for a leftover while the application folder is gone.
    options.rename = rename_path;
    EXPECT_FALSE(install(make_tar_gz(application_entries("new"))).has_value());
    EXPECT_EQ(read_file(aside + "/release.txt"), "old");
}

TEST_F(InstallTest, AnExceptionLeavesNoStagingAndNeverTheOnlyCopy) {
    // Thrown before anything moved: the folder is as it was, and nothing is left beside
    // it (as root, nobody else could remove it).
    const auto before = snapshot();
    options.exchange = [](const char*, const char*) -> int { throw std::bad_alloc(); };
    EXPECT_THROW(static_cast<void>(install(make_tar_gz(application_entries("new")))),
                 std::bad_alloc);
    EXPECT_EQ(snapshot(), before);

    // Thrown once the old folder went aside: it stays where it waits.
    options.exchange = exchange_refused;
    int renames = 0;
    options.rename = [&](const char* from, const char* to) {
        if (++renames == 2) {
            throw std::bad_alloc();
        }
        return std::rename(from, to);
    };
    EXPECT_THROW(static_cast<void>(install(make_tar_gz(application_entries("new")))),
                 std::bad_alloc);
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(scratch.path() + "/prefix/lib")) {
        if (fs::exists(entry.path() / "previous/release.txt")) {
            kept.push_back(read_file((entry.path() / "previous/release.txt").string()));
        }
    }
    EXPECT_THAT(kept, ::testing::ElementsAre("old"));
}

TEST_F(InstallTest, AnExchangeThatFailsOtherwiseLeavesTheFolderAsItWas) {
    const auto before = snapshot();
    options.exchange = [](const char*, const char*) { return errno = EIO, -1; };
    options.rename = [](const char*, const char*) -> int {
        ADD_FAILURE() << "renames after an exchange that the file system did not refuse";
        return -1;
    };
    auto installed = install(make_tar_gz(application_entries("new")));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().message, "Failed to move the new app into place");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(InstallTest, AFolderReachedThroughALinkInstalls) {
    // The prefix (or a home folder) reached through a symbolic link: the link is the
    // user's own and no reason to refuse the archive.
    fs::create_symlink(scratch.path() + "/prefix", scratch.path() + "/link");
    auto installed = replace_folder(bytes(make_tar_gz(application_entries("new"))),
                                    scratch.path() + "/link/lib/pellany-desktop", options);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(read_file(app_folder + "/release.txt"), "new");
    EXPECT_THAT(snapshot(), ::testing::SizeIs(6));
}

TEST_F(InstallTest, FoldersThatForbidWritingLeaveNothingBehind) {
    // The old folder holds one, and so does a staging directory that an earlier run
    // left when it ended halfway.
    fs::create_directories(app_folder + "/locked");
    testing::write_file(app_folder + "/locked/file", "old");
    const std::string leftover = scratch.path() + "/prefix/lib/.pellany-desktop-update-Ab12Cd";
    fs::create_directories(leftover + "/pellany-desktop/locked");
    testing::write_file(leftover + "/pellany-desktop/locked/file", "half");
    for (const std::string& folder :
         {app_folder + "/locked", leftover + "/pellany-desktop/locked"}) {
        fs::permissions(folder, fs::perms(0555));
    }
    auto entries = application_entries("new");
    entries.push_back({"pellany-desktop/locked/", Kind::Directory, "", 0555});
    entries.push_back({"pellany-desktop/locked/file", Kind::File, "new", 0444});
    AsOrdinaryUser user(scratch.path());
    auto installed = install(make_tar_gz(entries));
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(read_file(app_folder + "/locked/file"), "new");
    EXPECT_THAT(snapshot(),
                ::testing::ElementsAre("/prefix", "/prefix/lib", "/prefix/lib/pellany-desktop",
                                       "/prefix/lib/pellany-desktop/locked",
                                       "/prefix/lib/pellany-desktop/locked/file = new",
                                       "/prefix/lib/pellany-desktop/pellany-desktop = "
                                       "#!/bin/sh\necho new\n",
                                       "/prefix/lib/pellany-desktop/release.txt = new"));
}

TEST_F(InstallTest, LeftoversAreOnlyStagingFoldersThatNoRunHolds) {
    // Anyone may open the folder beside the application folder (/usr/lib, say) and hold
    // a lock on it: that keeps no update from installing. A staging folder that another
    // run holds is that run's; a link or a file named like a staging folder is none of
    // ours.
    const std::string lib = scratch.path() + "/prefix/lib";
    const std::string held = lib + "/.pellany-desktop-update-Held01";
    fs::create_directories(held + "/pellany-desktop");
    const std::string elsewhere = scratch.path() + "/elsewhere";
    fs::create_directories(elsewhere);
    testing::write_file(elsewhere + "/file", "kept");
    fs::create_directory_symlink(elsewhere, lib + "/.pellany-desktop-update-Link01");
    testing::write_file(lib + "/.pellany-desktop-update-File01", "not ours");
    const std::string left = lib + "/.pellany-desktop-update-Left01";
    fs::create_directories(left + "/pellany-desktop");

    platform::Fd parent(::open(lib.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(parent.get(), LOCK_EX | LOCK_NB), 0);
    // Another open file description, as another run's own open of the folder would be.
    platform::Fd holder(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

    auto installed = install(make_tar_gz(application_entries("new")));
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(read_file(app_folder + "/release.txt"), "new");
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(lib)) {
        beside.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(beside, ::testing::UnorderedElementsAre(
                            "pellany-desktop", ".pellany-desktop-update-Held01",
                            ".pellany-desktop-update-Link01", ".pellany-desktop-update-File01"));
    EXPECT_TRUE(fs::exists(held + "/pellany-desktop"));
    EXPECT_EQ(read_file(elsewhere + "/file"), "kept");
}

TEST_F(InstallTest, RemovingATreeOpensItsFoldersAndFollowsNoLink) {
    const std::string kept = scratch.path() + "/kept";
    fs::create_directories(kept);
    testing::write_file(kept + "/file", "kept");
    const std::string tree = scratch.path() + "/tree";
    fs::create_directories(tree + "/a/b");
    testing::write_file(tree + "/a/b/file", "x");
    fs::create_directory_symlink(kept, tree + "/a/link");
    fs::permissions(tree + "/a/b", fs::perms(0));
    fs::permissions(tree + "/a", fs::perms(0555));
    {
        AsOrdinaryUser user(scratch.path());
        ASSERT_TRUE(remove_tree(tree).has_value());
    }
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(read_file(kept + "/file"), "kept");
}

TEST_F(InstallTest, WithoutWriteAccessTheReleaseGoesToTheHelperAsBytes) {
    // Nothing of this path may need the temporary folder: here it names no folder.
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string saved = tmpdir ? tmpdir : "";
    ::setenv("TMPDIR", (scratch.path() + "/missing").c_str(), 1);
    options.can_write = [](const std::string&) { return false; };
    const std::string archive = make_tar_gz(application_entries("new"));
    const Release release{bytes(archive), "c2lnbmF0dXJl", "1.4.0"};
    const auto before = snapshot();
    const std::string helper = app_folder + "/pellany-desktop-update-helper";
    auto helper_script = [&](const std::string& body) {
        testing::write_file(helper, "#!/bin/sh\n" + body);
        fs::permissions(helper, fs::perms(0755));
    };

    auto missing = install_release(release, app_folder, options);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "the application folder holds no install helper " + helper);

    // pkexec's answers when the user dismisses the dialog or is not authorised.
    helper_script("exit 0\n");
    for (const char* status : {"126", "127"}) {
        options.elevate = {"/bin/sh", "-c", std::string("exit ") + status, "pkexec"};
        auto refused = install_release(release, app_folder, options);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, "Authentication failed or was cancelled");
    }
    options.elevate = {scratch.path() + "/no-pkexec"};
    auto no_pkexec = install_release(release, app_folder, options);
    ASSERT_FALSE(no_pkexec.has_value());
    EXPECT_THAT(no_pkexec.error().message, ::testing::StartsWith("cannot run "));

    // Granted at once: the helper gets the release on its standard input, and its one
    // line of output is the reason when it fails.
    options.elevate = {"/usr/bin/env"};
    helper_script("cat > \"$(dirname \"$0\")/../request\"\n");
    ASSERT_TRUE(install_release(release, app_folder, options).has_value());
    EXPECT_EQ(read_file(scratch.path() + "/prefix/lib/request"), encode_helper_request(release));
    fs::remove(scratch.path() + "/prefix/lib/request");
    helper_script(
        "cat >/dev/null; echo 'the signature does not match the downloaded file'; exit 1\n");
    auto failed = install_release(release, app_folder, options);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "the signature does not match the downloaded file");
    helper_script("exit 3\n");
    EXPECT_EQ(install_release(release, app_folder, options).error().message,
              "Failed to move the new app into place");

    fs::remove(helper);
    EXPECT_EQ(snapshot(), before);
    if (tmpdir) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

TEST_F(InstallTest, AFolderThisUserCannotChangeGoesToTheHelper) {
    // A folder of root's in a folder that this user may change (a group's, say): the
    // exchange would move it into the staging folder, which takes the right to change
    // it, so only the helper can replace it.
    const std::string helper = app_folder + "/pellany-desktop-update-helper";
    testing::write_file(helper, "#!/bin/sh\ncat >/dev/null; echo the helper ran; exit 1\n");
    fs::permissions(helper, fs::perms(0755));
    fs::permissions(app_folder, fs::perms(0555));
    options.elevate = {"/usr/bin/env"};
    const std::string archive = make_tar_gz(application_entries("new"));
    {
        AsOrdinaryUser user(scratch.path());
        auto installed = install_release({bytes(archive), "c2ln", "1.4.0"}, app_folder, options);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error().message, "the helper ran");
    }
    fs::permissions(app_folder, fs::perms(0755));
    EXPECT_EQ(read_file(app_folder + "/release.txt"), "old");
}

TEST_F(InstallTest, TheUnpackedSizeIsBounded) {
    auto entries = application_entries("new");
    entries.push_back({"pellany-desktop/big", Kind::File, std::string(4096, 'z')});
    options.max_unpacked = 1024;
    auto installed = install(make_tar_gz(entries));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().message, "the archive unpacks to more than 1024 bytes");
}

}  // namespace
}  // namespace pellany::update
