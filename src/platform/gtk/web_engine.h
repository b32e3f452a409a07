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

class PageBridgeHost;

// What the web processes' side of the command bridge is given: the folder it is loaded
// from (the executable's), the command key and the production origin.
struct PageBridgeSetup {
    std::string extension_folder;
    std::string command_key;
    std::string origin;
};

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
                                                                  SandboxProbe& sandbox,
                                                                  PageBridgeSetup bridge);
    ~WebEngine();
    WebEngine(const WebEngine&) = delete;
    WebEngine& operator=(const WebEngine&) = delete;

    // A new web view of this engine; the caller owns the floating reference. Main thread.
    [[nodiscard]] WebKitWebView* new_view() const;
    // Names `view` as the web view of the application window `label` to the pages'
    // side of the bridge (see `PageBridgeHost::add_window`). Main thread.
    void add_window(WebKitWebView* view, const std::string& label, const std::string& script) const;
    // See `PageBridgeHost::page_unknown`. Main thread.
    void page_unknown(WebKitWebView* view) const;

  private:
    WebEngine(WebKitWebContext* context, WebKitSettings* settings,
              std::unique_ptr<PageBridgeHost> bridge);

    WebKitWebContext* m_context;
    WebKitSettings* m_settings;
    std::unique_ptr<PageBridgeHost> m_bridge;
};

}  // namespace pellany::platform::gtk
