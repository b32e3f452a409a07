// The Linux window shell (GTK 3, WebKitGTK 4.1, Ayatana AppIndicator, libnotify, X11).
// This is all that code outside src/platform/gtk/ sees of it.
#pragma once

#include <memory>

#include "platform/app.h"

namespace pellany::platform::gtk {

// The builder of the configuring phase of start-up, with the shell's defaults. Called
// on the main thread, which then has to be the one that runs the event loop.
[[nodiscard]] std::unique_ptr<Builder> make_builder();

}  // namespace pellany::platform::gtk
