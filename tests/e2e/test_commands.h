// What the end-to-end build of the application adds: a command that only a test page
// calls, to watch channel messages reach a page. The product build has none of it.
#pragma once

#include "desktop/desktop.h"

namespace pellany::e2e {

// The start options of the end-to-end build: the access rules also admit
// "test_channel" wherever they admit "notify", and the handler serves it.
[[nodiscard]] desktop::StartOptions test_start_options();

}  // namespace pellany::e2e
