#include "platform/gtk/global_shortcut.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <array>

#include "platform/gtk/main_thread.h"

namespace pellany::platform::gtk {
namespace {

// NumLock (Mod2) and CapsLock (Lock) change the event's state but not what the user
// meant, so each grab is made once for every combination of them.
constexpr std::array<unsigned int, 4> kIgnoredLockMasks = {0, LockMask, Mod2Mask,
                                                           LockMask | Mod2Mask};
constexpr unsigned int kMeaningfulMasks = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned int x11_modifiers(Modifiers modifiers) {
    auto has = [modifiers](Modifiers m) {
        return (static_cast<std::uint32_t>(modifiers) & static_cast<std::uint32_t>(m)) != 0;
    };
    unsigned int mask = 0;
    if (has(Modifiers::Alt)) {
        mask |= Mod1Mask;
    }
    if (has(Modifiers::Control)) {
        mask |= ControlMask;
    }
    if (has(Modifiers::Shift)) {
        mask |= ShiftMask;
    }
    if (has(Modifiers::Super)) {
        mask |= Mod4Mask;
    }
    return mask;
}

KeySym keysym_of(KeyCode key) {
    switch (key) {
        case KeyCode::Space:
            return XK_space;
    }
    return NoSymbol;
}

}  // namespace

X11GlobalShortcut::X11GlobalShortcut(App& app, ShortcutHandler handler)
    : m_app(app), m_handler(std::move(handler)) {}

X11GlobalShortcut::~X11GlobalShortcut() {
    if (m_filter_installed) {
        gdk_window_remove_filter(gdk_get_default_root_window(), filter_cb, this);
    }
}

Result<void> X11GlobalShortcut::register_shortcut(const Shortcut& shortcut) {
    return call_on_main([this, &shortcut] { return grab_on_main(shortcut); });
}

Result<void> X11GlobalShortcut::grab_on_main(const Shortcut& shortcut) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return fail("global shortcuts need an X11 display");
    }
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    // The key in the Space position: the code the server maps the space keysym to.
    unsigned int keycode = XKeysymToKeycode(xdisplay, keysym_of(shortcut.key));
    if (keycode == 0) {
        return fail("the keyboard has no key for the shortcut");
    }
    unsigned int modifiers = x11_modifiers(shortcut.modifiers);
    for (const Grab& grab : m_grabs) {
        if (grab.keycode == keycode && grab.modifiers == modifiers) {
            return fail("the shortcut is registered already");
        }
    }
    ::Window root = GDK_WINDOW_XID(gdk_get_default_root_window());
    // The server answers a grab that another client holds with BadAccess, and only
    // asynchronously: the trap syncs and collects it.
    gdk_x11_display_error_trap_push(display);
    for (unsigned int locks : kIgnoredLockMasks) {
        XGrabKey(xdisplay, static_cast<int>(keycode), modifiers | locks, root, False, GrabModeAsync,
                 GrabModeAsync);
    }
    if (int error = gdk_x11_display_error_trap_pop(display); error != 0) {
        gdk_x11_display_error_trap_push(display);
        for (unsigned int locks : kIgnoredLockMasks) {
            XUngrabKey(xdisplay, static_cast<int>(keycode), modifiers | locks, root);
        }
        gdk_x11_display_error_trap_pop_ignored(display);
        return fail(error == BadAccess ? "the key combination is held by another application"
                                       : "the X server refused the key grab (error " +
                                             std::to_string(error) + ")");
    }
    // Without this a held key sends a release before every repeated press, which would
    // read as the user pressing again and again.
    XkbSetDetectableAutoRepeat(xdisplay, True, nullptr);
    if (!m_filter_installed) {
        gdk_window_add_filter(gdk_get_default_root_window(), filter_cb, this);
        m_filter_installed = true;
    }
    m_grabs.push_back(Grab{shortcut, keycode, modifiers, false});
    return {};
}

GdkFilterReturn X11GlobalShortcut::filter_cb(GdkXEvent* xevent, GdkEvent*, gpointer self) {
    return guarded("the global shortcut filter", [&] {
        return static_cast<X11GlobalShortcut*>(self)->filter(*static_cast<XEvent*>(xevent));
    });
}

GdkFilterReturn X11GlobalShortcut::filter(_XEvent& event) {
    if (event.type != KeyPress && event.type != KeyRelease) {
        return GDK_FILTER_CONTINUE;
    }
    const XKeyEvent& key = event.xkey;
    bool pressed = event.type == KeyPress;
    for (Grab& grab : m_grabs) {
        if (grab.keycode != key.keycode) {
            continue;
        }
        // A release is matched by its key alone: the user may let go of Alt first.
        bool matches = pressed ? (key.state & kMeaningfulMasks) == grab.modifiers : grab.held;
        if (!matches) {
            continue;
        }
        // Auto-repeat of a held key arrives as more presses: only the first counts.
        if (pressed && grab.held) {
            return GDK_FILTER_REMOVE;
        }
        grab.held = pressed;
        if (m_handler) {
            m_handler(m_app, grab.shortcut,
                      pressed ? ShortcutState::Pressed : ShortcutState::Released);
        }
        return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

}  // namespace pellany::platform::gtk
