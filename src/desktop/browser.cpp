// The one way the application shows a URL outside its own windows.
#include <string>

#include "desktop/desktop.h"
#include "platform/diagnostics.h"

namespace pellany::desktop {

void open_in_browser(platform::App& app, std::string_view url) {
    if (auto opened = app.opener().open_url(std::string(url)); !opened) {
        platform::diagnostic("could not open the browser: " + opened.error().message);
    }
}

}  // namespace pellany::desktop
