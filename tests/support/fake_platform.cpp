/*
 * Plays the operating system for tests. It keeps a log of lines, a table of failure messages keyed
 * by attempt key, and the one FakeApp it owns. Fake operations call attempt, which logs the key
 * and detail and fails if a test set that key with fail. FakeBuilder logs each registration as an
 * "init" attempt, builds the FakeApp and installs it with the setup hook. run then stores the run
 * handler and throws, and the test feeds events through deliver. Drivers such as click_menu,
 * press_shortcut, run_spawned and FakeApp::advance stand in for user input and the main loop.
 */
#include "support/fake_platform.h"

#include <algorithm>
#include <string>

namespace pellany::testing {

// ---- FakePlatform ----

FakePlatform::FakePlatform()
    : m_output([this](std::string_view line) {
          // Drops a single trailing newline, so a write of "oops\n" logs "stderr: oops".
          line.remove_suffix(line.ends_with('\n') ? 1 : 0);
          record("stderr: " + std::string(line));
      }) {}

void FakePlatform::record(std::string line) {
    m_log.record(std::move(line));
}

std::vector<std::string> FakePlatform::log() const {
    return m_log.lines();
}

std::vector<std::string> FakePlatform::log_of(std::string_view prefix) const {
    return m_log.lines_of(prefix);
}

void FakePlatform::clear_log() {
    m_log.clear();
}

// The key must equal the whole attempt key, without its detail. Setting the same key again
// replaces the message.
void FakePlatform::fail(std::string key, std::string message) {
    std::lock_guard lock(m_mutex);
    m_failures.insert_or_assign(std::move(key), std::move(message));
}

void FakePlatform::succeed(const std::string& key) {
    std::lock_guard lock(m_mutex);
    m_failures.erase(key);
}

platform::Result<void> FakePlatform::attempt(std::string_view key, std::string_view detail) {
    record(detail.empty() ? std::string(key) : std::string(key) + " " + std::string(detail));
    std::lock_guard lock(m_mutex);
    if (auto failure = m_failures.find(key); failure != m_failures.end()) {
        return platform::fail(failure->second);
    }
    return {};
}

// Each call of the returned function makes a new builder bound to this platform, so the platform
// must outlive every builder.
std::function<std::unique_ptr<platform::Builder>()> FakePlatform::builder_factory() {
    return [this] { return std::make_unique<FakeBuilder>(*this); };
}

// Skips FakeBuilder, so no "build" or "init" lines are logged and the app gets an empty setup
// hook. Every facility except the updater is always registered.
FakeApp& FakePlatform::make_app(WithUpdater updater) {
    std::vector<platform::FacilityRegistration> registrations;
    if (updater == WithUpdater::Yes) {
        registrations.emplace_back(platform::UpdaterSettings{updater_key});
    }
    registrations.emplace_back(platform::SingleInstanceSettings{});
    registrations.emplace_back(platform::DeepLinkSettings{});
    registrations.emplace_back(platform::OpenerSettings{});
    registrations.emplace_back(platform::NotificationSettings{});
    registrations.emplace_back(platform::AutostartSettings{});
    registrations.emplace_back(platform::GlobalShortcutSettings{});
    auto context = config::build_compiled_context();
    if (!context) {
        // A compiled context that fails to build is a broken test setup, so it throws instead of
        // returning an error.
        throw std::runtime_error("the compiled context does not build: " + context.error().message);
    }
    // install replaces, and thereby destroys, any earlier app, so references to it no longer hold.
    install(std::make_unique<FakeApp>(*this, std::move(*context),
                                      std::make_shared<platform::StateRegistry>(), registrations),
            {});
    return *m_app;
}

FakeApp& FakePlatform::app() {
    // Throws when no app is installed, so drivers that need one cannot run before make_app or a
    // build.
    if (!m_app) {
        throw std::logic_error("no application was built");
    }
    return *m_app;
}

void FakePlatform::install(std::unique_ptr<FakeApp> app, platform::SetupHook hook) {
    m_app = std::move(app);
    m_setup_hook = std::move(hook);
}

void FakePlatform::deliver(const platform::RunEvent& event) {
    if (std::holds_alternative<platform::Ready>(event)) {
        // std::exchange empties the stored hook, so a second Ready event runs setup with an empty
        // hook rather than repeating it.
        platform::run_setup_hook(app(), std::exchange(m_setup_hook, {}));
    }
    // Before enter_event_loop no handler is stored, and events then only run the setup hook.
    if (m_run_handler) {
        m_run_handler(app(), event);
    }
}

void FakePlatform::enter_event_loop(platform::RunEventHandler handler) {
    record("run");
    m_run_handler = std::move(handler);
    // Throwing keeps run from returning, as a real event loop would not. Tests catch
    // EventLoopEntered and then drive the app through deliver.
    throw EventLoopEntered{};
}

// Menus are searched in the order they were built, and only the first item with the id is
// activated. An id that matches no item is still reported to the trays.
void FakePlatform::click_menu(std::string_view id) {
    for (const auto& menu : app().menus) {
        for (const platform::MenuEntry& entry : menu->entries) {
            FakeMenuItem* item = std::visit(
                [](const auto& handle) -> FakeMenuItem* {
                    // Separators are not FakeMenuItem, so the cast gives null and they are
                    // skipped.
                    return dynamic_cast<FakeMenuItem*>(handle.get());
                },
                entry);
            if (item != nullptr && item->id() == id) {
                item->activate();
                return;
            }
        }
    }
    report_menu_event(id);
}

// Each tray with a menu handler receives the event, so two trays both see one click.
void FakePlatform::report_menu_event(std::string_view id) {
    for (const auto& tray : app().trays) {
        if (tray->spec.on_menu_event) {
            tray->spec.on_menu_event(app(), platform::MenuEvent{std::string(id)});
        }
    }
}

FakeWindow* FakePlatform::window(std::string_view label) {
    for (const auto& window : app().windows) {
        if (window->label() == label) {
            return window.get();
        }
    }
    return nullptr;
}

FakeTray* FakePlatform::tray(std::string_view id) {
    for (const auto& tray : app().trays) {
        if (tray->id() == id) {
            return tray.get();
        }
    }
    return nullptr;
}

FakeMenu* FakePlatform::last_menu() {
    return app().menus.empty() ? nullptr : app().menus.back().get();
}

// Calls the handler once per registered shortcut, all with the same state; a test cannot press one
// shortcut alone.
void FakePlatform::press_shortcut(platform::ShortcutState state) {
    FakeApp& fake = app();
    for (const platform::Shortcut& shortcut : fake.registered_shortcuts) {
        if (fake.shortcut_handler) {
            fake.shortcut_handler(fake, shortcut, state);
        }
    }
}

// Each task is removed before it runs, so a task may spawn more, and those also run before this
// call returns.
void FakePlatform::run_spawned() {
    while (!app().spawned.empty()) {
        platform::Task task = std::move(app().spawned.front());
        app().spawned.pop_front();
        task();
    }
}

void FakeApp::add_timer(platform::Clock::Duration delay, platform::Task task) {
    std::lock_guard lock(m_timers_mutex);
    // Stored under an absolute due time in fake time: at now 10 s, a 5 s delay is due at 15 s.
    m_timers.emplace(m_now + delay, std::move(task));
}

// Returns due times, not remaining delays, in the order the timer container keeps them.
std::vector<platform::Clock::Duration> FakeApp::pending_timers() const {
    std::lock_guard lock(m_timers_mutex);
    std::vector<platform::Clock::Duration> due;
    for (const auto& timer : m_timers) {
        due.push_back(timer.first);
    }
    return due;
}

// At now 0 with timers due at 3 s and 8 s, advance(5 s) runs the first with now at 3 s and ends at
// 5 s, leaving the second pending.
void FakeApp::advance(platform::Clock::Duration by) {
    std::unique_lock lock(m_timers_mutex);
    const platform::Clock::Duration until = m_now + by;
    while (!m_timers.empty() && m_timers.begin()->first <= until) {
        auto first = m_timers.begin();
        // Now is moved to the timer's due time before it runs, so the task sees that time, and
        // timers it adds count from there.
        m_now = first->first;
        platform::Task task = std::move(first->second);
        m_timers.erase(first);
        // The lock is released while the task runs so the task can add timers. One added with a
        // due time within the target also runs in this call.
        lock.unlock();
        task();
        lock.lock();
    }
    // Moves now to the target even when no timer fell due; max keeps it from going back.
    m_now = std::max(m_now, until);
}

platform::Clock::Duration FakeApp::now() const {
    std::lock_guard lock(m_timers_mutex);
    return m_now;
}

std::size_t FakePlatform::spawned_count() const {
    // Gives 0 when no app exists instead of throwing as app() would.
    return m_app ? m_app->spawned.size() : 0;
}

// ---- FakeBuilder ----

namespace {

// Names each registration as "<kind> <detail>"; build splits this text at the first space into the
// init key and the detail.
struct RegistrationName {
    std::string operator()(const platform::UpdaterSettings& s) const {
        return "updater key=" + s.public_key;
    }
    std::string operator()(const platform::SingleInstanceSettings& s) const {
        return std::string("single-instance") + (s.on_second_instance ? " with callback" : "");
    }
    std::string operator()(const platform::DeepLinkSettings&) const { return "deep-link"; }
    std::string operator()(const platform::OpenerSettings&) const { return "opener"; }
    std::string operator()(const platform::NotificationSettings&) const { return "notifications"; }
    std::string operator()(const platform::AutostartSettings& s) const {
        return "autostart launch-agent arguments=" + std::to_string(s.extra_arguments.size());
    }
    std::string operator()(const platform::GlobalShortcutSettings& s) const {
        return "global-shortcut shortcuts=" + std::to_string(s.shortcuts.size()) +
               (s.handler ? " with handler" : "");
    }
};

class FakeRunner final : public platform::Runner {
  public:
    FakeRunner(FakePlatform& platform, FakeApp& app) : m_platform(platform), m_app(app) {}
    [[nodiscard]] platform::App& app() override { return m_app; }
    [[noreturn]] void run(platform::RunEventHandler handler) override;

  private:
    FakePlatform& m_platform;
    FakeApp& m_app;
};

}  // namespace

FakeBuilder::FakeBuilder(FakePlatform& platform)
    : platform::Builder(platform.entropy()), m_platform(platform) {}

platform::Result<std::unique_ptr<platform::Runner>> FakeBuilder::build(
    config::CompiledContext context) {
    m_platform.record("build");
    for (const auto& registration : registrations()) {
        std::string name = std::visit(RegistrationName{}, registration);
        // find returns npos for a name without a space, such as "deep-link"; clamping gives the
        // whole name as key and an empty detail.
        const std::size_t space = std::min(name.find(' '), name.size());
        const std::string detail = space < name.size() ? name.substr(space + 1) : "";
        // "global-shortcut shortcuts=2 with handler" becomes key "init global-shortcut" with
        // detail "shortcuts=2 with handler". The first failing init returns before any app is
        // built or installed.
        if (auto initialised = m_platform.attempt("init " + name.substr(0, space), detail);
            !initialised) {
            return std::unexpected(initialised.error());
        }
    }
    auto app =
        std::make_unique<FakeApp>(m_platform, std::move(context), shared_state(), registrations());
    FakeApp& built = *app;
    // The runner keeps a reference to the app now owned by the platform, so a later install leaves
    // the runner referring to a destroyed app.
    m_platform.install(std::move(app), take_setup_hook());
    return std::make_unique<FakeRunner>(m_platform, built);
}

void FakeRunner::run(platform::RunEventHandler handler) {
    // enter_event_loop always throws, which is how this [[noreturn]] method never returns.
    m_platform.enter_event_loop(std::move(handler));
}

// ---- Items, menus, trays, entropy ----

FakeMenuItem::FakeMenuItem(FakePlatform& platform, std::string id, std::string text, bool enabled,
                           std::optional<bool> checked)
    : text(std::move(text)),
      enabled(enabled),
      checked(checked),
      m_platform(platform),
      m_id(std::move(id)) {}

platform::Result<void> FakeMenuItem::set_text(std::string_view new_text) {
    return on_success(m_platform.attempt("item " + m_id + ": text", new_text),
                      [&] { text = new_text; });
}

platform::Result<void> FakeMenuItem::set_enabled(bool value) {
    return on_success(m_platform.attempt("item " + m_id + ": enabled", value ? "true" : "false"),
                      [&] { enabled = value; });
}

// Blocking activation lets a change made by code flip the check state without reporting a menu
// event, unlike a click.
platform::Result<void> FakeMenuItem::set_checked(bool value) {
    return on_success(m_platform.attempt("item " + m_id + ": checked", value ? "true" : "false"),
                      [&] {
                          m_activation_blocked = true;
                          set_active(value);
                          m_activation_blocked = false;
                      });
}

// Does nothing for a non-checkable item or one already at the value; otherwise one activate
// toggles it.
void FakeMenuItem::set_active(bool value) {
    if (checked && *checked != value) {
        activate();
    }
}

// A disabled check item still toggles but reports no event. Only an enabled item whose activation
// is not blocked reaches the trays.
void FakeMenuItem::activate() {
    if (checked) {
        checked = !*checked;
    }
    if (!m_activation_blocked && enabled) {
        m_platform.report_menu_event(m_id);
    }
}

// Never fails and logs nothing. A non-checkable item reads as unchecked.
platform::Result<bool> FakeMenuItem::is_checked() {
    return checked.value_or(false);
}

// Produces "id|text|enabled" with "|checked" or "|unchecked" for check items, and "-" for a
// separator.
std::vector<std::string> FakeMenu::describe() const {
    std::vector<std::string> lines;
    for (const platform::MenuEntry& entry : entries) {
        std::visit(
            [&lines](const auto& handle) {
                using Handle = std::decay_t<decltype(handle)>;
                if constexpr (std::is_same_v<Handle, std::shared_ptr<platform::MenuSeparator>>) {
                    lines.emplace_back("-");
                } else {
                    // A cast to a reference throws std::bad_cast for an item that is not a
                    // FakeMenuItem.
                    const auto& item = dynamic_cast<const FakeMenuItem&>(*handle);
                    std::string line =
                        item.id() + "|" + item.text + "|" + (item.enabled ? "enabled" : "disabled");
                    if (item.checked) {
                        line += *item.checked ? "|checked" : "|unchecked";
                    }
                    lines.push_back(std::move(line));
                }
            },
            entry);
    }
    return lines;
}

platform::Result<void> FakeTray::set_title(std::optional<std::string> new_title) {
    // An absent title is logged as "none" and stored as absent.
    return on_success(m_platform.attempt("tray " + spec.id + ": title", new_title.value_or("none")),
                      [&] { title = std::move(new_title); });
}

platform::Result<void> FakeEntropy::fill(std::span<std::byte> out) {
    if (auto done = m_platform.attempt("entropy"); !done) {
        // A failed attempt returns before writing, leaving the buffer untouched.
        return done;
    }
    for (std::byte& b : out) {
        // Writes successive values from a counter that carries over between calls, so the bytes
        // are predictable in tests.
        b = static_cast<std::byte>(m_next++);
    }
    return {};
}

}  // namespace pellany::testing
