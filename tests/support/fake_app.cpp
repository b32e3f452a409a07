/*
 * Stands in for the real application shell in tests. The constructor turns each facility
 * registration into a fake facility object kept in Facilities, and copies the single-instance
 * callback, the shortcut handler and the listed shortcuts into public FakeApp fields. Most
 * operations call FakePlatform::attempt, which logs a line and can be made to fail by its key.
 * State changes such as window visibility or the autostart flag are passed to on_success with that
 * attempt's result. Windows, menus and trays are kept in public vectors so FakePlatform can find
 * them by label or id. Spawned tasks and timers wait on the FakeApp until the test runs them.
 */
#include <string>

#include "support/fake_platform.h"

namespace pellany::testing {
namespace {

// Builds the detail text logged for a shortcut. Only the Alt modifier and the Space key are named,
// so Alt+Space gives "Alt+Space", Space alone gives "Space", and any other key ends in "?".
std::string shortcut_name(const platform::Shortcut& shortcut) {
    std::string name;
    // The modifiers are bit flags, so the Alt bit is tested on their integer value.
    if ((static_cast<std::uint32_t>(shortcut.modifiers) &
         static_cast<std::uint32_t>(platform::Modifiers::Alt)) != 0) {
        name += "Alt+";
    }
    return name + (shortcut.key == platform::KeyCode::Space ? "Space" : "?");
}

// On a successful attempt the shortcut is appended to the app's registered_shortcuts, which is the
// list that FakePlatform::press_shortcut walks.
class FakeGlobalShortcut final : public platform::GlobalShortcut {
  public:
    explicit FakeGlobalShortcut(FakePlatform& platform, FakeApp& app)
        : m_platform(platform), m_app(app) {}
    [[nodiscard]] platform::Result<void> register_shortcut(
        const platform::Shortcut& shortcut) override {
        // The key is just "shortcut" and the name is only detail, so failing the key "shortcut"
        // makes every registration fail, whatever the shortcut.
        return on_success(m_platform.attempt("shortcut", shortcut_name(shortcut)),
                          [&] { m_app.registered_shortcuts.push_back(shortcut); });
    }

  private:
    FakePlatform& m_platform;
    FakeApp& m_app;
};

// The enabled flag lives on FakePlatform, not here, so a test can preset it before the app is
// built and read it afterwards.
class FakeAutostart final : public platform::Autostart {
  public:
    explicit FakeAutostart(FakePlatform& platform) : m_platform(platform) {}
    [[nodiscard]] platform::Result<bool> is_enabled() override {
        // Failing the key "autostart is_enabled" returns that error instead of the flag.
        if (auto done = m_platform.attempt("autostart is_enabled"); !done) {
            return std::unexpected(done.error());
        }
        return m_platform.autostart_enabled;
    }
    [[nodiscard]] platform::Result<void> enable() override { return change("enable", true); }
    [[nodiscard]] platform::Result<void> disable() override { return change("disable", false); }

  private:
    // The key becomes "autostart enable" or "autostart disable", so a test can fail one direction
    // alone.
    platform::Result<void> change(std::string_view op, bool enabled) {
        return on_success(m_platform.attempt("autostart " + std::string(op)),
                          [&] { m_platform.autostart_enabled = enabled; });
    }
    FakePlatform& m_platform;
};

class FakeDeepLink final : public platform::DeepLink {
  public:
    explicit FakeDeepLink(FakePlatform& platform) : m_platform(platform) {}
    // Uses record, not attempt, so listening is logged but can never be made to fail.
    void listen(platform::OpenedLinksListener listener) override {
        m_platform.record("links listen");
        listeners.push_back(std::move(listener));
    }
    [[nodiscard]] platform::Result<std::optional<std::vector<url::Url>>> current() override {
        if (auto done = m_platform.attempt("links current"); !done) {
            return std::unexpected(done.error());
        }
        // Returns whatever the platform holds, including an empty optional.
        return m_platform.current_links;
    }
    std::vector<platform::OpenedLinksListener> listeners;

  private:
    FakePlatform& m_platform;
};

class FakeOpener final : public platform::Opener {
  public:
    explicit FakeOpener(FakePlatform& platform) : m_platform(platform) {}
    [[nodiscard]] platform::Result<void> open_url(std::string_view url) override {
        return m_platform.attempt("open url", url);
    }

  private:
    FakePlatform& m_platform;
};

class FakeNotifications final : public platform::Notifications {
  public:
    explicit FakeNotifications(FakePlatform& platform) : m_platform(platform) {}
    // The detail joins title and body, e.g. "Hi / (no body)" when the body is absent.
    [[nodiscard]] platform::Result<void> show(platform::Notification notification) override {
        return m_platform.attempt(
            "notify", notification.title + " / " + notification.body.value_or("(no body)"));
    }

  private:
    FakePlatform& m_platform;
};

class FakeUpdater final : public platform::Updater {
  public:
    FakeUpdater(FakePlatform& platform, platform::UpdaterSettings settings)
        : m_platform(platform), m_settings(std::move(settings)) {}
    [[nodiscard]] const platform::UpdaterSettings& settings() const override { return m_settings; }
    [[nodiscard]] platform::Result<std::string> application_folder() const override {
        // An empty folder on the platform yields a failure result instead of a path.
        if (m_platform.application_folder.empty()) {
            return platform::fail("the application does not run from an installed folder");
        }
        return m_platform.application_folder;
    }

  private:
    FakePlatform& m_platform;
    platform::UpdaterSettings m_settings;
};

// Nothing runs here. Tasks go to the app's spawned queue, which run_spawned drains, or onto its
// timers, which advance fires.
class FakeRuntime final : public platform::Runtime {
  public:
    FakeRuntime(FakePlatform& platform, FakeApp& app) : m_platform(platform), m_app(app) {}
    void spawn(platform::Task task) override {
        m_platform.record("spawn");
        m_app.spawned.push_back(std::move(task));
    }
    void spawn_after(platform::Clock::Duration delay, platform::Task task) override {
        // The delay is logged in whole seconds, truncated, so a delay of 1500 ms logs "timer 1".
        m_platform.record(
            "timer " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
        m_app.add_timer(delay, std::move(task));
    }

  private:
    FakePlatform& m_platform;
    FakeApp& m_app;
};

}  // namespace

// Facilities that were not registered stay null; asking for one is then fatal, as in
// the real shell.
struct FakeApp::Facilities {
    std::unique_ptr<FakeGlobalShortcut> shortcut;
    std::unique_ptr<FakeAutostart> autostart;
    std::unique_ptr<FakeDeepLink> deep_link;
    std::unique_ptr<FakeOpener> opener;
    std::unique_ptr<FakeNotifications> notifications;
    std::unique_ptr<FakeUpdater> updater;
    // The constructor always creates the runtime, so runtime() dereferences it without a check.
    std::unique_ptr<FakeRuntime> runtime;
};

namespace {

// Used by the accessors below, so asking for an unregistered facility reaches platform::fatal.
template <class T>
T& registered(const std::unique_ptr<T>& facility, std::string_view name) {
    if (!facility) {
        platform::fatal("the " + std::string(name) + " facility is not registered");
    }
    return *facility;
}

}  // namespace

// A later registration of the same kind replaces the earlier facility and handlers, and a kind not
// matched below creates nothing.
FakeApp::FakeApp(FakePlatform& platform, config::CompiledContext context,
                 std::shared_ptr<platform::StateRegistry> state,
                 const std::vector<platform::FacilityRegistration>& registrations)
    : m_platform(platform),
      m_context(std::move(context)),
      m_state(std::move(state)),
      m_facilities(std::make_unique<Facilities>()) {
    Facilities& f = *m_facilities;
    // Created before the loop and independent of the registrations, since every app needs a
    // runtime.
    f.runtime = std::make_unique<FakeRuntime>(platform, *this);
    for (const auto& registration : registrations) {
        if (const auto* updater = std::get_if<platform::UpdaterSettings>(&registration)) {
            f.updater = std::make_unique<FakeUpdater>(platform, *updater);
        } else if (const auto* single =
                       std::get_if<platform::SingleInstanceSettings>(&registration)) {
            // Single instance creates no facility object; only its callback is kept.
            second_instance_handler = single->on_second_instance;
        } else if (std::holds_alternative<platform::DeepLinkSettings>(registration)) {
            f.deep_link = std::make_unique<FakeDeepLink>(platform);
        } else if (std::holds_alternative<platform::OpenerSettings>(registration)) {
            f.opener = std::make_unique<FakeOpener>(platform);
        } else if (std::holds_alternative<platform::NotificationSettings>(registration)) {
            f.notifications = std::make_unique<FakeNotifications>(platform);
        } else if (std::holds_alternative<platform::AutostartSettings>(registration)) {
            f.autostart = std::make_unique<FakeAutostart>(platform);
        } else if (const auto* shortcut =
                       std::get_if<platform::GlobalShortcutSettings>(&registration)) {
            f.shortcut = std::make_unique<FakeGlobalShortcut>(platform, *this);
            // Seeds the list from the settings. register_shortcut then appends to it, so a
            // shortcut that is both listed and registered appears twice, and press_shortcut calls
            // the handler twice for it.
            registered_shortcuts = shortcut->shortcuts;
            shortcut_handler = shortcut->handler;
        }
    }
}

FakeApp::~FakeApp() = default;

// Reaches platform::fatal through registered when deep links were not registered. The payload goes
// to the listeners in the order they called listen.
void FakeApp::open_links(std::string_view payload) {
    // A copy: a listener may add another while the notification is delivered.
    auto listeners = registered(m_facilities->deep_link, "deep-link").listeners;
    for (const auto& listener : listeners) {
        listener(payload);
    }
}

// With duplicate labels, the window built first is returned; an unknown label gives null.
std::shared_ptr<platform::Window> FakeApp::get_window(std::string_view label) {
    for (const auto& window : windows) {
        if (window->label() == label) {
            return window;
        }
    }
    return nullptr;
}

// When the attempt fails, no window is created or stored.
platform::Result<std::shared_ptr<platform::Window>> FakeApp::build_window(
    platform::WindowSpec spec) {
    if (auto done = m_platform.attempt("build window " + spec.label); !done) {
        return std::unexpected(done.error());
    }
    auto window = std::make_shared<FakeWindow>(m_platform, std::move(spec));
    windows.push_back(window);
    return window;
}

platform::Result<std::shared_ptr<platform::MenuItem>> FakeApp::create_menu_item(
    platform::MenuItemSpec spec) {
    // The detail reads like "'Quit' enabled" under the key "menu item quit".
    if (auto done =
            m_platform.attempt("menu item " + spec.id,
                               "'" + spec.text + "' " + (spec.enabled ? "enabled" : "disabled"));
        !done) {
        return std::unexpected(done.error());
    }
    // An empty checked value makes the item non-checkable: activate will not toggle it, and
    // describe adds no check state.
    return std::make_shared<FakeMenuItem>(m_platform, spec.id, spec.text, spec.enabled,
                                          std::nullopt);
}

platform::Result<std::shared_ptr<platform::CheckMenuItem>> FakeApp::create_check_menu_item(
    platform::CheckMenuItemSpec spec) {
    if (auto done =
            m_platform.attempt("check item " + spec.id,
                               "'" + spec.text + "' " + (spec.enabled ? "enabled" : "disabled") +
                                   (spec.checked ? " checked" : " unchecked"));
        !done) {
        return std::unexpected(done.error());
    }
    return std::make_shared<FakeMenuItem>(m_platform, spec.id, spec.text, spec.enabled,
                                          spec.checked);
}

platform::Result<std::shared_ptr<platform::MenuSeparator>> FakeApp::create_separator() {
    if (auto done = m_platform.attempt("separator"); !done) {
        return std::unexpected(done.error());
    }
    return std::make_shared<FakeSeparator>();
}

// The menu is built before the attempt only so that describe can supply the log detail; it is
// stored in menus only on success.
platform::Result<std::shared_ptr<platform::Menu>> FakeApp::create_menu(
    std::vector<platform::MenuEntry> entries) {
    auto menu = std::make_shared<FakeMenu>(std::move(entries));
    std::string detail;
    for (const std::string& line : menu->describe()) {
        // Keeps each entry's id, the text before the first '|'. A separator line "-" has no '|',
        // so it is kept whole, giving e.g. "quit,-".
        detail += (detail.empty() ? "" : ",") + line.substr(0, line.find('|'));
    }
    if (auto done = m_platform.attempt("menu", detail); !done) {
        return std::unexpected(done.error());
    }
    menus.push_back(menu);
    return menu;
}

platform::Result<std::shared_ptr<platform::TrayIcon>> FakeApp::build_tray(platform::TraySpec spec) {
    if (auto done = m_platform.attempt("tray " + spec.id); !done) {
        return std::unexpected(done.error());
    }
    auto tray = std::make_shared<FakeTray>(m_platform, std::move(spec));
    trays.push_back(tray);
    return tray;
}

// Hands out the same tray objects, as pointers to the base type.
std::vector<std::shared_ptr<platform::TrayIcon>> FakeApp::tray_icons() {
    return {trays.begin(), trays.end()};
}

platform::GlobalShortcut& FakeApp::global_shortcut() {
    return registered(m_facilities->shortcut, "global-shortcut");
}
platform::Autostart& FakeApp::autostart() {
    return registered(m_facilities->autostart, "autostart");
}
platform::DeepLink& FakeApp::deep_link() {
    return registered(m_facilities->deep_link, "deep-link");
}
platform::Opener& FakeApp::opener() {
    return registered(m_facilities->opener, "opener");
}
platform::Notifications& FakeApp::notifications() {
    return registered(m_facilities->notifications, "notifications");
}
// Returns null rather than failing, so callers must test for a missing updater.
platform::Updater* FakeApp::updater() {
    return m_facilities->updater.get();
}
platform::Runtime& FakeApp::runtime() {
    return *m_facilities->runtime;
}

// Clock, entropy, programs and screen capture come from FakePlatform instead of the app.
platform::Clock& FakeApp::clock() {
    return m_platform.clock();
}

platform::EntropySource& FakeApp::entropy() {
    return m_platform.entropy();
}

platform::ProgramRunner& FakeApp::programs() {
    return m_platform.programs();
}

platform::ScreenCapture& FakeApp::screen_capture() {
    return m_platform.screen_capture();
}

// Runs the task inside the caller's own call, so the caller sees its effects as soon as
// run_on_main returns.
void FakeApp::run_on_main(platform::Task task) {
    // The tests are the main thread: posted work runs at once.
    task();
}

// Only logs; nothing stops, and the test goes on.
void FakeApp::request_exit(int code) {
    m_platform.record("exit " + std::to_string(code));
}

void FakeApp::restart() {
    m_platform.record("restart");
    // Throwing stops the calling code at this point, as a real restart would; tests catch
    // RestartCalled.
    throw RestartCalled{};
}

// ---- FakeWindow ----

FakeWindow::FakeWindow(FakePlatform& platform, platform::WindowSpec spec)
    : visible(spec.visibility == platform::Visibility::Visible),
      focused(visible),
      url(spec.url.href()),
      m_platform(platform),
      m_spec(std::move(spec)) {}

// The key has the form "window <label>: <op>", so a failure can target one window and one
// operation, e.g. "window main: show".
platform::Result<void> FakeWindow::attempt(std::string_view op, std::string_view detail) {
    return m_platform.attempt("window " + m_spec.label + ": " + std::string(op), detail);
}

platform::Result<bool> FakeWindow::is_visible() {
    if (auto done = attempt("is_visible"); !done) {
        return std::unexpected(done.error());
    }
    return visible;
}

platform::Result<void> FakeWindow::show() {
    return on_success(attempt("show"), [&] { visible = true; });
}

// Hiding also drops focus.
platform::Result<void> FakeWindow::hide() {
    return on_success(attempt("hide"), [&] {
        visible = false;
        focused = false;
    });
}

platform::Result<void> FakeWindow::unminimize() {
    return on_success(attempt("unminimize"), [&] { minimized = false; });
}

// Focus is granted only when the attempt succeeds and the window is visible and not minimized. A
// hidden window still gets a success result but stays unfocused.
platform::Result<void> FakeWindow::set_focus() {
    auto done = attempt("focus");
    if (done && visible && !minimized) {
        focused = true;
    }
    return done;
}

platform::Result<void> FakeWindow::center() {
    return attempt("center");
}

// The stored url changes only together with a successful attempt.
platform::Result<void> FakeWindow::navigate(const url::Url& target) {
    return on_success(attempt("navigate", target.href()), [&] { url = target.href(); });
}

platform::Result<void> FakeWindow::set_title(std::string_view title) {
    return attempt("title", title);
}

// An absent count is logged as "none".
platform::Result<void> FakeWindow::set_badge_count(std::optional<std::uint64_t> count) {
    return attempt("badge", count ? std::to_string(*count) : "none");
}

// A new handler replaces any earlier one.
platform::Result<void> FakeWindow::on_window_event(platform::WindowEventHandler handler) {
    return on_success(attempt("event handler"), [&] { m_handler = std::move(handler); });
}

platform::Result<void> FakeWindow::step_back_to(const url::Url& origin) {
    return attempt("step back to", origin.href());
}

// Returns the event as it stands after the handler ran; with no handler, it comes back as
// constructed.
platform::WindowEvent FakeWindow::fire(platform::WindowEventKind kind) {
    platform::WindowEvent event(kind);
    if (m_handler) {
        m_handler(*this, event);
    }
    return event;
}

}  // namespace pellany::testing
