// Menu entries and menus as GTK widgets. AppIndicator exports the menu to the panel
// over D-Bus, so what is set on these widgets is what the user sees.
//
// Lifetime: each object holds a strong reference to its widget, so a handle the
// application keeps stays valid after the menu is gone. Widgets are touched only on the
// main thread; calls from elsewhere wait for it.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "platform/menu.h"

namespace pellany::platform::gtk {

class GtkApp;

// Shared by the item kinds: the widget, the id, and activation reported to the app.
class MenuItemWidget {
  public:
    MenuItemWidget(GtkApp& app, std::string id, GtkWidget* widget);
    ~MenuItemWidget();
    MenuItemWidget(const MenuItemWidget&) = delete;
    MenuItemWidget& operator=(const MenuItemWidget&) = delete;

    [[nodiscard]] const std::string& id() const { return m_id; }
    [[nodiscard]] GtkWidget* widget() const { return m_widget; }
    Result<void> set_text(std::string_view text);
    Result<void> set_enabled(bool enabled);
    // Runs `change` with activation unreported. GTK activates a check item whose state
    // is set to a different value, as if it were clicked; setting the mark is not a
    // click, and from inside the item's own handler it would run the handler again.
    template <class Change>
    void without_activation(Change change) {
        g_signal_handler_block(m_widget, m_activate_handler);
        change();
        g_signal_handler_unblock(m_widget, m_activate_handler);
    }

  private:
    static void on_activate_cb(GtkMenuItem*, gpointer self);

    GtkApp& m_app;
    std::string m_id;
    GtkWidget* m_widget;
    gulong m_activate_handler;
};

class GtkMenuItemImpl final : public MenuItem {
  public:
    GtkMenuItemImpl(GtkApp& app, const MenuItemSpec& spec);

    [[nodiscard]] const std::string& id() const override { return m_item.id(); }
    [[nodiscard]] Result<void> set_text(std::string_view text) override;
    [[nodiscard]] Result<void> set_enabled(bool enabled) override;
    [[nodiscard]] GtkWidget* widget() const { return m_item.widget(); }

  private:
    MenuItemWidget m_item;
};

class GtkCheckMenuItemImpl final : public CheckMenuItem {
  public:
    GtkCheckMenuItemImpl(GtkApp& app, const CheckMenuItemSpec& spec);

    [[nodiscard]] const std::string& id() const override { return m_item.id(); }
    [[nodiscard]] Result<void> set_text(std::string_view text) override;
    [[nodiscard]] Result<void> set_enabled(bool enabled) override;
    [[nodiscard]] Result<void> set_checked(bool checked) override;
    [[nodiscard]] Result<bool> is_checked() override;
    [[nodiscard]] GtkWidget* widget() const { return m_item.widget(); }

  private:
    MenuItemWidget m_item;
};

class GtkSeparatorImpl final : public MenuSeparator {
  public:
    GtkSeparatorImpl();
    ~GtkSeparatorImpl() override;
    [[nodiscard]] GtkWidget* widget() const { return m_widget; }

  private:
    GtkWidget* m_widget;
};

class GtkMenuImpl final : public Menu {
  public:
    // Main thread. An entry already shown in another menu is refused: a GTK widget has
    // one parent.
    [[nodiscard]] static Result<std::shared_ptr<GtkMenuImpl>> create(
        const std::vector<MenuEntry>& entries);
    ~GtkMenuImpl() override;

    [[nodiscard]] GtkMenu* menu() const { return m_menu; }

  private:
    explicit GtkMenuImpl(GtkMenu* menu, std::vector<MenuEntry> entries);

    GtkMenu* m_menu;
    // The entries stay alive with the menu that shows them.
    std::vector<MenuEntry> m_entries;
};

}  // namespace pellany::platform::gtk
