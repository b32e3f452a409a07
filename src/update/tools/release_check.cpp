// pellany-release-check: what scripts/release asks of this build's updater.
//
//   pellany-release-check version       the version a release of this build announces
//   pellany-release-check public-key    the compiled-in public key (base64 of the file)
//   pellany-release-check target-keys   the manifest keys the updater looks up, one a line
//   pellany-release-check verify MANIFEST ARCHIVE
//                                       reads the manifest, picks this system's release,
//                                       verifies the archive's signature, refuses
//                                       entries that others than their owner may
//                                       change, and unpacks it with the updater's code
//
// The release script checks what it made with this tool rather than with minisign, so
// a release that passes is one that the installed application's updater accepts.
#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.h"
#include "base/text.h"
#include "config/context.h"
#include "platform/error.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace {

using pellany::platform::fail;
using pellany::platform::Result;
namespace update = pellany::update;

Result<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail("cannot read " + path.string());
    }
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return fail("cannot read " + path.string());
    }
    return content;
}

std::span<const unsigned char> bytes_of(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A scratch folder for the unpacking, removed whatever happens.
class ScratchFolder {
  public:
    ScratchFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pellany-release-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        if (!m_path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    [[nodiscard]] const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

// The updater lands nothing that others than its owner may change, whatever the archive
// says; an archive that says otherwise was packed from a tree made under a loose umask
// (or worse), so it is refused here, before it leaves the machine that made it. Links
// are left out: their own mode means nothing.
Result<void> check_entry_modes(const std::string& archive) {
    struct Free {
        void operator()(struct archive* reader) const { archive_read_free(reader); }
    };
    std::unique_ptr<struct archive, Free> reader(archive_read_new());
    if (!reader) {
        return fail("cannot read the archive: out of memory");
    }
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
        return fail(std::string("cannot read the archive: ") + archive_error_string(reader.get()));
    }
    archive_entry* entry = nullptr;
    for (int status; (status = archive_read_next_header(reader.get(), &entry)) != ARCHIVE_EOF;) {
        if (status != ARCHIVE_OK) {
            return fail(std::string("cannot read the archive: ") +
                        archive_error_string(reader.get()));
        }
        const mode_t mode = archive_entry_perm(entry);
        if (archive_entry_filetype(entry) != AE_IFLNK && (mode & 022) != 0) {
            char octal[16];
            std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode & 07777));
            const char* name = archive_entry_pathname(entry);
            return fail(std::string(name != nullptr ? name : "") +
                        " may be changed by others than its owner (mode " + octal + ")");
        }
    }
    return {};
}

Result<void> verify(const std::filesystem::path& manifest_path,
                    const std::filesystem::path& archive_path) {
    const std::string public_key{
        pellany::base::trim_white_space(pellany::config::kUpdaterPublicKey)};
    if (public_key.empty()) {
        return fail("this build has no updater public key, so it would accept no release");
    }
    auto body = read_file(manifest_path);
    if (!body) {
        return std::unexpected(body.error());
    }
    auto manifest = update::parse_manifest(*body);
    if (!manifest) {
        return fail("the manifest: " + manifest.error().message);
    }
    // A running copy older than this build is offered the release only if the manifest
    // announces the version the archive holds.
    auto built = pellany::base::parse_semver(pellany::config::kVersion);
    if (!built || manifest->version != *built) {
        return fail("the manifest announces " + manifest->version.to_string() +
                    ", but this build is " + std::string(pellany::config::kVersion));
    }
    auto asset = update::select_asset(*manifest, update::target_keys());
    if (!asset) {
        return fail("the manifest: " + asset.error().message);
    }
    // The updater downloads the URL; the archive is published under its file name.
    const std::string name = archive_path.filename().string();
    if (!asset->url.ends_with("/" + name)) {
        return fail("the manifest's URL " + asset->url + " does not name the archive " + name);
    }
    auto archive = read_file(archive_path);
    if (!archive) {
        return std::unexpected(archive.error());
    }
    auto verified = update::verify_minisign(bytes_of(*archive), asset->signature, public_key);
    if (!verified) {
        return fail("the signature: " + verified.error().message);
    }
    if (auto signed_for =
            update::check_signed_version(verified->trusted_comment, manifest->version.to_string());
        !signed_for) {
        return fail("the signature: " + signed_for.error().message);
    }
    if (auto modes = check_entry_modes(*archive); !modes) {
        return fail("the archive: " + modes.error().message);
    }
    ScratchFolder scratch;
    if (scratch.path().empty()) {
        return fail("cannot make a scratch folder to unpack the archive into");
    }
    auto folder = update::unpack_archive(bytes_of(*archive), scratch.path(),
                                         update::InstallOptions{}.max_unpacked);
    if (!folder) {
        return fail("the archive: " + folder.error().message);
    }
    return {};
}

int usage() {
    std::cerr << "usage: pellany-release-check version | public-key | target-keys | "
                 "verify MANIFEST ARCHIVE\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "version") {
        std::cout << pellany::config::kVersion << '\n';
    } else if (args.size() == 1 && args[0] == "public-key") {
        std::cout << pellany::base::trim_white_space(pellany::config::kUpdaterPublicKey) << '\n';
    } else if (args.size() == 1 && args[0] == "target-keys") {
        for (const auto& key : update::target_keys()) {
            std::cout << key << '\n';
        }
    } else if (args.size() == 3 && args[0] == "verify") {
        if (auto checked = verify(args[1], args[2]); !checked) {
            std::cerr << "pellany-release-check: " << checked.error().message << '\n';
            return 1;
        }
        std::cout << "the updater accepts " << std::filesystem::path(args[2]).filename().string()
                  << '\n';
    } else {
        return usage();
    }
    return std::cout.flush() ? 0 : 1;
}
