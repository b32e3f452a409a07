#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>

extern char** environ;

namespace pellany::update {
namespace {

namespace fs = std::filesystem;
using platform::fail;
using platform::Result;

constexpr std::string_view kExecutableName = "pellany-desktop";
constexpr std::string_view kStagingPrefix = ".pellany-desktop-update-";
constexpr std::string_view kMoveFailed = "Failed to move the new app into place";
constexpr std::string_view kAuthenticationFailed = "Authentication failed or was cancelled";

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// An entry's name as components: relative, without "." parts, and without "..": an
// archive has no business naming anything outside the folder it unpacks to.
Result<std::vector<std::string_view>> entry_path(std::string_view name) {
    if (name.starts_with('/')) {
        return fail("the archive holds an absolute path: " + std::string(name));
    }
    auto parts = components(name);
    for (std::string_view part : parts) {
        if (part == "..") {
            return fail("the archive holds a path that leaves its folder: " + std::string(name));
        }
    }
    return parts;
}

// A symbolic link must stay inside the application folder. Its target is relative; a
// ".." may only lead it, and may not climb above the folder. Allowing ".." after a
// named part would let the link pass through another link and come out elsewhere,
// which no reading of the names alone can rule out.
Result<void> check_link(const std::vector<std::string_view>& link, std::string_view target) {
    if (target.empty() || target.starts_with('/')) {
        return fail("the archive holds a link to an absolute path: " + std::string(target));
    }
    // The directory holding the link, counted from the application folder (depth 0).
    std::size_t depth = link.size() - 2;
    bool named = false;
    for (std::string_view part : components(target)) {
        if (part == "..") {
            if (named || depth == 0) {
                return fail("the archive holds a link that leaves its folder: " +
                            std::string(target));
            }
            --depth;
        } else {
            named = true;
        }
    }
    return {};
}

std::string joined(const std::string& directory, const std::vector<std::string_view>& parts) {
    std::string path = directory;
    for (std::string_view part : parts) {
        path += '/';
        path += part;
    }
    return path;
}

Result<void> copy_data(archive* reader, archive* writer, std::uint64_t& unpacked,
                       std::uint64_t limit) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) {
            return {};
        }
        if (status != ARCHIVE_OK) {
            return fail(std::string("the archive is damaged: ") + archive_error_string(reader));
        }
        unpacked += size;
        if (unpacked > limit) {
            return fail("the archive unpacks to more than " + std::to_string(limit) + " bytes");
        }
        if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
            return fail(std::string("could not unpack the archive: ") +
                        archive_error_string(writer));
        }
    }
}

// Runs `argv` and gives its exit status, or -1 when it could not run or was killed.
int run_program(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The swap as root: the unpacked folder is copied beside the installed one (so the
// copy belongs to root, whoever unpacked it), then the two renames of the
// unprivileged swap, with the same way back.
constexpr std::string_view kPrivilegedSwap = R"sh(set -u
new=$1
app=$2
staging=$(mktemp -d "$(dirname -- "$app")/.pellany-desktop-update-XXXXXX") || exit 3
trap 'rm -rf -- "$staging"' EXIT
cp -R -- "$new" "$staging/new" || exit 3
mv -T -- "$app" "$staging/previous" || exit 3
if ! mv -T -- "$staging/new" "$app"; then
  mv -T -- "$staging/previous" "$app"
  exit 3
fi
)sh";

// pkexec's own statuses: 126 when the dialog was dismissed, 127 when the user could
// not be authorised.
Result<void> privileged_swap(const InstallOptions& options, const std::string& unpacked,
                             const std::string& app_folder) {
    std::vector<std::string> command = options.elevate;
    command.insert(command.end(),
                   {"/bin/sh", "-c", std::string(kPrivilegedSwap), "sh", unpacked, app_folder});
    const int status = run_program(command);
    if (status == 0) {
        return {};
    }
    if (status == 126 || status == 127 || status == -1) {
        return fail(std::string(kAuthenticationFailed));
    }
    return fail(std::string(kMoveFailed));
}

// `keep_staging` is set when the old folder could not be put back and the staging
// directory holds the only copy of the application.
Result<void> swap(const InstallOptions& options, const std::string& unpacked,
                  const std::string& app_folder, const std::string& staging, bool& keep_staging) {
    const std::string aside = staging + "/previous";
    if (options.rename(app_folder.c_str(), aside.c_str()) != 0) {
        return fail(std::string(kMoveFailed));
    }
    if (options.rename(unpacked.c_str(), app_folder.c_str()) != 0) {
        // Put the old folder back. Should even that fail, it waits in the staging
        // directory, which is then kept rather than removed.
        if (options.rename(aside.c_str(), app_folder.c_str()) != 0) {
            keep_staging = true;
            return fail(std::string(kMoveFailed) + "; the previous application is kept in " +
                        aside);
        }
        return fail(std::string(kMoveFailed));
    }
    return {};
}

Result<std::string> make_staging(const std::string& directory) {
    std::string pattern = directory + "/" + std::string(kStagingPrefix) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail("could not make a temporary directory in " + directory + ": " +
                    std::strerror(errno));
    }
    return pattern;
}

}  // namespace

int rename_path(const char* from, const char* to) {
    return std::rename(from, to);
}

bool can_write_directory(const std::string& directory) {
    return ::access(directory.c_str(), W_OK) == 0;
}

Result<std::string> unpack_archive(std::span<const unsigned char> bytes,
                                   const std::string& directory, std::uint64_t max_unpacked) {
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) {
        return fail("could not unpack the archive: out of memory");
    }
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Names are made absolute below, after they were checked, so the library's own
    // refusal of absolute paths would refuse every entry; ".." and writing through a
    // link on disk it refuses for us as well. Owners are not restored: the files
    // belong to whoever installs.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return fail(std::string("the archive cannot be read: ") +
                    archive_error_string(reader.get()));
    }

    std::string top;
    std::set<std::string> seen;
    std::uint64_t unpacked = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status != ARCHIVE_OK) {
            return fail(std::string("the archive is damaged: ") +
                        archive_error_string(reader.get()));
        }
        const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        auto parts = entry_path(name);
        if (!parts) {
            return std::unexpected(parts.error());
        }
        if (parts->empty()) {
            continue;  // "./", the directory the archive was made in
        }
        if (top.empty()) {
            top = std::string((*parts)[0]);
        } else if ((*parts)[0] != top) {
            return fail("the archive holds more than one folder: " + std::string((*parts)[0]));
        }
        const std::string path = joined(directory, *parts);
        if (!seen.insert(path).second) {
            return fail("the archive holds " + name + " twice");
        }
        const mode_t type = archive_entry_filetype(entry);
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            auto target = entry_path(hardlink);
            if (!target) {
                return std::unexpected(target.error());
            }
            if (target->empty() || (*target)[0] != top) {
                return fail("the archive holds a link that leaves its folder: " +
                            std::string(hardlink));
            }
            archive_entry_set_hardlink(entry, joined(directory, *target).c_str());
        } else if (type == AE_IFLNK) {
            if (parts->size() < 2) {
                return fail("the archive's folder is a link");
            }
            const char* target = archive_entry_symlink(entry);
            if (auto checked = check_link(*parts, target ? target : ""); !checked) {
                return std::unexpected(checked.error());
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return fail("the archive holds a device, pipe or socket: " + name);
        } else if (parts->size() == 1 && type != AE_IFDIR) {
            return fail("the archive holds a file beside its folder: " + name);
        }
        archive_entry_set_pathname(entry, path.c_str());
        // Set-user-id, set-group-id and sticky bits are dropped: an archive installed
        // with administrator rights must not hand them out.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            return fail(std::string("could not unpack ") + name + ": " +
                        archive_error_string(writer.get()));
        }
        if (archive_entry_size(entry) > 0) {
            if (auto copied = copy_data(reader.get(), writer.get(), unpacked, max_unpacked);
                !copied) {
                return std::unexpected(copied.error());
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return fail(std::string("could not unpack ") + name + ": " +
                        archive_error_string(writer.get()));
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return fail(std::string("could not unpack the archive: ") +
                    archive_error_string(writer.get()));
    }
    if (top.empty()) {
        return fail("the archive is empty");
    }
    const std::string folder = directory + "/" + top;
    const std::string executable = folder + "/" + std::string(kExecutableName);
    struct stat info {};
    if (::lstat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_mode & S_IXUSR) == 0) {
        return fail("the archive's folder holds no executable " + std::string(kExecutableName));
    }
    return folder;
}

Result<void> install_archive(std::span<const unsigned char> archive, const std::string& app_folder,
                             const InstallOptions& options) {
    const fs::path folder(app_folder);
    const std::string parent = folder.parent_path().string();
    const bool writable = options.can_write(parent);
    // Unpacked beside the application folder, so that the swap is a rename on one file
    // system; without the rights to write there, unpacked as this user in the
    // temporary directory and copied into place by the privileged swap.
    auto staging = make_staging(writable ? parent : fs::temp_directory_path().string());
    if (!staging) {
        return std::unexpected(staging.error());
    }
    auto unpacked = unpack_archive(archive, *staging, options.max_unpacked);
    bool keep_staging = false;
    Result<void> done;
    if (!unpacked) {
        done = std::unexpected(unpacked.error());
    } else if (writable) {
        done = swap(options, *unpacked, app_folder, *staging, keep_staging);
    } else {
        done = privileged_swap(options, *unpacked, app_folder);
    }
    // The staging directory holds the old folder once the swap went through, and the
    // unpacked files when anything failed; either way it has served, unless it holds
    // the only copy of the application.
    if (!keep_staging) {
        std::error_code ignored;
        fs::remove_all(*staging, ignored);
    }
    return done;
}

}  // namespace pellany::update
