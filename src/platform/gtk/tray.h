// The tray icon: an Ayatana AppIndicator, which publishes the icon and its menu to the
// panel over D-Bus (StatusNotifierItem and com.canonical.dbusmenu).
#pragma once

#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <string>

#include "platform/gtk/menu.h"
#include "platform/tray.h"

namespace pellany::platform::gtk {

class AppIndicatorTray final : public TrayIcon {
  public:
    // Main thread. `icon_directory` is a private directory where the icon's pixels are
    // written as a PNG: the indicator takes icons by name or path only.
    [[nodiscard]] static Result<std::shared_ptr<AppIndicatorTray>> create(
        TraySpec spec, const std::string& icon_directory);
    ~AppIndicatorTray() override;

    [[nodiscard]] const std::string& id() const override { return m_id; }
    [[nodiscard]] Result<void> set_title(std::optional<std::string> title) override;

    // Main thread.
    void handle_menu_event(App& app, const MenuEvent& event);
    // Takes the icon off the panel and removes its image file (and the icon directory,
    // once empty); the object stays as a handle that does nothing.
    void remove();
    [[nodiscard]] bool removed() const { return m_indicator == nullptr; }

  private:
    AppIndicatorTray(std::string id, AppIndicator* indicator, std::shared_ptr<GtkMenuImpl> menu,
                     MenuEventHandler handler, std::string icon_directory, std::string icon_file);

    std::string m_id;
    std::string m_icon_directory;
    // Empty when the tray has no image of its own.
    std::string m_icon_file;
    AppIndicator* m_indicator;
    std::shared_ptr<GtkMenuImpl> m_menu;
    MenuEventHandler m_on_menu_event;
};

}  // namespace pellany::platform::gtk
