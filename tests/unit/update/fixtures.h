// What the updater's tests make at run time: keys and signatures by the real
// minisign tool, tar.gz archives with any entries, and a local HTTPS origin.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pellany::update::testing {

// A scratch directory removed with the object.
class ScratchDirectory {
  public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    [[nodiscard]] const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

std::string read_file(const std::string& path);
// The bytes of a text, as the updater's functions take them.
std::span<const unsigned char> bytes(const std::string& text);
// An installed application folder holding the old release: an executable
// "pellany-desktop" ("old executable") and "release.txt" ("old").
void install_old_release(const std::string& app_folder);
void write_file(const std::string& path, const std::string& bytes);
std::string base64(const std::string& bytes);

// A throwaway minisign key pair, made by `minisign -G`.
class SigningKey {
  public:
    explicit SigningKey(const std::string& directory);
    // The base64 of the whole public-key file, as the build compiles it in.
    [[nodiscard]] std::string public_key_base64() const;
    enum class Algorithm { Prehashed, Legacy };
    // The base64 of the whole signature file that `minisign -S` makes for `data`.
    [[nodiscard]] std::string sign(const std::string& data, const std::string& trusted_comment,
                                   Algorithm algorithm = Algorithm::Prehashed) const;

  private:
    std::string m_directory;
};

struct ArchiveEntry {
    enum class Kind { File, Directory, Symlink, Hardlink, Fifo };
    std::string name;
    Kind kind = Kind::File;
    std::string content;  // the file's bytes, or the link's target
    unsigned mode = 0644;
    // A file that declares more bytes than `content`: a sparse file of this size whose
    // only data is `content`, at its start.
    std::uint64_t sparse_size = 0;
};

// A gzip-compressed tar archive (pax format) of exactly these entries.
std::string make_tar_gz(const std::vector<ArchiveEntry>& entries);

// A folder "pellany-desktop" with an executable of that name and one more file.
std::vector<ArchiveEntry> application_entries(const std::string& marker);

// The local HTTPS origin of https_origin.py, on 127.0.0.1 with a throwaway CA.
class HttpsOrigin {
  public:
    HttpsOrigin();
    ~HttpsOrigin();
    HttpsOrigin(const HttpsOrigin&) = delete;
    HttpsOrigin& operator=(const HttpsOrigin&) = delete;

    [[nodiscard]] std::string url(const std::string& path) const;
    [[nodiscard]] std::string ca_file() const { return m_scratch.path() + "/ca.crt"; }
    // Answers `path` with `status` and, unless null, `body`.
    void route(const std::string& path, int status, std::optional<std::string> body);
    // One JSON object per request made so far.
    [[nodiscard]] std::vector<std::string> requests() const;

  private:
    ScratchDirectory m_scratch;
    std::string m_routes = "{}";
    int m_files = 0;
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_port = 0;
};

}  // namespace pellany::update::testing
