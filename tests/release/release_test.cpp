// scripts/release against the updater: a release made with the build's own key passes
// the updater's check, download, verification and install, and a release with any other
// key is refused before anything is written. Needs a build configured with a throwaway
// updater key (tests/release/run-release makes one).
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "config/context.h"
#include "fixtures.h"
#include "support/fake_platform.h"
#include "update/client.h"
#include "update/manifest.h"

namespace pellany::update {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;

// A status of -1 means the pipe could not be opened or the command did not exit normally, such as
// when a signal killed it.
struct Outcome {
    int status = -1;
    std::string output;
};

// Runs a shell command to its end, standard error included in the output.
Outcome run_command(const std::string& command) {
    Outcome outcome;
    // The command runs through the shell, and the redirection merges standard error into the
    // captured output.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return outcome;
    }
    char buffer[4096];
    // Reads until fread returns 0, at end of output or on error.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        outcome.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// One word for the shell, whatever the text holds.
std::string shell_word(const std::string& text) {
    // Quotes the text in single quotes; an embedded quote closes the word, adds an escaped quote
    // and reopens it, so it's becomes 'it'\''s'.
    std::string word = "'";
    for (const char c : text) {
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

// Runs scripts/release on this build with the given arguments, after `setting` (a
// shell command such as a umask) when one is given.
Outcome release(const std::string& arguments, const std::string& setting = "") {
    // Joined with &&, so the script does not run if `setting` fails; for example: umask 000 &&
    // '<source>/scripts/release' --build '<build>' --key ....
    return run_command((setting.empty() ? "" : setting + " && ") +
                       shell_word(PELLANY_SOURCE_DIR "/scripts/release") + " --build " +
                       shell_word(PELLANY_BUILD_DIR) + " " + arguments);
}

// Each entry of a tar.gz but its links, as "<name> <mode in octal>".
std::vector<std::string> entry_modes(const std::string& bytes) {
    std::vector<std::string> modes;
    archive* reader = archive_read_new();
    // Only gzip-compressed tar is read; on a read or format error the loop stops and returns the
    // entries seen so far.
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    archive_read_open_memory(reader, bytes.data(), bytes.size());
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
        if (archive_entry_filetype(entry) != AE_IFLNK) {
            char mode[16];
            // Permission bits only, in octal without a leading zero: 0755 becomes "755".
            std::snprintf(mode, sizeof mode, "%o",
                          static_cast<unsigned>(archive_entry_perm(entry)));
            modes.push_back(std::string(archive_entry_pathname(entry)) + " " + mode);
        }
    }
    archive_read_free(reader);
    return modes;
}

// Each test gets a fresh scratch folder and HTTPS origin. `out` is built from `scratch`, so it
// must stay declared after it.
class ReleaseTest : public ::testing::Test {
  protected:
    testing::ScratchDirectory scratch;
    testing::HttpsOrigin origin;
    std::string out = scratch.path() + "/out";
};

TEST_F(ReleaseTest, TheUpdaterInstallsWhatTheReleaseScriptMakes) {
    const Outcome made =
        release("--key " + shell_word(PELLANY_RELEASE_TEST_KEY) + " --out " + shell_word(out) +
                " --notes 'Fixes and speed.' --url-base " + shell_word(origin.url("/desktop/")));
    ASSERT_EQ(made.status, 0) << made.output;

    const std::string manifest_text = read_file(out + "/latest.json");
    const auto manifest = nlohmann::json::parse(manifest_text);
    EXPECT_EQ(manifest["version"], std::string(config::kVersion));
    EXPECT_EQ(manifest["notes"], "Fixes and speed.");
    EXPECT_TRUE(is_rfc3339_date_time(manifest["pub_date"].get<std::string>()));
    // Every key this machine's updater looks up, and nothing else.
    std::vector<std::string> keys;
    // The manifest parses into an object whose keys iterate sorted, which is why `expected` is
    // sorted before the comparison.
    for (const auto& [key, asset] : manifest["platforms"].items()) {
        keys.push_back(key);
    }
    std::vector<std::string> expected = target_keys();
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);

    // Every platform carries the same asset, as the loop below checks, so the first key stands for
    // all of them.
    const std::string url = manifest["platforms"][target_keys()[0]]["url"];
    // The file name is what follows the last '/': ".../desktop/x.tar.gz" gives "x.tar.gz".
    const std::string name = url.substr(url.rfind('/') + 1);
    EXPECT_TRUE(name.ends_with(".tar.gz")) << name;
    // The manifest carries the whole signature file, base64-encoded.
    EXPECT_EQ(manifest["platforms"][target_keys()[0]]["signature"],
              testing::base64(read_file(out + "/" + name + ".minisig")));
    for (const auto& key : target_keys()) {
        EXPECT_EQ(manifest["platforms"][key], manifest["platforms"][target_keys()[0]]) << key;
    }

    // An installed copy of an older version, on this machine, with the build's key.
    const std::string app_folder = scratch.path() + "/prefix/lib/pellany-desktop";
    fs::create_directories(app_folder);
    testing::write_file(app_folder + "/pellany-desktop", "old executable");
    pellany::testing::FakePlatform platform;
    // The updater trusts the key compiled into this build, the one the release was signed with.
    platform.updater_key = std::string(config::kUpdaterPublicKey);
    platform.application_folder = app_folder;
    platform.make_app(pellany::testing::FakePlatform::WithUpdater::Yes);
    ClientOptions options = default_client_options();
    // Trusts the test origin's certificate authority for the downloads.
    options.http.ca_file = origin.ca_file();
    // Set low so that the check offers the build's version.
    options.current_version = "0.0.1";

    // Serves the manifest and the archive at the paths the manifest's --url-base points to.
    origin.route("/desktop/latest.json", 200, manifest_text);
    origin.route("/desktop/" + name, 200, read_file(out + "/" + name));
    auto endpoint = url::parse(origin.url("/desktop/latest.json"));
    ASSERT_TRUE(endpoint.has_value());
    auto client = make_client_factory(options)(platform.app(), *endpoint);
    ASSERT_TRUE(client.has_value()) << client.error().message;
    // The outer result carries failures, and the inner optional is empty when no update is
    // offered; both must hold before the offer is used.
    auto offer = (*client)->check();
    ASSERT_TRUE(offer.has_value()) << offer.error().message;
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ((*offer)->version, std::string(config::kVersion));
    auto installed = (*client)->download_and_install(**offer);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;

    // The folder now holds the build's executable, runnable.
    struct stat info {};
    ASSERT_EQ(::stat((app_folder + "/pellany-desktop").c_str(), &info), 0);
    // A regular file with the owner's execute bit set.
    EXPECT_TRUE(S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0);
    EXPECT_NE(read_file(app_folder + "/pellany-desktop"), "old executable");
}

// Under umask 000 new files would be writable by everyone. The expected 755 and 644 modes show
// that the archive's permissions do not follow the builder's umask.
TEST_F(ReleaseTest, TheArchiveLetsNoOneButTheOwnerChangeAnythingWhateverTheUmask) {
    // A builder whose umask lets everyone write gets an install whose folders let them.
    const Outcome made = release("--key " + shell_word(PELLANY_RELEASE_TEST_KEY) + " --out " +
                                     shell_word(out) + " --notes ''",
                                 "umask 000");
    ASSERT_EQ(made.status, 0) << made.output;
    const auto manifest = nlohmann::json::parse(read_file(out + "/latest.json"));
    const std::string url = manifest["platforms"][target_keys()[0]]["url"];
    EXPECT_THAT(entry_modes(read_file(out + "/" + url.substr(url.rfind('/') + 1))),
                ::testing::UnorderedElementsAre("pellany-desktop/ 755",
                                                "pellany-desktop/pellany-desktop 755",
                                                "pellany-desktop/pellany-desktop-update-helper 755",
                                                "pellany-desktop/pellany-web-extension.so 644"));
}

// The check the script ends with is what stands between a broken release and the
// users: it must refuse what the updater would refuse.
TEST_F(ReleaseTest, TheScriptsOwnCheckRefusesWhatTheUpdaterWouldRefuse) {
    const Outcome made = release("--key " + shell_word(PELLANY_RELEASE_TEST_KEY) + " --out " +
                                 shell_word(out) + " --notes ''");
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string manifest_text = read_file(out + "/latest.json");
    const auto manifest = nlohmann::json::parse(manifest_text);
    const std::string url = manifest["platforms"][target_keys()[0]]["url"];
    const std::string archive_path = out + "/" + url.substr(url.rfind('/') + 1);
    const std::string archive = read_file(archive_path);

    std::string flipped = archive;
    // Flips the lowest bit of the middle byte; for a 1000-byte archive, byte 500. The signature
    // then no longer matches.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 1);
    auto other_version = manifest;
    other_version["version"] = "0.1.2";
    auto other_system = manifest;
    // Keeps the asset but files it under a single key that is not one of this machine's keys.
    other_system["platforms"] = {{"darwin-aarch64-app", manifest["platforms"][target_keys()[0]]}};
    auto other_name = manifest;
    for (auto& [key, asset] : other_name["platforms"].items()) {
        asset["url"] = "https://pellany.ai/desktop/another.tar.gz";
    }
    // The same folder packed as it lies after an install under umask 002, and signed as
    // the script signs.
    const std::string loose = scratch.path() + "/loose";
    // Unpacks the archive, makes the top folder group-writable, repacks it and signs it with the
    // same key and a "version:<kVersion>" trusted comment. The signature is then valid and only
    // the mode is wrong, so this case tests the permission check alone.
    const Outcome repacked = run_command(
        "mkdir -p " + shell_word(loose + "/tree") + " && tar -C " + shell_word(loose + "/tree") +
        " -xzf " + shell_word(archive_path) + " && chmod 0775 " +
        shell_word(loose + "/tree/pellany-desktop") + " && tar -C " + shell_word(loose + "/tree") +
        " -czf " + shell_word(loose + "/archive") + " pellany-desktop && minisign -S -s " +
        shell_word(PELLANY_RELEASE_TEST_KEY) + " -m " + shell_word(loose + "/archive") + " -t " +
        shell_word("version:" + std::string(config::kVersion)));
    ASSERT_EQ(repacked.status, 0) << repacked.output;
    auto loose_manifest = manifest;
    for (auto& [key, asset] : loose_manifest["platforms"].items()) {
        asset["signature"] = testing::base64(read_file(loose + "/archive.minisig"));
    }
    struct Case {
        const char* what;
        std::string manifest;
        std::string archive;
        const char* error;  // null: accepted
    } cases[] = {
        {"the release as made", manifest_text, archive, nullptr},
        {"an archive changed after signing", manifest_text, flipped, "the signature: "},
        {"a manifest announcing another version", other_version.dump(), archive,
         "the manifest announces 0.1.2"},
        {"a manifest for other systems only", other_system.dump(), archive,
         "None of the fallback platforms"},
        {"a manifest naming another file", other_name.dump(), archive, "does not name the archive"},
        {"a folder its group may change", loose_manifest.dump(), read_file(loose + "/archive"),
         "the archive: pellany-desktop/ may be changed by others than its owner (mode 775)"},
    };
    // Each case writes its own manifest and archive over the same two files, so nothing carries
    // over from the case before.
    for (const Case& c : cases) {
        testing::write_file(out + "/case.json", c.manifest);
        testing::write_file(archive_path, c.archive);
        const Outcome checked =
            run_command(shell_word(PELLANY_BUILD_DIR "/pellany-release-check") + " verify " +
                        shell_word(out + "/case.json") + " " + shell_word(archive_path));
        if (c.error == nullptr) {
            EXPECT_EQ(checked.status, 0) << c.what << ": " << checked.output;
        } else {
            EXPECT_EQ(checked.status, 1) << c.what << ": " << checked.output;
            // Only part of the message is matched, so any text around it may change.
            EXPECT_THAT(checked.output, HasSubstr(c.error)) << c.what;
        }
    }
}

TEST_F(ReleaseTest, AKeyThatIsNotCompiledInIsRefusedAndNothingIsWritten) {
    testing::ScratchDirectory other_folder;
    // A key pair of its own, whose secret key the script is given in place of the one compiled in.
    const testing::SigningKey other{other_folder.path()};
    const Outcome refused = release("--key " + shell_word(other_folder.path() + "/key.sec") +
                                    " --out " + shell_word(out));
    EXPECT_NE(refused.status, 0);
    EXPECT_THAT(refused.output, HasSubstr("is not the updater key compiled into"));
    // The output folder was never created, so the refusal came before anything was written.
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace pellany::update
