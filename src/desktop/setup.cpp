// The one-time setup hook and the tray menu's handler.
#include <string>
#include <utility>
#include <vector>

#include "desktop/desktop.h"
#include "platform/diagnostics.h"
#include "update/update.h"

namespace pellany::desktop {
namespace {

using platform::App;
using platform::CheckMenuItem;
using platform::MenuEntry;
using platform::MenuItem;
using platform::Result;

// Two spaces, then U+2325 OPTION KEY and "Space": 21 bytes.
constexpr std::string_view kAskText = "Ask Pellany  \u2325Space";
constexpr std::string_view kAskTextNoShortcut = "Ask Pellany (shortcut in use by another app)";

Result<std::shared_ptr<MenuItem>> menu_item(App& app, std::string_view id, std::string_view text,
                                            bool enabled) {
    return app.create_menu_item({std::string(id), std::string(text), enabled});
}

// Makes the "updates" entry and shares it with the update flow through UpdateStatus.
// A record registered earlier stays; the new one is then simply released.
Result<std::shared_ptr<MenuItem>> make_updates_item(App& app) {
    const bool configured = app.updater() != nullptr;
    auto item = configured ? menu_item(app, "updates", update::kCheckText, true)
                           : menu_item(app, "updates", "Updates come with released builds", false);
    if (!item) {
        return item;
    }
    auto status = std::make_shared<UpdateStatus>();
    status->updates_item = *item;
    static_cast<void>(app.state().register_value(std::move(status)));
    return item;
}

// The tray menu and its icon. Any error fails the hook; the entries made so
// far are released with their handles.
Result<void> build_tray_menu(App& app, bool shortcut_registered) {
    auto open = menu_item(app, "open", "Open Pellany", true);
    if (!open) {
        return std::unexpected(open.error());
    }
    auto ask = menu_item(app, "ask", shortcut_registered ? kAskText : kAskTextNoShortcut, true);
    if (!ask) {
        return std::unexpected(ask.error());
    }
    // A state that cannot be read shows as not enabled.
    const bool login_enabled = app.autostart().is_enabled().value_or(false);
    auto login = app.create_check_menu_item({"login", "Open at login", true, login_enabled});
    if (!login) {
        return std::unexpected(login.error());
    }
    auto updates = make_updates_item(app);
    if (!updates) {
        return std::unexpected(updates.error());
    }
    auto quit = menu_item(app, "quit", "Quit Pellany", true);
    if (!quit) {
        return std::unexpected(quit.error());
    }
    auto first_separator = app.create_separator();
    if (!first_separator) {
        return std::unexpected(first_separator.error());
    }
    auto second_separator = app.create_separator();
    if (!second_separator) {
        return std::unexpected(second_separator.error());
    }
    auto menu = app.create_menu(std::vector<MenuEntry>{*open, *ask, *first_separator, *login,
                                                       *updates, *second_separator, *quit});
    if (!menu) {
        return std::unexpected(menu.error());
    }

    platform::TraySpec tray;
    tray.id = std::string(kTrayId);
    tray.tooltip = "Pellany";
    tray.menu = *menu;
    tray.menu_on_left_click = true;
    const config::Icon& icon = app.context().default_window_icon;
    if (!icon.rgba.empty()) {
        tray.icon = platform::TrayImage{icon.rgba, icon.width, icon.height};
        tray.icon_is_template = false;
    }
    tray.on_menu_event = [login_item = *login](App& app, const platform::MenuEvent& event) {
        on_tray_menu(login_item, app, event);
    };
    auto built = app.build_tray(std::move(tray));
    if (!built) {
        return std::unexpected(built.error());
    }
    return {};
}

void toggle_open_at_login(CheckMenuItem& login_item, App& app) {
    platform::Autostart& autostart = app.autostart();
    // A query that fails is answered by enabling: the user asked for a change, and the
    // mark below shows what the system reports afterwards either way.
    const bool enabled = autostart.is_enabled().value_or(false);
    auto changed = enabled ? autostart.disable() : autostart.enable();
    if (!changed) {
        platform::diagnostic("could not change open at login: " + changed.error().message);
    }
    static_cast<void>(login_item.set_checked(autostart.is_enabled().value_or(false)));
}

// Listens first and then reads the links that arrived before the listener, both on
// the main thread, so that each start-up link is handled exactly once.
void receive_links(App& app) {
    platform::DeepLink& links = app.deep_link();
    links.listen([&app](std::string_view payload) { on_deep_link_event(app, payload); });
    // Links that cannot be read are dropped; later ones still come through the listener.
    auto current = links.current();
    if (current && *current) {
        for (const url::Url& link : **current) {
            handle_link(app, link);
        }
    }
}

}  // namespace

Result<void> run_setup(App& app) {
    const url::Url origin = production_origin();
    if (auto main_window = create_main_window(app, origin); !main_window) {
        return std::unexpected(main_window.error());
    }
    static_cast<void>(open_quick_window(app));

    auto shortcut = app.global_shortcut().register_shortcut(kAskShortcut);
    if (!shortcut) {
        platform::diagnostic("the ask shortcut is unavailable: " + shortcut.error().message);
    }
    if (auto tray = build_tray_menu(app, shortcut.has_value()); !tray) {
        return tray;
    }
    if (app.updater() != nullptr) {
        update::update_loop(app, origin, update::system_client_factory());
    }
    receive_links(app);
    return {};
}

void on_tray_menu(const std::shared_ptr<CheckMenuItem>& login_item, App& app,
                  const platform::MenuEvent& event) {
    const std::string& id = event.id;
    if (id == "ask") {
        toggle_quick_window(app);
    } else if (id == "open") {
        show_main(app, std::nullopt);
    } else if (id == "quit") {
        app.request_exit(0);
    } else if (id == "login") {
        toggle_open_at_login(*login_item, app);
    } else if (id == "updates") {
        update::on_updates_entry(app, production_origin(), update::system_client_factory());
    }
}

}  // namespace pellany::desktop
