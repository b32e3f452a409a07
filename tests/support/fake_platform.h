// The fake window shell behind the application's unit tests. Every effect is recorded,
// in order, as one line of text in `FakePlatform::log()`; any operation can be made to
// fail by its key (the first words of its log line) with `FakePlatform::fail`.
//
// Keys and log lines:
//   "build window <label>"            window build
//   "window <label>: <op>"            show, hide, unminimize, focus, center, is_visible,
//                                     navigate <url>, title <text>, badge <n|none>,
//                                     event handler, step back to <origin>
//   "menu item <id>", "check item <id>", "separator", "menu", "tray <id>"
//   "item <id>: <op>"                 text <text>, enabled <bool>, checked <bool>
//   "tray <id>: title <text|none>"
//   "shortcut <name>"                 global-shortcut registration
//   "autostart <op>"                  is_enabled, enable, disable
//   "links listen", "links current", "open url <url>", "notify <title>"
//   "register <facility>"             builder registrations
//   "init <facility>"                 facility initialisation during the build
//   "build", "run", "exit <code>", "restart", "spawn",
//   "timer <seconds>"                 a task queued to run after a delay
//   "stderr: <line>"                  a diagnostic line (without its newline)
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.h"
#include "platform/app.h"
#include "support/capture.h"
#include "support/event_log.h"
#include "support/fake_program_runner.h"
#include "support/fake_screen_capture.h"
#include "support/manual_clock.h"

namespace pellany::platform {
// The fake shell's engine state of an opening page: only its identity matters.
struct WebviewOpener {
    std::string name;
};
}  // namespace pellany::platform

namespace pellany::testing {

// Thrown when the application enters the event loop, so that `run` gives control back
// to the test, which then delivers run events itself.
struct EventLoopEntered {};
// Thrown by `App::restart`.
struct RestartCalled {};

class FakePlatform;

// Applies `change` to a fake's state when the attempt succeeded.
template <class Change>
platform::Result<void> on_success(platform::Result<void> done, Change change) {
    if (done) {
        change();
    }
    return done;
}

class FakeWindow final : public platform::Window, public platform::Webview {
  public:
    FakeWindow(FakePlatform& platform, platform::WindowSpec spec);

    [[nodiscard]] const std::string& label() const override { return m_spec.label; }
    [[nodiscard]] platform::Result<bool> is_visible() override;
    [[nodiscard]] platform::Result<void> show() override;
    [[nodiscard]] platform::Result<void> hide() override;
    [[nodiscard]] platform::Result<void> unminimize() override;
    [[nodiscard]] platform::Result<void> set_focus() override;
    [[nodiscard]] platform::Result<void> center() override;
    [[nodiscard]] platform::Result<void> navigate(const url::Url& url) override;
    [[nodiscard]] platform::Result<void> set_title(std::string_view title) override;
    [[nodiscard]] platform::Result<void> set_badge_count(
        std::optional<std::uint64_t> count) override;
    [[nodiscard]] platform::Result<void> on_window_event(
        platform::WindowEventHandler handler) override;
    [[nodiscard]] platform::Result<void> step_back_to(const url::Url& origin) override;

    // The settings the window was built with.
    [[nodiscard]] const platform::WindowSpec& spec() const { return m_spec; }
    // Delivers an event as the shell would; gives back what the handler did with it.
    platform::WindowEvent fire(platform::WindowEventKind kind);
    [[nodiscard]] bool has_event_handler() const { return static_cast<bool>(m_handler); }

    bool visible;
    bool minimized = false;
    bool focused = false;
    std::string url;

  private:
    platform::Result<void> attempt(std::string_view op, std::string_view detail = {});

    FakePlatform& m_platform;
    platform::WindowSpec m_spec;
    platform::WindowEventHandler m_handler;
};

class FakeMenuItem : public platform::CheckMenuItem {
  public:
    FakeMenuItem(FakePlatform& platform, std::string id, std::string text, bool enabled,
                 std::optional<bool> checked);

    [[nodiscard]] const std::string& id() const override { return m_id; }
    [[nodiscard]] platform::Result<void> set_text(std::string_view text) override;
    [[nodiscard]] platform::Result<void> set_enabled(bool enabled) override;
    [[nodiscard]] platform::Result<void> set_checked(bool checked) override;
    [[nodiscard]] platform::Result<bool> is_checked() override;

    // What GTK does when an item is activated, by a click or, for a check item, by its
    // state being set to a different value: a check item flips its mark first, then
    // the activation is reported to every tray as a menu event, unless reporting is
    // blocked (as the shell blocks it while it sets the mark itself) or the item is
    // disabled (a panel may still send a disabled entry's event; the shell drops it).
    void activate();

    std::string text;
    bool enabled;
    // Present for check items only.
    std::optional<bool> checked;

  private:
    // GTK's gtk_check_menu_item_set_active: a different value activates the item.
    void set_active(bool value);

    FakePlatform& m_platform;
    std::string m_id;
    bool m_activation_blocked = false;
};

class FakeSeparator final : public platform::MenuSeparator {};

class FakeMenu final : public platform::Menu {
  public:
    explicit FakeMenu(std::vector<platform::MenuEntry> entries) : entries(std::move(entries)) {}
    // One line per entry: "<id>|<text>|enabled|checked" (check state only for check
    // items), "-" for a separator.
    [[nodiscard]] std::vector<std::string> describe() const;

    std::vector<platform::MenuEntry> entries;
};

class FakeTray final : public platform::TrayIcon {
  public:
    FakeTray(FakePlatform& platform, platform::TraySpec spec)
        : spec(std::move(spec)), m_platform(platform) {}

    [[nodiscard]] const std::string& id() const override { return spec.id; }
    [[nodiscard]] platform::Result<void> set_title(std::optional<std::string> title) override;

    platform::TraySpec spec;
    std::optional<std::string> title;

  private:
    FakePlatform& m_platform;
};

// Entropy that fails when the platform says "entropy" fails. Otherwise each fill
// counts up from where the last one stopped, so that two draws never match.
class FakeEntropy final : public platform::EntropySource {
  public:
    explicit FakeEntropy(FakePlatform& platform) : m_platform(platform) {}
    [[nodiscard]] platform::Result<void> fill(std::span<std::byte> out) override;

  private:
    FakePlatform& m_platform;
    std::uint8_t m_next = 0x5a;
};

// A builder whose build initialises the registrations in order and makes a FakeApp.
class FakeBuilder final : public platform::Builder {
  public:
    explicit FakeBuilder(FakePlatform& platform);
    [[nodiscard]] platform::Result<std::unique_ptr<platform::Runner>> build(
        config::CompiledContext context) override;

  private:
    FakePlatform& m_platform;
};

// The application handle of the fake shell.
class FakeApp final : public platform::App {
  public:
    FakeApp(FakePlatform& platform, config::CompiledContext context,
            std::shared_ptr<platform::StateRegistry> state,
            const std::vector<platform::FacilityRegistration>& registrations);
    ~FakeApp() override;

    [[nodiscard]] std::shared_ptr<platform::Window> get_window(std::string_view label) override;
    [[nodiscard]] platform::Result<std::shared_ptr<platform::Window>> build_window(
        platform::WindowSpec spec) override;
    [[nodiscard]] platform::Result<std::shared_ptr<platform::MenuItem>> create_menu_item(
        platform::MenuItemSpec spec) override;
    [[nodiscard]] platform::Result<std::shared_ptr<platform::CheckMenuItem>> create_check_menu_item(
        platform::CheckMenuItemSpec spec) override;
    [[nodiscard]] platform::Result<std::shared_ptr<platform::MenuSeparator>> create_separator()
        override;
    [[nodiscard]] platform::Result<std::shared_ptr<platform::Menu>> create_menu(
        std::vector<platform::MenuEntry> entries) override;
    [[nodiscard]] platform::Result<std::shared_ptr<platform::TrayIcon>> build_tray(
        platform::TraySpec spec) override;
    [[nodiscard]] std::vector<std::shared_ptr<platform::TrayIcon>> tray_icons() override;

    [[nodiscard]] platform::GlobalShortcut& global_shortcut() override;
    [[nodiscard]] platform::Autostart& autostart() override;
    [[nodiscard]] platform::DeepLink& deep_link() override;
    [[nodiscard]] platform::Opener& opener() override;
    [[nodiscard]] platform::Notifications& notifications() override;
    [[nodiscard]] platform::Updater* updater() override;

    [[nodiscard]] platform::StateRegistry& state() override { return *m_state; }
    [[nodiscard]] const config::CompiledContext& context() const override { return m_context; }
    [[nodiscard]] platform::Runtime& runtime() override;
    [[nodiscard]] platform::Clock& clock() override;
    [[nodiscard]] platform::EntropySource& entropy() override;
    [[nodiscard]] platform::ProgramRunner& programs() override;
    [[nodiscard]] platform::ScreenCapture& screen_capture() override;

    void run_on_main(platform::Task task) override;
    void request_exit(int code) override;
    [[noreturn]] void restart() override;

    std::vector<std::shared_ptr<FakeWindow>> windows;
    std::vector<std::shared_ptr<FakeTray>> trays;
    std::vector<std::shared_ptr<FakeMenu>> menus;
    std::vector<platform::Shortcut> registered_shortcuts;
    platform::ShortcutHandler shortcut_handler;
    platform::SecondInstanceHandler second_instance_handler;
    // Delivers an opened-links notification to the link-scheme listeners.
    void open_links(std::string_view payload);
    std::deque<platform::Task> spawned;

    // Timers, on a clock of their own that only `advance` moves.
    void add_timer(platform::Clock::Duration delay, platform::Task task);
    // The due times of the timers not yet run, earliest first, from the fake clock's
    // start.
    [[nodiscard]] std::vector<platform::Clock::Duration> pending_timers() const;
    // Moves the fake clock on by `by`, running each timer as it falls due (on the
    // calling thread, in due order, timers added meanwhile included).
    void advance(platform::Clock::Duration by);
    [[nodiscard]] platform::Clock::Duration now() const;

  private:
    mutable std::mutex m_timers_mutex;
    platform::Clock::Duration m_now{};
    std::multimap<platform::Clock::Duration, platform::Task> m_timers;

    struct Facilities;

    FakePlatform& m_platform;
    config::CompiledContext m_context;
    std::shared_ptr<platform::StateRegistry> m_state;
    std::unique_ptr<Facilities> m_facilities;
};

class FakePlatform {
  public:
    FakePlatform();
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    // ---- Recording and failures ----
    void record(std::string line);
    [[nodiscard]] std::vector<std::string> log() const;
    // The log lines that begin with `prefix`.
    [[nodiscard]] std::vector<std::string> log_of(std::string_view prefix) const;
    void clear_log();
    // From now on, the operation with this key fails with `message`.
    void fail(std::string key, std::string message = "injected failure");
    void succeed(const std::string& key);
    // Records the attempt and gives the injected failure, if any.
    [[nodiscard]] platform::Result<void> attempt(std::string_view key,
                                                 std::string_view detail = {});

    // ---- Start-up ----
    // A factory for `desktop::run`.
    [[nodiscard]] std::function<std::unique_ptr<platform::Builder>()> builder_factory();
    // An application built directly, without `run`: every facility registered, the
    // updater only when asked for.
    enum class WithUpdater { No, Yes };
    FakeApp& make_app(WithUpdater updater);
    // The built application; only after a build.
    [[nodiscard]] FakeApp& app();
    [[nodiscard]] bool has_app() const { return m_app != nullptr; }
    // What the fake runner does: keeps the handler and throws EventLoopEntered.
    [[noreturn]] void enter_event_loop(platform::RunEventHandler handler);
    // Delivers a run event as the shell does: Ready first runs the setup hook.
    void deliver(const platform::RunEvent& event);

    [[nodiscard]] FakeEntropy& entropy() { return m_entropy; }
    // The application's monotonic clock, which moves only when the test advances it.
    [[nodiscard]] ManualClock& clock() { return m_clock; }
    // The system-version program and the screen-capture framework of call-audio capture.
    [[nodiscard]] FakeProgramRunner& programs() { return m_programs; }
    [[nodiscard]] FakeScreenCapture& screen_capture() { return m_screen_capture; }

    // ---- What the system holds ----
    bool autostart_enabled = false;
    // The key `make_app` registers the updater with.
    std::string updater_key = "test key";
    // What the updater facility gives as the application folder; empty: none, as when
    // run from a build tree.
    std::string application_folder;
    std::optional<std::vector<url::Url>> current_links;

    // ---- Test helpers ----
    // A click on `id`: activates the menu item with that id, as GTK does, or, with no
    // such item, tells every tray's menu handler about it.
    void click_menu(std::string_view id);
    // Tells every tray's menu handler about a menu event.
    void report_menu_event(std::string_view id);
    [[nodiscard]] FakeWindow* window(std::string_view label);
    [[nodiscard]] FakeTray* tray(std::string_view id);
    [[nodiscard]] FakeMenu* last_menu();
    // Presses or releases every registered shortcut through the app-wide handler.
    void press_shortcut(platform::ShortcutState state);
    // Runs the tasks spawned so far, in order.
    void run_spawned();
    [[nodiscard]] std::size_t spawned_count() const;

  private:
    friend class FakeBuilder;
    friend class FakeApp;

    void install(std::unique_ptr<FakeApp> app, platform::SetupHook hook);

    mutable std::mutex m_mutex;
    EventLog m_log;
    std::map<std::string, std::string, std::less<>> m_failures;
    // Diagnostic lines go to the log; fatal errors throw FatalCalled.
    CapturedOutput m_output;
    FakeEntropy m_entropy{*this};
    ManualClock m_clock;
    FakeProgramRunner m_programs;
    FakeScreenCapture m_screen_capture;

    std::unique_ptr<FakeApp> m_app;
    platform::SetupHook m_setup_hook;
    platform::RunEventHandler m_run_handler;
};

}  // namespace pellany::testing
