// A notification service for the end-to-end tests' private session bus: it owns
// org.freedesktop.Notifications, answers as a real service would, and prints each
// notification as "<application>\t<title>\t<body>" on its own line. It prints "ready"
// once it owns the name.
#include <gio/gio.h>

#include <cstdio>

namespace {

// Introspection data for the one interface served; the Notify in-arguments are, in order, the
// application, a u, three strings (the second and third printed as title and body), an as, an
// a{sv} and an i.
constexpr char kInterface[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

// Last id handed out by Notify. It is pre-incremented, so the first notification gets 1 and ids
// count up from there for the life of the process.
guint32 g_last_id = 0;

void method_call_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "Notify") == 0) {
        const gchar* application = nullptr;
        const gchar* title = nullptr;
        const gchar* body = nullptr;
        // The & forms borrow the strings from `parameters` without copying, and each null target
        // makes g_variant_get skip that value.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &application, nullptr, nullptr, &title,
                      &body, nullptr, nullptr, nullptr);
        std::printf("%s\t%s\t%s\n", application, title, body);
        // Flushed at once because standard output to a pipe is block-buffered, and the test reads
        // each line as it arrives.
        std::fflush(stdout);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++g_last_id));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
        const gchar* capabilities[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(ssss)", "notification-sink", "pellany", "1", "1.2"));
    } else {
        // Of the methods kInterface declares, only CloseNotification reaches here; it has no
        // out-arguments, so a null value replies with an empty tuple.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

void bus_acquired_cb(GDBusConnection* connection, const gchar*, gpointer) {
    // Static, so the table lives as long as the program.
    static const GDBusInterfaceVTable vtable = {method_call_cb, nullptr, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    // Served at the object path the interface is looked up on, under the one interface in
    // kInterface.
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                      node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(node);
}

void name_acquired_cb(GDBusConnection*, const gchar*, gpointer) {
    // Printed only once the name is owned, so a test that waits for this line knows notifications
    // will reach this process.
    std::printf("ready\n");
    std::fflush(stdout);
}

// Also reached when the session bus cannot be joined; quitting the loop makes main return.
void name_lost_cb(GDBusConnection*, const gchar*, gpointer loop) {
    std::fprintf(stderr, "notification-sink: could not own org.freedesktop.Notifications\n");
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main() {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // With no flags, an existing owner of the name is not replaced, and name_lost_cb runs instead.
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                   bus_acquired_cb, name_acquired_cb, name_lost_cb, loop, nullptr);
    g_main_loop_run(loop);
    // The loop only stops through name_lost_cb, so leaving it is always a failure.
    return 1;
}
