#include "platform/gtk/focus_filter.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

namespace pellany::platform::gtk {
namespace {

// What a focus event says once key grabs are taken out of the picture: the move of the
// focus into or out of the grab (Grab, Ungrab) did not happen for the user, and a move
// while a grab was active (WhileGrabbed) is an ordinary one. The core and XInput 2 mode
// values are the same numbers.
GdkFilterReturn rewrite(int& mode) {
    static_assert(NotifyGrab == XINotifyGrab && NotifyUngrab == XINotifyUngrab &&
                  NotifyWhileGrabbed == XINotifyWhileGrabbed && NotifyNormal == XINotifyNormal);
    if (mode == NotifyGrab || mode == NotifyUngrab) {
        return GDK_FILTER_REMOVE;
    }
    if (mode == NotifyWhileGrabbed) {
        mode = NotifyNormal;
    }
    return GDK_FILTER_CONTINUE;
}

// GTK takes focus from XInput 2 events where the server offers them, and from core
// events otherwise: both forms are rewritten in place, before GDK translates them.
GdkFilterReturn rewrite_grab_focus_cb(GdkXEvent* xevent, GdkEvent*, gpointer) {
    auto* event = static_cast<XEvent*>(xevent);
    if (event->type == FocusIn || event->type == FocusOut) {
        return rewrite(event->xfocus.mode);
    }
    if (event->type != GenericEvent) {
        return GDK_FILTER_CONTINUE;
    }
    static const int input_opcode = [display = event->xcookie.display] {
        int opcode = -1;
        int first_event = 0;
        int first_error = 0;
        if (!XQueryExtension(display, "XInputExtension", &opcode, &first_event, &first_error)) {
            return -1;
        }
        return opcode;
    }();
    XGenericEventCookie& cookie = event->xcookie;
    // GDK has fetched the cookie's data before it runs the filters.
    if (cookie.extension != input_opcode || cookie.data == nullptr ||
        (cookie.evtype != XI_FocusIn && cookie.evtype != XI_FocusOut)) {
        return GDK_FILTER_CONTINUE;
    }
    return rewrite(static_cast<XIFocusOutEvent*>(cookie.data)->mode);
}

void on_realize_cb(GtkWidget* toplevel, gpointer) {
    GdkWindow* window = gtk_widget_get_window(toplevel);
    if (window != nullptr && GDK_IS_X11_WINDOW(window)) {
        gdk_window_add_filter(window, rewrite_grab_focus_cb, nullptr);
    }
}

}  // namespace

void ignore_grab_focus_changes(GtkWidget* toplevel) {
    if (gtk_widget_get_realized(toplevel)) {
        on_realize_cb(toplevel, nullptr);
    }
    // The filter dies with the GdkWindow; a re-realized widget gets a new one.
    g_signal_connect(toplevel, "realize", G_CALLBACK(on_realize_cb), nullptr);
}

}  // namespace pellany::platform::gtk
