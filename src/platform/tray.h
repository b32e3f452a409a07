// The tray (menu-bar) icon with its menu.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/error.h"
#include "platform/menu.h"

namespace pellany::platform {

class App;

// Pixels in rows from top to bottom, four bytes a pixel: red, green, blue, alpha (not
// premultiplied). The view is not copied by the application: the pixels must stay
// valid for the life of the process, as the compiled-in icon does.
struct TrayImage {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Receives every menu event of the application, not only those of the tray's menu,
// on the main thread. May be empty.
using MenuEventHandler = std::function<void(App& app, const MenuEvent& event)>;

struct TraySpec {
    std::string id;
    std::optional<std::string> tooltip;
    std::shared_ptr<Menu> menu;
    // A left click opens the menu, as a right click does.
    bool menu_on_left_click = true;
    std::optional<TrayImage> icon;
    // A template image is tinted by the menu bar's appearance; otherwise it is drawn in
    // its own colours.
    bool icon_is_template = false;
    MenuEventHandler on_menu_event;
};

class TrayIcon {
  public:
    virtual ~TrayIcon() = default;

    [[nodiscard]] virtual const std::string& id() const = 0;
    // The text shown beside the icon; none clears it.
    [[nodiscard]] virtual Result<void> set_title(std::optional<std::string> title) = 0;
};

}  // namespace pellany::platform
