// The GTK application object: the registries of windows and tray icons, the facilities,
// and the run-event plumbing that the builder's runner drives.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/context.h"
#include "platform/app.h"
#include "platform/gtk/single_instance.h"

namespace pellany::platform::gtk {

class GtkWindowImpl;
class AppIndicatorTray;
class WebEngine;

// What the builder hands the application once the facilities are initialised.
struct Facilities {
    std::unique_ptr<Updater> updater;
    std::unique_ptr<SingleInstanceGuard> single_instance;
    std::unique_ptr<DeepLink> deep_link;
    std::unique_ptr<Opener> opener;
    std::unique_ptr<Notifications> notifications;
    std::unique_ptr<Autostart> autostart;
    std::unique_ptr<GlobalShortcut> global_shortcut;
};

class GtkApp final : public App {
  public:
    // `arguments` is the command line, program first; `executable` the program's file
    // as it was at start.
    GtkApp(config::CompiledContext context, std::shared_ptr<StateRegistry> state,
           std::string command_key, CommandHandler command_handler,
           std::vector<std::string> arguments, std::string executable);
    ~GtkApp() override;

    // ---- App ----
    [[nodiscard]] std::shared_ptr<Window> get_window(std::string_view label) override;
    [[nodiscard]] Result<std::shared_ptr<Window>> build_window(WindowSpec spec) override;
    [[nodiscard]] Result<std::shared_ptr<MenuItem>> create_menu_item(MenuItemSpec spec) override;
    [[nodiscard]] Result<std::shared_ptr<CheckMenuItem>> create_check_menu_item(
        CheckMenuItemSpec spec) override;
    [[nodiscard]] Result<std::shared_ptr<MenuSeparator>> create_separator() override;
    [[nodiscard]] Result<std::shared_ptr<Menu>> create_menu(
        std::vector<MenuEntry> entries) override;
    [[nodiscard]] Result<std::shared_ptr<TrayIcon>> build_tray(TraySpec spec) override;
    [[nodiscard]] std::vector<std::shared_ptr<TrayIcon>> tray_icons() override;
    [[nodiscard]] GlobalShortcut& global_shortcut() override;
    [[nodiscard]] Autostart& autostart() override;
    [[nodiscard]] DeepLink& deep_link() override;
    [[nodiscard]] Opener& opener() override;
    [[nodiscard]] Notifications& notifications() override;
    [[nodiscard]] Updater* updater() override;
    [[nodiscard]] StateRegistry& state() override { return *m_state; }
    [[nodiscard]] const config::CompiledContext& context() const override { return m_context; }
    [[nodiscard]] Runtime& runtime() override { return m_runtime; }
    void run_on_main(Task task) override;
    void request_exit(int code) override;
    [[noreturn]] void restart() override;

    // ---- For the builder and the runner ----
    [[nodiscard]] WorkerPool& worker_pool() { return m_runtime; }
    // The executable's path as recorded at start.
    [[nodiscard]] const std::string& executable() const { return m_executable; }
    // Filled in place by the builder, facility by facility, so that a facility's
    // callbacks already reach the ones initialised before it.
    [[nodiscard]] Facilities& facilities() { return m_facilities; }
    [[nodiscard]] const std::vector<std::string>& arguments() const { return m_arguments; }
    // Runs the event loop until an exit request or a terminating signal, then the Exit
    // clean-up, and gives the exit status.
    [[nodiscard]] int run_loop(RunEventHandler handler, SetupHook setup);

    // The system's way of ending an application (log-out, a service manager's stop,
    // Ctrl+Q): Exit without an exit request, and status 0. Main thread.
    void terminate();

    // The engine every window's web view is made from, set by the builder before the
    // setup hook runs.
    void set_web_engine(std::unique_ptr<WebEngine> engine);
    [[nodiscard]] const WebEngine& web_engine() const;

    // ---- For the page-command bridge ----
    [[nodiscard]] const std::string& command_key() const { return m_command_key; }
    [[nodiscard]] const CommandHandler& command_handler() const { return m_command_handler; }

    // ---- For the shell's own objects, on the main thread ----
    void dispatch_menu_event(const std::string& id);
    void forget_window(const std::string& label);

  private:
    Result<std::shared_ptr<Window>> build_window_on_main(WindowSpec spec);
    // A private directory for files the panel reads (the tray image).
    Result<std::string> icon_directory();
    // Exit's clean-up: the socket removed, the tray icons taken off the panel.
    void clean_up();
    template <class F>
    F& require(const std::unique_ptr<F>& facility, const char* name);

    config::CompiledContext m_context;
    std::shared_ptr<StateRegistry> m_state;
    // Held for the page-command bridge: the web-process extension is given the key, and
    // the requests it sends with it go to the handler once admitted.
    std::string m_command_key;
    CommandHandler m_command_handler;
    std::vector<std::string> m_arguments;
    std::string m_executable;
    WorkerPool m_runtime;
    Facilities m_facilities;
    std::unique_ptr<WebEngine> m_web_engine;

    std::mutex m_windows_mutex;
    std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> m_windows;
    std::mutex m_trays_mutex;
    std::vector<std::shared_ptr<AppIndicatorTray>> m_trays;

    RunEventHandler m_run_handler;
    int m_exit_code = 0;
    bool m_exiting = false;
};

}  // namespace pellany::platform::gtk
