// The main and quick-ask windows and the operations that bring them forward.
#include <cstdio>
#include <string>
#include <utility>

#include "desktop/desktop.h"
#include "platform/diagnostics.h"

namespace pellany::desktop {
namespace {

using platform::App;
using platform::Window;
using platform::WindowEvent;
using platform::WindowEventKind;

constexpr platform::LogicalSize kMainSize{1280, 860};
constexpr platform::LogicalSize kMainMinSize{900, 600};
constexpr platform::LogicalSize kQuickSize{720, 560};
constexpr platform::LogicalSize kQuickMinSize{480, 360};

// A label as a double-quoted JavaScript string literal. Our labels never need an
// escape, but a label is data and must not be able to end the literal.
std::string quoted(std::string_view text) {
    // The result opens with a quote, copies each byte of the text or its escape, and closes with
    // the quote appended below.
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escape[7];
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

// A text that does not parse ends the process, so every caller receives a usable Url.
url::Url parse_origin(std::string_view text) {
    auto origin = url::parse(text);
    if (!origin) {
        platform::fatal("production origin parses");
    }
    return std::move(*origin);
}

// The configured origin is parsed again on each call.
url::Url production_origin() {
    return parse_origin(config::kProductionOrigin);
}

// A path that cannot be joined ends the process instead of returning an error.
url::Url join_path(const url::Url& origin, std::string_view path) {
    auto joined = url::join(origin, path);
    if (!joined) {
        platform::fatal("path joins");
    }
    return std::move(*joined);
}

std::string shell_global_script(std::string_view label) {
    // For the label ab the script is window.__PELLANY_SHELL__ = "ab"; and it runs as the view
    // starts.
    return "window.__PELLANY_SHELL__ = " + quoted(label) + ";";
}

platform::WindowSpec build_app_window(App& app, std::string label, url::Url url) {
    platform::WindowSpec spec(std::move(label), std::move(url));
    // The label is read back from the spec because the parameter was moved into it on the line
    // above.
    spec.initialization_script = shell_global_script(spec.label);
    // The application handle lives until the process ends, so the handlers may keep it.
    spec.on_navigation = [&app](const url::Url& target) { return allow_navigation(app, target); };
    // The origin is parsed once, when the spec is built, and every page-load event of this window
    // is checked against that copy.
    spec.on_page_load = [&app, origin = production_origin()](platform::Webview& webview,
                                                             const std::optional<url::Url>& page,
                                                             platform::PageLoadEvent event) {
        guard_page_load(app, origin, webview, page, event);
    };
    spec.on_new_window = [&app](platform::NewWindowRequest& request) {
        return handle_new_window(app, request);
    };
    return spec;
}

platform::Result<std::shared_ptr<Window>> create_main_window(App& app, const url::Url& origin) {
    platform::WindowSpec spec =
        build_app_window(app, std::string(kMainLabel), join_path(origin, "/app"));
    spec.title = "Pellany";
    spec.inner_size = kMainSize;
    spec.min_size = kMainMinSize;
    auto window = app.build_window(std::move(spec));
    if (!window) {
        // A window that fails to build is returned as the error, with no event handler attached.
        return window;
    }
    static_cast<void>((*window)->on_window_event(on_main_window_event));
    return window;
}

std::shared_ptr<Window> open_quick_window(App& app) {
    // Called again, this returns the window that already exists, so there is never a second quick
    // window under this label.
    if (auto existing = app.get_window(kQuickLabel)) {
        return existing;
    }
    platform::WindowSpec spec =
        build_app_window(app, std::string(kQuickLabel), join_path(production_origin(), "/app/ask"));
    spec.title = "Ask Pellany";
    spec.inner_size = kQuickSize;
    spec.min_size = kQuickMinSize;
    spec.level = platform::WindowLevel::AlwaysOnTop;
    spec.resizable = true;
    // The window starts hidden and centered; only the toggle shows it.
    spec.visibility = platform::Visibility::Hidden;
    spec.centered = true;
    auto window = app.build_window(std::move(spec));
    if (!window) {
        platform::diagnostic("could not open the quick-ask window: " + window.error().message);
        return nullptr;
    }
    static_cast<void>((*window)->on_window_event(on_quick_window_event));
    return std::move(*window);
}

void on_main_window_event(Window& window, WindowEvent& event) {
    if (event.kind() == WindowEventKind::CloseRequested) {
        // The close is cancelled and the window only hidden, so later calls still find it by its
        // label.
        event.prevent_close();
        static_cast<void>(window.hide());
    }
}

void on_quick_window_event(Window& window, WindowEvent& event) {
    switch (event.kind()) {
        case WindowEventKind::CloseRequested:
            event.prevent_close();
            static_cast<void>(window.hide());
            break;
        case WindowEventKind::Unfocused:
            // Losing focus hides the quick window, so clicking elsewhere dismisses it.
            static_cast<void>(window.hide());
            break;
        case WindowEventKind::Focused:
        case WindowEventKind::Other:
            break;
    }
}

void show_main(App& app, std::optional<url::Url> url) {
    auto window = app.get_window(kMainLabel);
    if (!window) {
        // With no main window there is nothing to show, and the requested page is dropped.
        return;
    }
    if (url) {
        // A navigation that fails is ignored, and the window is still brought forward.
        static_cast<void>(window->navigate(*url));
    }
    reveal_window(*window);
}

void reveal_window(Window& window) {
    // Unminimizing first lets a minimized window appear when shown, and focus comes last, once it
    // is visible.
    static_cast<void>(window.unminimize());
    static_cast<void>(window.show());
    static_cast<void>(window.set_focus());
}

void toggle_quick_window(App& app) {
    auto window = open_quick_window(app);
    if (!window) {
        return;
    }
    // A visibility query that fails counts as hidden, so the toggle errs on showing.
    if (window->is_visible().value_or(false)) {
        static_cast<void>(window->hide());
        return;
    }
    // The window is centered again each time it is shown, whatever the user did with it before.
    static_cast<void>(window->center());
    reveal_window(*window);
}

void on_ask_shortcut(App& app, const platform::Shortcut& /*shortcut*/,
                     platform::ShortcutState state) {
    // Only one shortcut is ever registered, so the shortcut itself needs no check.
    if (state == platform::ShortcutState::Pressed) {
        toggle_quick_window(app);
    }
}

}  // namespace pellany::desktop
