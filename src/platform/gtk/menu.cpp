/*
 * Wraps GTK menu items, check items and separators behind the platform menu interfaces and
 * assembles them into a GtkMenu. Each object sinks and holds its widget. MenuItemWidget connects
 * "activate" and forwards the item's id to GtkApp::dispatch_menu_event, while its setters reach
 * the widget on the main thread through call_on_main. GtkMenuImpl::create checks every entry
 * before it builds anything, so a refused list leaves no half-built menu and moves no widget.
 */
#include "platform/gtk/menu.h"

#include <set>

#include "platform/gtk/app.h"
#include "platform/gtk/main_thread.h"

namespace pellany::platform::gtk {
namespace {

// Finds the GTK widget behind an entry's handle. An empty handle, or one made by another
// implementation, gives nullptr, which create reports as a foreign entry.
GtkWidget* widget_of(const MenuEntry& entry) {
    return std::visit(
        [](const auto& handle) -> GtkWidget* {
            using Handle = std::decay_t<decltype(handle)>;
            if (!handle) {
                return nullptr;
            }
            if constexpr (std::is_same_v<Handle, std::shared_ptr<MenuItem>>) {
                auto* item = dynamic_cast<GtkMenuItemImpl*>(handle.get());
                return item != nullptr ? item->widget() : nullptr;
            } else if constexpr (std::is_same_v<Handle, std::shared_ptr<CheckMenuItem>>) {
                auto* item = dynamic_cast<GtkCheckMenuItemImpl*>(handle.get());
                return item != nullptr ? item->widget() : nullptr;
            } else {
                auto* separator = dynamic_cast<GtkSeparatorImpl*>(handle.get());
                return separator != nullptr ? separator->widget() : nullptr;
            }
        },
        entry);
}

}  // namespace

MenuItemWidget::MenuItemWidget(GtkApp& app, std::string id, GtkWidget* widget)
    : m_app(app), m_id(std::move(id)), m_widget(GTK_WIDGET(g_object_ref_sink(widget))) {
    m_activate_handler = g_signal_connect(m_widget, "activate", G_CALLBACK(on_activate_cb), this);
    gtk_widget_show(m_widget);
}

MenuItemWidget::~MenuItemWidget() {
    // A menu that went first destroyed its items, and with them this handler.
    if (g_signal_handler_is_connected(m_widget, m_activate_handler)) {
        g_signal_handler_disconnect(m_widget, m_activate_handler);
    }
    g_object_unref(m_widget);
}

Result<void> MenuItemWidget::set_text(std::string_view text) {
    return call_on_main([this, text = std::string(text)]() -> Result<void> {
        gtk_menu_item_set_label(GTK_MENU_ITEM(m_widget), text.c_str());
        return {};
    });
}

Result<void> MenuItemWidget::set_enabled(bool enabled) {
    return call_on_main([this, enabled]() -> Result<void> {
        gtk_widget_set_sensitive(m_widget, enabled);
        return {};
    });
}

void MenuItemWidget::on_activate_cb(GtkMenuItem*, gpointer self) {
    guarded("the menu handler", [self] {
        auto& item = *static_cast<MenuItemWidget*>(self);
        // A panel can still send the event of an entry it shows greyed out, and the
        // menu's exporter activates the item for it whatever its state: a disabled
        // entry must do nothing, as a click on it in a GTK menu does.
        if (!gtk_widget_is_sensitive(item.m_widget)) {
            return;
        }
        item.m_app.dispatch_menu_event(item.m_id);
    });
}

GtkMenuItemImpl::GtkMenuItemImpl(GtkApp& app, const MenuItemSpec& spec)
    : m_item(app, spec.id, gtk_menu_item_new_with_label(spec.text.c_str())) {
    gtk_widget_set_sensitive(m_item.widget(), spec.enabled);
}

Result<void> GtkMenuItemImpl::set_text(std::string_view text) {
    return m_item.set_text(text);
}

Result<void> GtkMenuItemImpl::set_enabled(bool enabled) {
    return m_item.set_enabled(enabled);
}

GtkCheckMenuItemImpl::GtkCheckMenuItemImpl(GtkApp& app, const CheckMenuItemSpec& spec)
    : m_item(app, spec.id, gtk_check_menu_item_new_with_label(spec.text.c_str())) {
    gtk_widget_set_sensitive(m_item.widget(), spec.enabled);
    // Blocked here too, so that giving a new item its initial mark reports no click for an item
    // the application has not yet seen.
    m_item.without_activation([&] {
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(m_item.widget()), spec.checked);
    });
}

Result<void> GtkCheckMenuItemImpl::set_text(std::string_view text) {
    return m_item.set_text(text);
}

Result<void> GtkCheckMenuItemImpl::set_enabled(bool enabled) {
    return m_item.set_enabled(enabled);
}

Result<void> GtkCheckMenuItemImpl::set_checked(bool checked) {
    return call_on_main([this, checked]() -> Result<void> {
        m_item.without_activation(
            [&] { gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(m_item.widget()), checked); });
        return {};
    });
}

Result<bool> GtkCheckMenuItemImpl::is_checked() {
    return call_on_main([this]() -> Result<bool> {
        return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(m_item.widget())) != FALSE;
    });
}

GtkSeparatorImpl::GtkSeparatorImpl()
    : m_widget(GTK_WIDGET(g_object_ref_sink(gtk_separator_menu_item_new()))) {
    gtk_widget_show(m_widget);
}

GtkSeparatorImpl::~GtkSeparatorImpl() {
    g_object_unref(m_widget);
}

Result<std::shared_ptr<GtkMenuImpl>> GtkMenuImpl::create(const std::vector<MenuEntry>& entries) {
    // The parent check catches a widget already shown in another menu, and `seen` catches one
    // listed twice in this list: for entries {a, b, a}, the third entry fails before anything is
    // appended.
    std::set<GtkWidget*> seen;
    for (const MenuEntry& entry : entries) {
        GtkWidget* widget = widget_of(entry);
        if (widget == nullptr) {
            return fail("a menu entry was not made by this shell");
        }
        if (gtk_widget_get_parent(widget) != nullptr || !seen.insert(widget).second) {
            return fail("a menu entry can be shown in one menu, once");
        }
    }
    // Sunk so that GtkMenuImpl owns a plain reference, which its destructor drops after destroying
    // the menu.
    auto* menu = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
    for (const MenuEntry& entry : entries) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget_of(entry));
    }
    gtk_widget_show(GTK_WIDGET(menu));
    // The constructor is private, which std::make_shared cannot reach, so the shared_ptr is built
    // from new.
    return std::shared_ptr<GtkMenuImpl>(new GtkMenuImpl(menu, entries));
}

GtkMenuImpl::GtkMenuImpl(GtkMenu* menu, std::vector<MenuEntry> entries)
    : m_menu(menu), m_entries(std::move(entries)) {}

GtkMenuImpl::~GtkMenuImpl() {
    // Destroying first takes the items out of the menu. The entry objects still hold their widgets
    // through their own references.
    gtk_widget_destroy(GTK_WIDGET(m_menu));
    g_object_unref(m_menu);
}

}  // namespace pellany::platform::gtk
