#include "platform/gtk/badge.h"

#include <gio/gio.h>

#include <string>

namespace pellany::platform::gtk {

Result<void> publish_badge_count(std::string_view app_identifier,
                                 std::optional<std::uint64_t> count) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::string message = error != nullptr ? error->message : "no session bus";
        g_clear_error(&error);
        return fail(message);
    }
    // The launcher-entry protocol: one Update signal carrying the entry's URI and the
    // changed properties. Any object path of ours will do; listeners match the URI.
    std::string entry = "application://" + std::string(app_identifier) + ".desktop";
    // Example: "org.example.my-app" becomes "/org/example/my/app".
    std::string path = "/" + std::string(app_identifier);
    for (char& c : path) {
        if (c == '.' || c == '-') {
            c = '/';
        }
    }
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count",
                          g_variant_new_int64(static_cast<gint64>(count.value_or(0))));
    g_variant_builder_add(&properties, "{sv}", "count-visible",
                          g_variant_new_boolean(count.has_value()));
    // A null destination broadcasts the signal to every listener on the bus.
    gboolean sent = g_dbus_connection_emit_signal(
        bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry", "Update",
        g_variant_new("(sa{sv})", entry.c_str(), &properties), &error);
    // The bus reference is dropped before the result is checked, so both paths release it.
    g_object_unref(bus);
    if (!sent) {
        std::string message = error != nullptr ? error->message : "the signal was not sent";
        g_clear_error(&error);
        return fail(message);
    }
    return {};
}

}  // namespace pellany::platform::gtk
