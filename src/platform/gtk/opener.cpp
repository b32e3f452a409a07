/*
 * Opens a URL with GIO's default handler for its scheme, and turns a failed launch into a failed
 * Result carrying GLib's message.
 */
#include "platform/gtk/opener.h"

#include <gio/gio.h>

#include <string>

namespace pellany::platform::gtk {

Result<void> GioOpener::open_url(std::string_view url) {
    std::string text(url);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
        std::string message = error != nullptr ? error->message : "no handler for " + text;
        g_clear_error(&error);
        return fail(message);
    }
    return {};
}

}  // namespace pellany::platform::gtk
