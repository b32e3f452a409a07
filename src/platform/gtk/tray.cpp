#include "platform/gtk/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include "platform/gtk/main_thread.h"

namespace pellany::platform::gtk {
namespace {

// Icon names become file names: keep them to a safe alphabet.
std::string icon_name_for(std::string_view tray_id) {
    std::string name = "tray-";
    for (char c : tray_id) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
        name += safe ? c : '_';
    }
    return name;
}

Result<void> write_png(const TrayImage& image, const std::string& path) {
    std::size_t expected = static_cast<std::size_t>(image.width) * image.height * 4;
    if (image.width == 0 || image.height == 0 || image.rgba.size() != expected) {
        return fail("the tray image's pixels do not match its size");
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
    GError* error = nullptr;
    gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string message = "could not write the tray image: ";
        message += error != nullptr ? error->message : path;
        g_clear_error(&error);
        return fail(message);
    }
    return {};
}

}  // namespace

Result<std::shared_ptr<AppIndicatorTray>> AppIndicatorTray::create(
    TraySpec spec, const std::string& icon_directory) {
    std::shared_ptr<GtkMenuImpl> menu;
    if (spec.menu) {
        menu = std::dynamic_pointer_cast<GtkMenuImpl>(spec.menu);
        if (!menu) {
            return fail("the tray menu was not made by this shell");
        }
    }
    std::string icon_name = icon_name_for(spec.id);
    std::string icon_file;
    if (spec.icon) {
        icon_file = icon_directory + "/" + icon_name + ".png";
        if (auto written = write_png(*spec.icon, icon_file); !written) {
            return std::unexpected(written.error());
        }
    }
    AppIndicator* indicator = app_indicator_new_with_path(
        spec.id.c_str(), spec.icon ? icon_name.c_str() : "",
        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_directory.c_str());
    if (indicator == nullptr) {
        if (!icon_file.empty()) {
            ::unlink(icon_file.c_str());
        }
        return fail("could not create the tray icon");
    }
    if (spec.tooltip) {
        app_indicator_set_title(indicator, spec.tooltip->c_str());
    }
    if (menu) {
        app_indicator_set_menu(indicator, menu->menu());
    }
    // The panel, not the application, decides what a click does; panels that speak
    // StatusNotifierItem open the exported menu on a left click as on a right one.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::shared_ptr<AppIndicatorTray>(
        new AppIndicatorTray(std::move(spec.id), indicator, std::move(menu),
                             std::move(spec.on_menu_event), icon_directory, std::move(icon_file)));
}

AppIndicatorTray::AppIndicatorTray(std::string id, AppIndicator* indicator,
                                   std::shared_ptr<GtkMenuImpl> menu, MenuEventHandler handler,
                                   std::string icon_directory, std::string icon_file)
    : m_id(std::move(id)),
      m_icon_directory(std::move(icon_directory)),
      m_icon_file(std::move(icon_file)),
      m_indicator(indicator),
      m_menu(std::move(menu)),
      m_on_menu_event(std::move(handler)) {}

AppIndicatorTray::~AppIndicatorTray() {
    remove();
}

Result<void> AppIndicatorTray::set_title(std::optional<std::string> title) {
    auto apply = [this, title = std::move(title)]() -> Result<void> {
        if (m_indicator == nullptr) {
            return fail("the tray icon was removed");
        }
        app_indicator_set_label(m_indicator, title ? title->c_str() : "", nullptr);
        return {};
    };
    if (on_main_thread()) {
        return apply();
    }
    // A setter: queued, not waited for. The tray object lives until the process ends.
    post_to_main([apply = std::move(apply)] { (void)apply(); });
    return {};
}

void AppIndicatorTray::handle_menu_event(App& app, const MenuEvent& event) {
    if (m_indicator != nullptr && m_on_menu_event) {
        m_on_menu_event(app, event);
    }
}

void AppIndicatorTray::remove() {
    if (m_indicator == nullptr) {
        return;
    }
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(m_indicator);
    m_indicator = nullptr;
    // The image was only for the panel; nothing is left behind in the runtime
    // directory. The directory goes too once no other tray's image is in it; failures
    // are ignored on the way out.
    if (!m_icon_file.empty()) {
        ::unlink(m_icon_file.c_str());
    }
    ::rmdir(m_icon_directory.c_str());
}

}  // namespace pellany::platform::gtk
