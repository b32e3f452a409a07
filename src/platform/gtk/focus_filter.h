// Keeps passive key grabs from reading as focus changes.
#pragma once

#include <gtk/gtk.h>

namespace pellany::platform::gtk {

// X11 sends the focused window a focus-out when any client's key grab activates, and
// GTK then reports the window inactive until the key is released. With our own global
// shortcut that would make the quick-ask window hide itself on every press, before the
// press could toggle it. This makes `toplevel` see the focus as the user does, grabs
// left out; real focus changes, also those during a grab, still arrive. Does nothing on
// a display that is not X11.
void ignore_grab_focus_changes(GtkWidget* toplevel);

}  // namespace pellany::platform::gtk
