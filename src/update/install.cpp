#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>

#include "base/text.h"
#include "platform/fd.h"
#include "platform/program.h"
#include "update/helper.h"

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

// The mode an unpacked entry takes, whatever the archive says. The folder is changed by
// its owner alone: a system-wide one is root's, and a group or others who could write in
// it could replace the install helper that root runs (and a folder the helper finds
// writable by others it refuses to work in, so no update would install again). Everyone
// reads it and runs its programs, since a system-wide install serves every user. The
// archive decides only which files are programs. No set-id or sticky bit survives: an
// archive installed with administrator rights must not hand them out.
mode_t installed_mode(mode_t type, mode_t archived) {
    return type == AE_IFDIR || (archived & 0111) != 0 ? 0755 : 0644;
}

// Folders that the archive leaves implicit are made by the library with the process's
// umask, which may let others write: every folder of the unpacked tree gets the mode of
// a declared one. The tree is inside the staging directory, which only its owner can
// enter, so nothing can be swapped in between.
Result<void> settle_folder_modes(const std::string& folder) {
    std::error_code error;
    auto settle = [](const fs::path& path) {
        return ::chmod(path.c_str(), installed_mode(AE_IFDIR, 0)) == 0;
    };
    bool settled = settle(folder);
    for (fs::recursive_directory_iterator entry(folder, error), end;
         settled && !error && entry != end; entry.increment(error)) {
        if (fs::is_directory(entry->symlink_status(error))) {
            settled = settle(entry->path());
        }
    }
    if (!settled || error) {
        return fail("could not set the modes of " + folder + ": " +
                    (error ? error.message() : std::string(std::strerror(errno))));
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

Result<void> copy_data(archive* reader, archive* writer) {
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
        if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
            return fail(std::string("could not unpack the archive: ") +
                        archive_error_string(writer));
        }
    }
}

bool exchange_refused(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// The new folder takes the application folder's place in one step, so that the
// application's path never stands empty, not even when the machine stops halfway. Where
// the file system cannot exchange, the two renames: the old folder aside, the new one
// in, and the old one back should that fail. `keep_staging` is set when the old folder
// could not be put back and the staging directory holds the only copy of the
// application.
Result<void> swap(const InstallOptions& options, const std::string& unpacked,
                  const std::string& app_folder, const std::string& staging, bool& keep_staging) {
    if (options.exchange(unpacked.c_str(), app_folder.c_str()) == 0) {
        return {};
    }
    if (!exchange_refused(errno)) {
        return fail(std::string(kMoveFailed));
    }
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

// Held on a staging directory by the run that uses it: another run (another user's
// application over the same system-wide folder, each through its helper) must not take
// it for a leftover. The lock is on the directory itself, which mkdtemp makes for its
// owner alone: nobody else can open it, so nobody else can hold the lock and keep an
// update from installing (as anyone could with a lock on the shared folder beside it).
// Gives no descriptor where the directory is no folder of this user's or is locked.
platform::Fd lock_staging(const std::string& directory) {
    platform::Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid() ||
        ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return platform::Fd();
    }
    return fd;
}

bool folder_stands(const std::string& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Staging directories of earlier runs that ended before their clean-up (a crash, a
// power cut). Only while the application folder stands: without it, one of them may
// hold the only copy of the application. Only folders of this user's that no run holds:
// a link or a file named like one is none of ours, and another user's tree is not
// ours to open up and remove (as root, least of all).
void remove_leftovers(const fs::path& parent, const std::string& app_folder) {
    if (!folder_stands(app_folder)) {
        return;
    }
    std::error_code error;
    for (fs::directory_iterator entry(parent, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename().string().starts_with(kStagingPrefix)) {
            if (platform::Fd held = lock_staging(entry->path().string()); held.get() >= 0) {
                static_cast<void>(remove_tree(entry->path().string()));
            }
        }
    }
}

// The folder that holds the application folder, and the application folder's own name;
// "/opt/lib/pellany-desktop/" gives "/opt/lib" and "pellany-desktop".
std::pair<fs::path, fs::path> split_folder(const std::string& app_folder) {
    fs::path folder = fs::path(app_folder).lexically_normal();
    if (folder.filename().empty()) {
        folder = folder.parent_path();
    }
    return {folder.parent_path(), folder.filename()};
}

// Hands the release to the install helper of the application folder, through the
// program that asks for administrator rights. The helper prints the reason of a failure
// as its one line of output.
Result<void> run_helper(const Release& release, const std::string& app_folder,
                        const InstallOptions& options) {
    const std::string helper = app_folder + "/" + std::string(kHelperName);
    if (::access(helper.c_str(), X_OK) != 0) {
        return fail("the application folder holds no install helper " + helper);
    }
    if (options.elevate.empty()) {
        return fail(std::string(kAuthenticationFailed));
    }
    std::vector<std::string> arguments(options.elevate.begin() + 1, options.elevate.end());
    arguments.push_back(helper);
    auto ran = platform::system_program_runner().run(options.elevate.front(), arguments,
                                                     encode_helper_request(release));
    if (!ran) {
        return std::unexpected(ran.error());
    }
    // pkexec's own statuses: 126 when the dialog was dismissed, 127 when the user could
    // not be authorised.
    if (ran->exit_status == 0) {
        return {};
    }
    if (ran->exit_status == 126 || ran->exit_status == 127) {
        return fail(std::string(kAuthenticationFailed));
    }
    const std::string_view said = base::trim_white_space(ran->standard_output);
    return fail(said.empty() ? std::string(kMoveFailed) : std::string(said));
}

// Removes a run's staging directory however the run ends, an exception included (as
// root, the helper would otherwise leave a tree that only root can remove), unless it
// may hold the only copy of the application. Should the removal fail, the next run
// finds it.
class StagingRemoval {
  public:
    StagingRemoval(std::string staging, std::string app_folder)
        : m_staging(std::move(staging)), m_app_folder(std::move(app_folder)) {}
    ~StagingRemoval() {
        if (m_keep || !folder_stands(m_app_folder)) {
            return;
        }
        try {
            static_cast<void>(remove_tree(m_staging));
        } catch (...) {
            // Left for the next run.
        }
    }
    StagingRemoval(const StagingRemoval&) = delete;
    StagingRemoval& operator=(const StagingRemoval&) = delete;
    void keep() { m_keep = true; }

  private:
    std::string m_staging;
    std::string m_app_folder;
    bool m_keep = false;
};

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

int exchange_paths(const char* first, const char* second) {
    return ::renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE);
}

int sync_file_system(const char* directory) {
    platform::Fd fd(::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        return -1;
    }
    return ::syncfs(fd.get());
}

bool can_write_directory(const std::string& directory) {
    // Asked for the effective user, who does the writing.
    return ::faccessat(AT_FDCWD, directory.c_str(), W_OK, AT_EACCESS) == 0;
}

Result<std::string> unpack_archive(std::span<const unsigned char> bytes,
                                   const std::string& directory, std::uint64_t max_unpacked) {
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) {
        return fail("could not unpack the archive: out of memory");
    }
    // The library refuses to write through a symbolic link anywhere in an entry's path,
    // the directory's own included: a home or a temporary folder reached through a link
    // would refuse every entry. The directory is resolved, so that the refusal is left
    // for links of the archive's own making.
    std::error_code resolve_error;
    const std::string resolved = fs::canonical(directory, resolve_error).string();
    if (resolve_error) {
        return fail("could not resolve " + directory + ": " + resolve_error.message());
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
        const std::string path = joined(resolved, *parts);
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
            archive_entry_set_hardlink(entry, joined(resolved, *target).c_str());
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
        // Counted as declared: a sparse entry writes little data but may claim any size,
        // and the file it makes takes that size.
        if (const la_int64_t declared = archive_entry_size(entry); declared > 0) {
            if (static_cast<std::uint64_t>(declared) > max_unpacked - unpacked) {
                return fail("the archive unpacks to more than " + std::to_string(max_unpacked) +
                            " bytes");
            }
            unpacked += static_cast<std::uint64_t>(declared);
        }
        archive_entry_set_pathname(entry, path.c_str());
        if (type != AE_IFLNK) {
            archive_entry_set_perm(entry, installed_mode(type, archive_entry_perm(entry)));
        }
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            return fail(std::string("could not unpack ") + name + ": " +
                        archive_error_string(writer.get()));
        }
        if (archive_entry_size(entry) > 0) {
            if (auto copied = copy_data(reader.get(), writer.get()); !copied) {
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
    const std::string folder = resolved + "/" + top;
    const std::string executable = folder + "/" + std::string(kExecutableName);
    struct stat info {};
    if (::lstat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_mode & S_IXUSR) == 0) {
        return fail("the archive's folder holds no executable " + std::string(kExecutableName));
    }
    if (auto settled = settle_folder_modes(folder); !settled) {
        return std::unexpected(settled.error());
    }
    return folder;
}

Result<void> replace_folder(std::span<const unsigned char> archive, const std::string& app_folder,
                            const InstallOptions& options) {
    const auto [parent, name] = split_folder(app_folder);
    const std::string folder = (parent / name).string();
    remove_leftovers(parent, folder);
    // Unpacked beside the application folder, so that the swap stays on one file system.
    auto staging = make_staging(parent.string());
    if (!staging) {
        return std::unexpected(staging.error());
    }
    const platform::Fd lock = lock_staging(*staging);
    if (lock.get() < 0) {
        // Taken for a leftover by another run in the moment after it was made.
        return fail("another update is being installed in " + parent.string());
    }
    // The staging directory holds the old folder once the swap went through, and the
    // unpacked files when anything failed; either way it has served, unless it holds
    // the only copy of the application.
    StagingRemoval removal(*staging, folder);
    auto unpacked = unpack_archive(archive, *staging, options.max_unpacked);
    bool keep_staging = false;
    Result<void> done;
    if (!unpacked) {
        done = std::unexpected(unpacked.error());
    } else if (options.sync(staging->c_str()) != 0) {
        // The exchange and the removal of the old folder reach the disk in the file
        // system's journal, the new files' data only when it writes them out: after a
        // power cut the folder could otherwise hold empty files, and the old one be gone.
        done = fail("could not write the new app to disk: " + std::string(std::strerror(errno)));
    } else if (auto ready = options.before_exchange ? options.before_exchange() : Result<void>{};
               !ready) {
        done = std::unexpected(ready.error());
    } else {
        done = swap(options, *unpacked, folder, *staging, keep_staging);
    }
    if (keep_staging) {
        removal.keep();
    }
    return done;
}

Result<void> install_release(const Release& release, const std::string& app_folder,
                             const InstallOptions& options) {
    // Moving a folder into another changes its "..": that takes the right to change the
    // application folder itself as well as the folder that holds it.
    const auto [parent, name] = split_folder(app_folder);
    if (options.can_write(parent.string()) && options.can_write((parent / name).string())) {
        return replace_folder(release.archive, app_folder, options);
    }
    return run_helper(release, app_folder, options);
}

Result<void> remove_tree(const std::string& path) {
    // A folder that forbids writing keeps its entries from anyone but root, and one
    // that forbids reading hides them: each folder is opened up before it is entered.
    // The iterator enters a folder only after it was given, and never through a link.
    std::error_code error;
    auto open_up = [](const fs::path& folder) {
        std::error_code ignored;
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
    };
    if (fs::is_directory(fs::symlink_status(path, error))) {
        open_up(path);
        for (fs::recursive_directory_iterator entry(path, error), end; !error && entry != end;
             entry.increment(error)) {
            if (fs::is_directory(entry->symlink_status(error))) {
                open_up(entry->path());
            }
        }
    }
    error.clear();
    fs::remove_all(path, error);
    if (error) {
        return fail("could not remove " + path + ": " + error.message());
    }
    return {};
}

}  // namespace pellany::update
