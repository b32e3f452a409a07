// Menu entries and menus. Items are shared handles: the menu that shows an item and
// the application code that changes it later hold the same item.
//
// Items are made on the main thread; asked from another thread, creation and every
// change wait for the main thread's answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace pellany::platform {

class MenuItem {
  public:
    virtual ~MenuItem() = default;

    [[nodiscard]] virtual const std::string& id() const = 0;
    [[nodiscard]] virtual Result<void> set_text(std::string_view text) = 0;
    [[nodiscard]] virtual Result<void> set_enabled(bool enabled) = 0;
};

class CheckMenuItem : public MenuItem {
  public:
    // Sets the mark. Unlike a click, which flips the mark and then reports a menu
    // event, this reports none, so a menu handler may call it on its own item.
    [[nodiscard]] virtual Result<void> set_checked(bool checked) = 0;
    [[nodiscard]] virtual Result<bool> is_checked() = 0;
};

class MenuSeparator {
  public:
    virtual ~MenuSeparator() = default;
};

class Menu {
  public:
    virtual ~Menu() = default;
};

// An ordinary item; no item has a keyboard accelerator.
struct MenuItemSpec {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct CheckMenuItemSpec {
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
};

using MenuEntry = std::variant<std::shared_ptr<MenuItem>, std::shared_ptr<CheckMenuItem>,
                               std::shared_ptr<MenuSeparator>>;

// A click on a menu item of the application, named by the item's id.
struct MenuEvent {
    std::string id;
};

}  // namespace pellany::platform
