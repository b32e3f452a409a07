// The global shortcut on X11: a passive key grab on the root window.
#pragma once

#include <gdk/gdk.h>

#include <vector>

#include "platform/facilities.h"

// Xlib's event type, declared here so that this header does not pull in Xlib, whose
// macros (None, KeyCode, Window) clash with names of the platform interface.
union _XEvent;

namespace pellany::platform::gtk {

class X11GlobalShortcut final : public GlobalShortcut {
  public:
    // `app` and the handler must outlive this object; the application's do.
    X11GlobalShortcut(App& app, ShortcutHandler handler);
    ~X11GlobalShortcut() override;

    [[nodiscard]] Result<void> register_shortcut(const Shortcut& shortcut) override;

  private:
    struct Grab {
        Shortcut shortcut;
        unsigned int keycode = 0;
        unsigned int modifiers = 0;
        bool held = false;
    };

    Result<void> grab_on_main(const Shortcut& shortcut);
    GdkFilterReturn filter(_XEvent& event);
    static GdkFilterReturn filter_cb(GdkXEvent* xevent, GdkEvent* event, gpointer self);

    App& m_app;
    ShortcutHandler m_handler;
    std::vector<Grab> m_grabs;
    bool m_filter_installed = false;
};

}  // namespace pellany::platform::gtk
