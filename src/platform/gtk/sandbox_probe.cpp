#include "platform/gtk/sandbox_probe.h"

#include <glib.h>

#include <memory>
#include <string_view>
#include <utility>

namespace pellany::platform::gtk {
namespace {

constexpr std::string_view kCannotStart =
    "the sandbox for web content cannot start (it needs bubblewrap, xdg-dbus-proxy and "
    "user namespaces): ";

struct GFreeDeleter {
    void operator()(void* memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

std::string first_line(std::string_view text) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
            return std::string(line);
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return {};
}

}  // namespace

std::vector<std::string> sandbox_probe_command() {
    // Which namespaces bubblewrap makes (and whether it needs a user namespace for them)
    // depends on who runs it; asking for the ones WebKit asks for, as the same user,
    // gives the answer WebKit would get. The proxy's version stands in for a program.
    return {kBubblewrap,
            "--unshare-pid",
            "--unshare-ipc",
            "--unshare-uts",
            "--unshare-net",
            "--die-with-parent",
            "--ro-bind",
            "/",
            "/",
            kDbusProxy,
            "--version"};
}

Result<void> probe_sandbox(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    gchar* standard_error = nullptr;
    gint status = 0;
    GError* error = nullptr;
    // The descriptors this process makes are closed on exec (its own, GLib's), so none
    // has to be closed by hand in the child; that lets GLib start the probe with
    // posix_spawn instead of fork. A fork copies the page tables of every library loaded,
    // and while it does, the main thread, which is opening the display meanwhile, waits
    // on each page fault.
    constexpr auto kFlags =
        static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_LEAVE_DESCRIPTORS_OPEN);
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, kFlags, nullptr, nullptr, nullptr,
                      &standard_error, &status, &error)) {
        std::string message = std::string(kCannotStart) + error->message;
        g_error_free(error);
        return fail(std::move(message));
    }
    GCharPtr output(standard_error);
    if (g_spawn_check_wait_status(status, &error)) {
        return {};
    }
    std::string said = first_line(output ? output.get() : "");
    std::string message =
        std::string(kCannotStart) + (said.empty() ? std::string(error->message) : said);
    g_error_free(error);
    return fail(std::move(message));
}

SandboxProbe SandboxProbe::start(std::vector<std::string> command) {
    return SandboxProbe(
        std::async(std::launch::async | std::launch::deferred,
                   [command = std::move(command)] { return probe_sandbox(command); }));
}

Result<void> SandboxProbe::answer() {
    return m_answer.get();
}

}  // namespace pellany::platform::gtk
