/*
 * Keeps a per-user XDG autostart entry under the config home. entry_path builds the path from
 * XDG_CONFIG_HOME or HOME/.config each time it is called, so every other method reads the
 * environment afresh. is_enabled reports on unless a line turns the entry off. enable writes the
 * entry beside its final place and renames it over; disable removes it.
 */
#include "platform/gtk/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/gtk/desktop_entry.h"

namespace pellany::platform::gtk {
namespace {

std::string system_error(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// Only an absolute value counts: XDG_CONFIG_HOME unset or relative with HOME=/home/a gives
// /home/a/.config.
Result<std::string> config_home() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') {
        return std::string(config);
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.config";
    }
    return fail("neither XDG_CONFIG_HOME nor HOME is set");
}

Result<void> make_directory(const std::string& path) {
    // An existing path counts as success, so repeated enables pass; mode 0700 applies only to a
    // folder created here.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(system_error("could not create " + path, errno));
    }
    return {};
}

// A value of the entry that turns it off for the session manager although it exists.
bool switched_off(std::istream& entry) {
    std::string line;
    // Lines are compared whole, with no trimming, so "Hidden = true" does not switch the entry
    // off.
    while (std::getline(entry, line)) {
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") {
            return true;
        }
    }
    return false;
}

}  // namespace

XdgAutostart::XdgAutostart(std::string app_identifier, std::string product_name,
                           std::string executable, std::vector<std::string> arguments)
    : m_app_identifier(std::move(app_identifier)),
      m_product_name(std::move(product_name)),
      m_executable(std::move(executable)),
      m_arguments(std::move(arguments)) {}

Result<std::string> XdgAutostart::entry_path() const {
    auto config = config_home();
    if (!config) {
        return std::unexpected(config.error());
    }
    return *config + "/autostart/" + m_app_identifier + ".desktop";
}

Result<bool> XdgAutostart::is_enabled() {
    auto path = entry_path();
    if (!path) {
        return std::unexpected(path.error());
    }
    std::ifstream entry(*path);
    if (!entry) {
        // A missing entry means autostart is off, not an error.
        if (errno == ENOENT) {
            return false;
        }
        return fail(system_error("could not read " + *path, errno));
    }
    // An entry that exists without either switch-off line counts as on.
    return !switched_off(entry);
}

Result<void> XdgAutostart::enable() {
    auto config = config_home();
    if (!config) {
        return std::unexpected(config.error());
    }
    // mkdir creates no parents, so the config home comes before its autostart folder.
    for (const std::string& folder : {*config, *config + "/autostart"}) {
        if (auto made = make_directory(folder); !made) {
            return made;
        }
    }
    auto path = entry_path();
    if (!path) {
        return std::unexpected(path.error());
    }
    // Each word is quoted on its own for the Exec key, so arguments with spaces stay whole.
    std::string command = desktop_exec_quote(m_executable);
    for (const std::string& argument : m_arguments) {
        command += " " + desktop_exec_quote(argument);
    }
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=" << m_product_name << "\n"
         << "Exec=" << command << "\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    // Written beside the entry and renamed over it, so a half-written entry is never
    // what the session manager reads.
    std::string temporary = *path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text.str();
        out.flush();
        // Checked after the flush so that a failed write, not only a failed open, discards the
        // temporary file.
        if (!out) {
            ::unlink(temporary.c_str());
            return fail("could not write " + temporary);
        }
    }
    if (::rename(temporary.c_str(), path->c_str()) != 0) {
        // errno is saved first because unlink may overwrite it.
        int error = errno;
        ::unlink(temporary.c_str());
        return fail(system_error("could not create " + *path, error));
    }
    return {};
}

Result<void> XdgAutostart::disable() {
    auto path = entry_path();
    if (!path) {
        return std::unexpected(path.error());
    }
    // An entry already gone counts as disabled, so disable can be repeated.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        return fail(system_error("could not remove " + *path, errno));
    }
    return {};
}

}  // namespace pellany::platform::gtk
