#include "platform/gtk/notifications.h"

#include <libnotify/notify.h>

#include <mutex>

namespace pellany::platform::gtk {
namespace {

// libnotify keeps its connection to the notification service in unguarded globals,
// made on first use; notifications on different workers take turns with it.
std::mutex g_library_mutex;

// A notification that cannot be shown (no notification service, a service that
// refuses it) is dropped without a word: the page that asked has had its answer, and an
// update notice repeats what the tray entry already says.
void deliver(const std::string& app_name, const Notification& notification) {
    std::lock_guard lock(g_library_mutex);
    if (!notify_is_initted() && !notify_init(app_name.c_str())) {
        return;
    }
    NotifyNotification* shown =
        notify_notification_new(notification.title.c_str(),
                                notification.body ? notification.body->c_str() : nullptr, nullptr);
    GError* error = nullptr;
    static_cast<void>(notify_notification_show(shown, &error));
    g_clear_error(&error);
    g_object_unref(shown);
}

}  // namespace

LibnotifyNotifications::LibnotifyNotifications(std::string app_name, Runtime& runtime)
    : m_app_name(std::move(app_name)), m_runtime(runtime) {}

Result<void> LibnotifyNotifications::show(Notification notification) {
    m_runtime.spawn([app_name = m_app_name, notification = std::move(notification)] {
        deliver(app_name, notification);
    });
    return {};
}

}  // namespace pellany::platform::gtk
