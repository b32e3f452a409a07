/*
 * Carries out the App interface on GTK. Builds of windows, menu items, menus and tray icons run on
 * the main thread through call_on_main, and windows and trays are kept in mutex-guarded
 * registries. run_loop installs the run-event handler and signal sources, queues the setup hook
 * and Ready as the first main-thread task, runs gtk_main, and after it returns runs Exit and the
 * clean-up. request_exit and terminate both set m_exiting before quitting, so the loop is quit
 * once. restart cleans up, spawns the executable again and ends the process.
 */
#include "platform/gtk/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/diagnostics.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/menu.h"
#include "platform/gtk/process.h"
#include "platform/gtk/tray.h"
#include "platform/gtk/web_engine.h"
#include "platform/gtk/window.h"

extern char** environ;

namespace pellany::platform::gtk {
namespace {

// Returning G_SOURCE_CONTINUE keeps the source installed, so a repeated signal reaches terminate
// again, which does nothing once m_exiting is set.
gboolean on_terminate_signal_cb(gpointer app) {
    guarded("the terminate signal handler", [app] { static_cast<GtkApp*>(app)->terminate(); });
    return G_SOURCE_CONTINUE;
}

}  // namespace

GtkApp::GtkApp(config::CompiledContext context, std::shared_ptr<StateRegistry> state,
               std::string command_key, CommandHandler command_handler,
               std::vector<std::string> arguments, std::string executable)
    : m_context(std::move(context)),
      m_state(std::move(state)),
      m_command_key(std::move(command_key)),
      m_command_handler(std::move(command_handler)),
      m_arguments(std::move(arguments)),
      m_executable(std::move(executable)) {}

GtkApp::~GtkApp() = default;

void GtkApp::set_web_engine(std::unique_ptr<WebEngine> engine) {
    m_web_engine = std::move(engine);
}

// With no engine set, this ends the process through fatal instead of returning, so callers always
// get a usable reference.
const WebEngine& GtkApp::web_engine() const {
    if (!m_web_engine) {
        fatal("a window was built before the web engine started");
    }
    return *m_web_engine;
}

// The returned shared_ptr keeps the window alive even if forget_window erases it from the registry
// afterwards.
std::shared_ptr<Window> GtkApp::get_window(std::string_view label) {
    std::lock_guard lock(m_windows_mutex);
    auto found = m_windows.find(label);
    return found != m_windows.end() ? found->second : nullptr;
}

// spec is captured by reference and only moved inside the lambda; this holds because call_on_main
// returns the lambda's result, so the call has finished before build_window returns.
Result<std::shared_ptr<Window>> GtkApp::build_window(WindowSpec spec) {
    return call_on_main([this, &spec]() -> Result<std::shared_ptr<Window>> {
        return build_window_on_main(std::move(spec));
    });
}

Result<std::shared_ptr<Window>> GtkApp::build_window_on_main(WindowSpec spec) {
    if (get_window(spec.label)) {
        return fail("a window labelled \"" + spec.label + "\" exists already");
    }
    // The label is copied before spec is moved into create, since spec.label may be empty after
    // the move.
    std::string label = spec.label;
    auto window = GtkWindowImpl::create(*this, std::move(spec));
    if (!window) {
        return std::unexpected(window.error());
    }
    std::lock_guard lock(m_windows_mutex);
    m_windows.emplace(label, *window);
    return std::shared_ptr<Window>(*window);
}

// The window is moved out under the lock and released after it, so a window destructor that locks
// m_windows_mutex again cannot deadlock on this non-recursive mutex.
void GtkApp::forget_window(const std::string& label) {
    std::shared_ptr<GtkWindowImpl> last;
    {
        std::lock_guard lock(m_windows_mutex);
        auto found = m_windows.find(label);
        if (found != m_windows.end()) {
            last = std::move(found->second);
            m_windows.erase(found);
        }
    }
    // `last` is released here, outside the lock.
}

Result<std::shared_ptr<MenuItem>> GtkApp::create_menu_item(MenuItemSpec spec) {
    return call_on_main([this, &spec]() -> Result<std::shared_ptr<MenuItem>> {
        return std::make_shared<GtkMenuItemImpl>(*this, spec);
    });
}

Result<std::shared_ptr<CheckMenuItem>> GtkApp::create_check_menu_item(CheckMenuItemSpec spec) {
    return call_on_main([this, &spec]() -> Result<std::shared_ptr<CheckMenuItem>> {
        return std::make_shared<GtkCheckMenuItemImpl>(*this, spec);
    });
}

Result<std::shared_ptr<MenuSeparator>> GtkApp::create_separator() {
    return call_on_main([]() -> Result<std::shared_ptr<MenuSeparator>> {
        return std::make_shared<GtkSeparatorImpl>();
    });
}

Result<std::shared_ptr<Menu>> GtkApp::create_menu(std::vector<MenuEntry> entries) {
    return call_on_main([&entries]() -> Result<std::shared_ptr<Menu>> {
        auto menu = GtkMenuImpl::create(entries);
        if (!menu) {
            return std::unexpected(menu.error());
        }
        return std::shared_ptr<Menu>(*menu);
    });
}

// The icon directory is made before the tray; a failure at either step returns before anything is
// added to m_trays.
Result<std::shared_ptr<TrayIcon>> GtkApp::build_tray(TraySpec spec) {
    return call_on_main([this, &spec]() -> Result<std::shared_ptr<TrayIcon>> {
        auto directory = icon_directory();
        if (!directory) {
            return std::unexpected(directory.error());
        }
        auto tray = AppIndicatorTray::create(std::move(spec), *directory);
        if (!tray) {
            return std::unexpected(tray.error());
        }
        std::lock_guard lock(m_trays_mutex);
        m_trays.push_back(*tray);
        return std::shared_ptr<TrayIcon>(*tray);
    });
}

// Trays are never erased from m_trays, only marked removed, so the removed ones are filtered out
// here.
std::vector<std::shared_ptr<TrayIcon>> GtkApp::tray_icons() {
    std::lock_guard lock(m_trays_mutex);
    std::vector<std::shared_ptr<TrayIcon>> icons;
    for (const auto& tray : m_trays) {
        if (!tray->removed()) {
            icons.push_back(tray);
        }
    }
    return icons;
}

// The path is <socket directory>/<identifier>.icons with mode 0700; an existing directory counts
// as success, so later trays reuse it.
Result<std::string> GtkApp::icon_directory() {
    auto base = socket_directory();
    if (!base) {
        return std::unexpected(base.error());
    }
    std::string directory = *base + "/" + m_context.config.identifier + ".icons";
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("could not create " + directory + ": " + std::strerror(errno));
    }
    return directory;
}

// The list is copied under the lock and the handlers run outside it, so a handler may build a tray
// or call tray_icons without deadlocking. Every tray receives every event.
void GtkApp::dispatch_menu_event(const std::string& id) {
    std::vector<std::shared_ptr<AppIndicatorTray>> trays;
    {
        std::lock_guard lock(m_trays_mutex);
        trays = m_trays;
    }
    MenuEvent event{id};
    for (const auto& tray : trays) {
        tray->handle_menu_event(*this, event);
    }
}

// An unregistered facility ends the process through fatal rather than yielding a null reference.
template <class F>
F& GtkApp::require(const std::unique_ptr<F>& facility, const char* name) {
    if (!facility) {
        fatal(std::string("the ") + name + " facility was not registered");
    }
    return *facility;
}

GlobalShortcut& GtkApp::global_shortcut() {
    return require(m_facilities.global_shortcut, "global shortcut");
}

Autostart& GtkApp::autostart() {
    return require(m_facilities.autostart, "open-at-login");
}

DeepLink& GtkApp::deep_link() {
    return require(m_facilities.deep_link, "link-scheme");
}

Opener& GtkApp::opener() {
    return require(m_facilities.opener, "URL opener");
}

Notifications& GtkApp::notifications() {
    return require(m_facilities.notifications, "notification");
}

// Unlike the other facilities, the updater is optional: null when not registered, with no fatal.
Updater* GtkApp::updater() {
    return m_facilities.updater.get();
}

void GtkApp::run_on_main(Task task) {
    post_to_main(std::move(task));
}

// m_exiting turns a second request, or one after terminate, into a no-op, so the handler sees
// ExitRequested at most once and the first code wins.
void GtkApp::request_exit(int code) {
    run_or_post([this, code] {
        if (m_exiting) {
            return;
        }
        if (m_run_handler) {
            m_run_handler(*this, ExitRequested{code});
        }
        // Never refused: the handler is told, and the loop ends.
        m_exiting = true;
        m_exit_code = code;
        gtk_main_quit();
    });
}

// Unlike request_exit, no ExitRequested reaches the handler. If an exit request already ran, its
// code stands and this does nothing.
void GtkApp::terminate() {
    if (!m_exiting) {
        m_exiting = true;
        m_exit_code = 0;
        gtk_main_quit();
    }
}

// The signal sources are added before gtk_main, so a signal during setup already ends the loop.
// The queued task checks m_exiting, so Ready is skipped when the setup hook itself requested exit.
int GtkApp::run_loop(RunEventHandler handler, SetupHook setup) {
    m_run_handler = std::move(handler);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(signal, on_terminate_signal_cb, this);
    }
    // Ready is the loop's first event: the first idle moment after the build.
    post_to_main([this, setup = std::move(setup)]() mutable {
        run_setup_hook(*this, std::move(setup));
        if (m_run_handler && !m_exiting) {
            m_run_handler(*this, Ready{});
        }
    });
    gtk_main();
    guarded("the Exit handler", [this] {
        // The guard is released before the Exit handler runs, and clean_up releases it again, so
        // release is called twice on this path.
        if (m_facilities.single_instance) {
            m_facilities.single_instance->release();
        }
        if (m_run_handler) {
            m_run_handler(*this, Exit{});
        }
        clean_up();
    });
    // Status 0 after terminate, or the code of the first request_exit.
    return m_exit_code;
}

void GtkApp::clean_up() {
    if (m_facilities.single_instance) {
        m_facilities.single_instance->release();
    }
    // The lock is held while every tray is removed; the removed trays stay in m_trays, and
    // tray_icons then leaves them out.
    std::lock_guard lock(m_trays_mutex);
    for (const auto& tray : m_trays) {
        tray->remove();
    }
}

void GtkApp::restart() {
    call_on_main([this] {
        clean_up();
        // Started by the path it had at start, not through /proc/self/exe: after an
        // update has replaced the executable, that link names the old, deleted file.
        const std::string& executable = m_executable;
        // argv points into the buffers of m_arguments, so those strings must stay unchanged until
        // posix_spawn returns; the trailing null ends the list as posix_spawn requires. The
        // environment is passed on as it is.
        std::vector<char*> argv;
        for (std::string& argument : m_arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        pid_t child = 0;
        if (int error =
                ::posix_spawn(&child, executable.c_str(), nullptr, nullptr, argv.data(), environ);
            error != 0) {
            // A failed spawn ends the process with status 101 instead of returning, since restart
            // cannot report an error.
            fatal("could not restart " + executable + ": " + std::strerror(error));
        }
        end_process(0);
    });
    // Ends the calling thread's path as well, which keeps restart's noreturn promise.
    end_process(0);
}

}  // namespace pellany::platform::gtk
