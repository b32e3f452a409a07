// The facilities that start-up registers with the window shell, and what the
// application may ask of each once the application is built. Each facility's methods
// may be called from any thread unless said otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "url/url.h"

namespace pellany::platform {

class App;

// ---- Global shortcut ----

enum class Modifiers : std::uint32_t { None = 0, Alt = 1, Control = 2, Shift = 4, Super = 8 };

[[nodiscard]] constexpr Modifiers operator|(Modifiers a, Modifiers b) {
    return static_cast<Modifiers>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

// Keys by physical position, whatever the keyboard layout.
enum class KeyCode { Space };

struct Shortcut {
    Modifiers modifiers = Modifiers::None;
    KeyCode key = KeyCode::Space;

    friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class ShortcutState { Pressed, Released };

// The one application-wide handler; runs on the main thread for each press and
// release of every registered shortcut.
using ShortcutHandler =
    std::function<void(App& app, const Shortcut& shortcut, ShortcutState state)>;

struct GlobalShortcutSettings {
    std::vector<Shortcut> shortcuts;
    ShortcutHandler handler;
};

class GlobalShortcut {
  public:
    virtual ~GlobalShortcut() = default;
    // Grabs the shortcut system-wide; the system refuses a combination that another
    // application holds. Performed on the main thread, the answer waited for.
    [[nodiscard]] virtual Result<void> register_shortcut(const Shortcut& shortcut) = 0;
};

// ---- Open at login ----

enum class LauncherKind { PerUserLaunchAgent };

struct AutostartSettings {
    LauncherKind launcher = LauncherKind::PerUserLaunchAgent;
    std::vector<std::string> extra_arguments;
};

class Autostart {
  public:
    virtual ~Autostart() = default;
    [[nodiscard]] virtual Result<bool> is_enabled() = 0;
    [[nodiscard]] virtual Result<void> enable() = 0;
    [[nodiscard]] virtual Result<void> disable() = 0;
};

// ---- Links of the application's own scheme ----

// The payload of the opened-links notification: a JSON array of URL strings.
using OpenedLinksListener = std::function<void(std::string_view payload)>;

class DeepLink {
  public:
    virtual ~DeepLink() = default;
    // Adds a listener of the opened-links notification; listeners run on the main
    // thread, in the order added, for every later delivery.
    virtual void listen(OpenedLinksListener listener) = 0;
    // The links that reached the application so far: none before any arrived.
    [[nodiscard]] virtual Result<std::optional<std::vector<url::Url>>> current() = 0;
};

// ---- Second launch ----

// Called on a worker of the runtime, once per second launch, with that launch's
// command-line arguments (the program's path first) and its working directory. An
// empty handler leaves second launches unanswered: they still hand over and end.
using SecondInstanceHandler = std::function<void(App& app, std::vector<std::string> arguments,
                                                 std::string working_directory)>;

// ---- URL opener ----

class Opener {
  public:
    virtual ~Opener() = default;
    // Shows `url` with the system's default handler for its scheme.
    [[nodiscard]] virtual Result<void> open_url(std::string_view url) = 0;
};

// ---- Notifications ----

struct Notification {
    std::string title;
    std::optional<std::string> body;
};

class Notifications {
  public:
    virtual ~Notifications() = default;
    // Hands the notification over and returns; delivery is not waited for.
    [[nodiscard]] virtual Result<void> show(Notification notification) = 0;
};

// ---- Updater ----

struct UpdaterSettings {
    // The minisign public key as compiled in (base64 of the key file).
    std::string public_key;
};

// What the update flow needs of the system: the configured key, and where the
// installed application lives. Checking, downloading, verifying and installing are
// the update module's own work on top of this.
class Updater {
  public:
    virtual ~Updater() = default;
    [[nodiscard]] virtual const UpdaterSettings& settings() const = 0;
    // The application folder of the install layout that the running executable was
    // started from, which an update replaces whole; an error that says why when the
    // application runs from anywhere else (a build tree, for one).
    [[nodiscard]] virtual Result<std::string> application_folder() const = 0;
};

// The application folder that holds `executable` when it sits where `cmake --install`
// puts it, "<prefix>/lib/pellany-desktop/<name>"; an error otherwise.
[[nodiscard]] Result<std::string> application_folder_of(std::string_view executable);

}  // namespace pellany::platform
