// What every web view of the application shares: one web context, whose website data
// (cookies included) lives in the application's own folders and whose web processes
// run sandboxed, and one set of view settings.
//
// Lifetime: made on the main thread before the first web view and kept by the
// application until the process ends. Views made from it, and the popups related to
// them, hold their own references to the context and the settings.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/gtk/sandbox_probe.h"

namespace pellany::platform::gtk {

// Where the engine keeps what outlasts a run: the per-user data and cache folders,
// each named after the application identifier.
struct WebsiteDataFolders {
    std::string data;
    std::string cache;
};

[[nodiscard]] WebsiteDataFolders website_data_folders(std::string_view identifier);

class WebEngine {
  public:
    // Fails, before anything of WebKit starts, when `sandbox` (whose answer it waits
    // for) says that the sandbox for web content cannot start on this system, or when
    // the website data folders cannot be made. Main thread.
    [[nodiscard]] static Result<std::unique_ptr<WebEngine>> start(std::string_view identifier,
                                                                  SandboxProbe& sandbox);
    ~WebEngine();
    WebEngine(const WebEngine&) = delete;
    WebEngine& operator=(const WebEngine&) = delete;

    // A new web view of this engine whose pages get their scripts from `content`; the
    // caller owns the floating reference. Main thread.
    [[nodiscard]] WebKitWebView* new_view(WebKitUserContentManager* content) const;

  private:
    WebEngine(WebKitWebContext* context, WebKitSettings* settings)
        : m_context(context), m_settings(settings) {}

    WebKitWebContext* m_context;
    WebKitSettings* m_settings;
};

}  // namespace pellany::platform::gtk
