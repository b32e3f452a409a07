/*
 * Builds the updater tests' fixtures at run time: scratch folders, file reads and writes, minisign
 * keys and signatures made by running the minisign tool through a shell pipe, gzip tar archives
 * written in memory with libarchive, and a local HTTPS origin. The origin is a python3 child
 * process that gets its scratch folder as its argument and prints its port as its first output
 * line. Tests steer it only through files in that folder: route rewrites routes.json and the body
 * files, and requests reads back requests.log. Closing its standard input stops it.
 */
#include "fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

// The environment handed to the spawned python3.
extern char** environ;

namespace pellany::update::testing {
namespace {

// Runs a program to its end; a failure throws, with its name.
void run(const std::vector<std::string>& arguments, const std::string& input = "") {
    std::string command;
    for (const std::string& argument : arguments) {
        // Each argument is wrapped in single quotes so the shell passes it through as one word.
        command += "'" + argument + "' ";
    }
    // All of the tool's output is discarded; `input` becomes its standard input.
    FILE* pipe = ::popen((command + ">/dev/null 2>&1").c_str(), "w");
    if (pipe == nullptr) {
        throw std::runtime_error("could not run " + arguments[0]);
    }
    std::fwrite(input.data(), 1, input.size(), pipe);
    // Any non-zero exit throws, with the whole command in the message.
    if (::pclose(pipe) != 0) {
        throw std::runtime_error(arguments[0] + " failed: " + command);
    }
}

}  // namespace

ScratchDirectory::ScratchDirectory() {
    std::string pattern =
        std::filesystem::temp_directory_path().string() + "/pellany-update-XXXXXX";
    // mkdtemp writes the created name over the XXXXXX in `pattern`, which is why the path is taken
    // from it afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    // Errors are ignored so that a destructor never throws.
    std::filesystem::remove_all(m_path, ignored);
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

std::span<const unsigned char> bytes(const std::string& text) {
    // A view into `text`, so it is valid only while `text` lives and stays unchanged.
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

void install_old_release(const std::string& app_folder) {
    std::filesystem::create_directories(app_folder);
    write_file(app_folder + "/pellany-desktop", "old executable");
    // 0755 makes the old executable runnable, like a real install.
    std::filesystem::permissions(app_folder + "/pellany-desktop", std::filesystem::perms(0755));
    write_file(app_folder + "/release.txt", "old");
}

std::string base64(const std::string& bytes) {
    // The encoded length includes a terminating NUL. Three bytes, for example, need 4 characters
    // plus 1.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // Drops that NUL, leaving 4 characters in the example.
    text.resize(text.size() - 1);
    return text;
}

SigningKey::SigningKey(const std::string& directory) : m_directory(directory) {
    // -W: no password on the secret key.
    run({"minisign", "-G", "-W", "-f", "-p", m_directory + "/key.pub", "-s",
         m_directory + "/key.sec"});
}

std::string SigningKey::public_key_base64() const {
    return base64(read_file(m_directory + "/key.pub"));
}

std::string SigningKey::sign(const std::string& data, const std::string& trusted_comment,
                             Algorithm algorithm) const {
    const std::string file = m_directory + "/signed";
    // The same file is overwritten by every call, so only the last signature's input is kept on
    // disk.
    write_file(file, data);
    std::vector<std::string> command{"minisign", "-S",           "-s", m_directory + "/key.sec",
                                     "-m",       file,           "-x", file + ".minisig",
                                     "-t",       trusted_comment};
    if (algorithm == Algorithm::Legacy) {
        // -l asks minisign for a legacy signature over the raw data rather than a prehashed one.
        command.push_back("-l");
    }
    run(command);
    return base64(read_file(file + ".minisig"));
}

std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
    // A fixed 64 MiB (64 << 20 bytes) buffer, because the memory writer cannot grow its buffer.
    // `used` reports how much of it was filled.
    std::string bytes(std::size_t{64} << 20, '\0');
    size_t used = 0;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open_memory(writer, bytes.data(), bytes.size(), &used);
    for (const ArchiveEntry& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_perm(entry, item.mode);
        switch (item.kind) {
            case ArchiveEntry::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
                if (item.sparse_size != 0) {
                    // Declares sparse_size bytes but maps only the first content.size() bytes as
                    // data. An 8-byte content with a sparse_size of 4096, for example, is stored
                    // as 8 data bytes in a 4096-byte file.
                    archive_entry_set_size(entry, static_cast<la_int64_t>(item.sparse_size));
                    archive_entry_sparse_add_entry(entry, 0,
                                                   static_cast<la_int64_t>(item.content.size()));
                }
                break;
            case ArchiveEntry::Kind::Directory:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case ArchiveEntry::Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, item.content.c_str());
                break;
            case ArchiveEntry::Kind::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                // A hard link is a regular-file entry that names its target and carries no data.
                archive_entry_set_hardlink(entry, item.content.c_str());
                break;
            case ArchiveEntry::Kind::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        archive_write_header(writer, entry);
        // Only files with content get data written after the header.
        if (item.kind == ArchiveEntry::Kind::File && !item.content.empty()) {
            archive_write_data(writer, item.content.data(), item.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    // Cuts the buffer down to the archive's real length.
    bytes.resize(used);
    return bytes;
}

std::vector<ArchiveEntry> application_entries(const std::string& marker) {
    using Kind = ArchiveEntry::Kind;
    // The directory comes first, then a script printing `marker`, then release.txt holding
    // `marker`, which the tests read back after an install.
    return {
        {"pellany-desktop/", Kind::Directory, "", 0755},
        {"pellany-desktop/pellany-desktop", Kind::File, "#!/bin/sh\necho " + marker + "\n", 0755},
        {"pellany-desktop/release.txt", Kind::File, marker, 0644},
    };
}

HttpsOrigin::HttpsOrigin() {
    int input[2];
    int output[2];
    if (::pipe(input) != 0 || ::pipe(output) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads the input pipe as its standard input and writes to the output pipe as its
    // standard output. It closes the parent's ends.
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    std::string script = PELLANY_UPDATE_TEST_DIR "/https_origin.py";
    std::string folder = m_scratch.path();
    char python[] = "python3";
    std::vector<char*> argv{python, script.data(), folder.data(), nullptr};
    if (::posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("could not start the HTTPS origin");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    m_stdin = input[1];
    // The first line is the port; a server that dies first gives end of file.
    std::string line;
    char c = 0;
    while (::read(output[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    ::close(output[0]);
    // atoi gives 0 for an empty or non-numeric line, so 0 means no port was announced.
    m_port = std::atoi(line.c_str());
    if (m_port == 0) {
        throw std::runtime_error("the HTTPS origin did not start");
    }
}

HttpsOrigin::~HttpsOrigin() {
    // Closing its standard input ends the server.
    ::close(m_stdin);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
}

std::string HttpsOrigin::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(m_port) + path;
}

void HttpsOrigin::route(const std::string& path, int status, std::optional<std::string> body) {
    // m_routes holds every route set so far, so the whole table is rewritten each time and a later
    // call for the same path replaces its earlier entry.
    auto routes = nlohmann::json::parse(m_routes);
    nlohmann::json route{{"status", status}};
    if (body) {
        // Each body gets a new numbered file, body-0, body-1 and so on, so a body the server may
        // still be serving is never overwritten.
        const std::string file = "body-" + std::to_string(m_files++);
        write_file(m_scratch.path() + "/" + file, *body);
        route["file"] = file;
    }
    routes[path] = route;
    m_routes = routes.dump();
    // Writing a side file and renaming it over routes.json means the server never reads a
    // half-written table.
    write_file(m_scratch.path() + "/routes.json.new", m_routes);
    std::filesystem::rename(m_scratch.path() + "/routes.json.new",
                            m_scratch.path() + "/routes.json");
}

std::vector<std::string> HttpsOrigin::requests() const {
    std::vector<std::string> lines;
    // One log line per request. A missing log gives no lines.
    std::istringstream log(read_file(m_scratch.path() + "/requests.log"));
    for (std::string line; std::getline(log, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace pellany::update::testing
