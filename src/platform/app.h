// The application as the window shell presents it: the `Builder` of the configuring
// phase of start-up, the `Runner` that runs the event loop, and the `App` handle that
// every operation of the application receives.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/entropy.h"
#include "platform/error.h"
#include "platform/facilities.h"
#include "platform/menu.h"
#include "platform/page_command.h"
#include "platform/program.h"
#include "platform/runtime.h"
#include "platform/screen_capture.h"
#include "platform/state_registry.h"
#include "platform/tray.h"
#include "platform/window.h"

namespace pellany::config {
struct CompiledContext;
}

namespace pellany::platform {

// ---- Run events ----

// Once, when the system has finished launching the application; the setup hook has
// run by the time the application's handler sees it.
struct Ready {};
// The system asks the running application to reopen (a click on its dock icon).
struct Reopen {
    bool has_visible_windows = false;
};
// The application asked to exit; never refused.
struct ExitRequested {
    int code = 0;
};
// The event loop is ending: after an exit request, or when the system terminates the
// application.
struct Exit {};

using RunEvent = std::variant<Ready, Reopen, ExitRequested, Exit>;

// ---- The application handle ----

// Lives from the build until the process ends. Every method may be called from any
// thread; work on windows, menus and the tray is queued to the main thread as the
// headers of those types say.
class App {
  public:
    virtual ~App() = default;

    // The window labelled `label`, or null.
    [[nodiscard]] virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
    // Builds a window and its web view and adds it to the registry under its label.
    [[nodiscard]] virtual Result<std::shared_ptr<Window>> build_window(WindowSpec spec) = 0;

    [[nodiscard]] virtual Result<std::shared_ptr<MenuItem>> create_menu_item(MenuItemSpec spec) = 0;
    [[nodiscard]] virtual Result<std::shared_ptr<CheckMenuItem>> create_check_menu_item(
        CheckMenuItemSpec spec) = 0;
    [[nodiscard]] virtual Result<std::shared_ptr<MenuSeparator>> create_separator() = 0;
    // A menu of the entries in the order given.
    [[nodiscard]] virtual Result<std::shared_ptr<Menu>> create_menu(
        std::vector<MenuEntry> entries) = 0;

    // The shell keeps the icon until Exit, whether or not the caller keeps its handle.
    [[nodiscard]] virtual Result<std::shared_ptr<TrayIcon>> build_tray(TraySpec spec) = 0;
    // The tray icons in the order built, without those removed already.
    [[nodiscard]] virtual std::vector<std::shared_ptr<TrayIcon>> tray_icons() = 0;

    // The facilities that start-up always registers; asking for one that was not
    // registered is a fatal error.
    [[nodiscard]] virtual GlobalShortcut& global_shortcut() = 0;
    [[nodiscard]] virtual Autostart& autostart() = 0;
    [[nodiscard]] virtual DeepLink& deep_link() = 0;
    [[nodiscard]] virtual Opener& opener() = 0;
    [[nodiscard]] virtual Notifications& notifications() = 0;
    // Registered only when an updater key is compiled in: null otherwise.
    [[nodiscard]] virtual Updater* updater() = 0;

    [[nodiscard]] virtual StateRegistry& state() = 0;
    [[nodiscard]] virtual const config::CompiledContext& context() const = 0;
    [[nodiscard]] virtual Runtime& runtime() = 0;
    // The monotonic clock and the entropy source the application reads; the system's
    // unless a shell for tests puts driven ones in their place.
    [[nodiscard]] virtual Clock& clock() { return system_clock(); }
    [[nodiscard]] virtual EntropySource& entropy() { return system_entropy(); }
    // The program runner and the screen-capture binding of call-audio capture, likewise.
    [[nodiscard]] virtual ProgramRunner& programs() { return system_program_runner(); }
    [[nodiscard]] virtual ScreenCapture& screen_capture() { return system_screen_capture(); }

    // Queues `task` to run on the main thread; returns at once.
    virtual void run_on_main(Task task) = 0;
    // Asks the event loop to exit with `code` once the Exit event has been handled.
    virtual void request_exit(int code) = 0;
    // Cleans up as for exit (the tray icon is removed), starts the executable again
    // with the same arguments and ends this process with status 0.
    [[noreturn]] virtual void restart() = 0;
};

// ---- Hooks the application installs ----

// Runs once, on the main thread, at Ready. An error ends the process (run_setup_hook).
using SetupHook = std::function<Result<void>(App& app)>;
using RunEventHandler = std::function<void(App& app, const RunEvent& event)>;

// What the shell does with the setup hook at Ready: runs it, and when it fails ends the
// process with status 101 and the message "Failed to setup app: error encountered
// during setup hook: " followed by the error.
void run_setup_hook(App& app, SetupHook hook);

// ---- Facility registrations, in the order made ----

struct SingleInstanceSettings {
    SecondInstanceHandler on_second_instance;
};
struct DeepLinkSettings {};
struct OpenerSettings {};
struct NotificationSettings {};

using FacilityRegistration =
    std::variant<UpdaterSettings, SingleInstanceSettings, DeepLinkSettings, OpenerSettings,
                 NotificationSettings, AutostartSettings, GlobalShortcutSettings>;

// ---- Start-up ----

// A built application, ready to run its event loop.
class Runner {
  public:
    virtual ~Runner() = default;
    [[nodiscard]] virtual App& app() = 0;
    // Runs the event loop on the main thread, giving `handler` every run event after
    // the facilities have seen it, and ends the process when the loop ends.
    [[noreturn]] virtual void run(RunEventHandler handler) = 0;
};

// The configuring phase of start-up. The common part (command key, registrations,
// managed state, hooks) lives here; a shell implements `build`.
class Builder {
  public:
    virtual ~Builder() = default;
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    void register_updater(UpdaterSettings settings);
    void register_single_instance(SingleInstanceSettings settings);
    void register_deep_link();
    void register_opener();
    void register_notifications();
    void register_autostart(AutostartSettings settings);
    void register_global_shortcut(GlobalShortcutSettings settings);

    // The registry the built application keeps; values registered now exist before
    // any other thread of the application starts.
    [[nodiscard]] StateRegistry& state() { return *m_state; }

    void set_setup_hook(SetupHook hook) { m_setup_hook = std::move(hook); }
    void set_command_handler(CommandHandler handler) { m_command_handler = std::move(handler); }

    // Creates the event loop and the system application object (on the main thread),
    // then initialises the registered facilities in registration order, stopping at the
    // first that fails. A second launch ends inside, with status 0, when the
    // single-instance guard has handed its arguments to the running instance.
    [[nodiscard]] virtual Result<std::unique_ptr<Runner>> build(
        config::CompiledContext context) = 0;

  protected:
    // Makes the command key from `entropy`; a failing source is a fatal error.
    explicit Builder(EntropySource& entropy = system_entropy());

    [[nodiscard]] const std::string& command_key() const { return m_command_key; }
    [[nodiscard]] const std::vector<FacilityRegistration>& registrations() const {
        return m_registrations;
    }
    [[nodiscard]] std::shared_ptr<StateRegistry> shared_state() const { return m_state; }
    [[nodiscard]] SetupHook take_setup_hook() { return std::exchange(m_setup_hook, {}); }
    [[nodiscard]] CommandHandler take_command_handler() {
        return std::exchange(m_command_handler, {});
    }

  private:
    std::string m_command_key;
    std::vector<FacilityRegistration> m_registrations;
    std::shared_ptr<StateRegistry> m_state = std::make_shared<StateRegistry>();
    SetupHook m_setup_hook;
    CommandHandler m_command_handler;
};

}  // namespace pellany::platform
