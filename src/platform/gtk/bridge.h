// The WebKit side of the page-command bridge, in the application's process: it gives the
// web-process extension (web_extension/) what it needs to know, takes the requests it
// sends on each web view, and sends channel notices back to the page. What is decided
// about a request is decided by the platform's bridge core (platform/bridge.h); this
// side only moves bytes.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/channel.h"

namespace pellany::platform::gtk {

class GtkApp;
class GtkWindowImpl;

// The extension's side of one web context. Made before the context's first web process.
//
// Lifetime: owned by the web engine, which outlives every view; main thread only.
class PageBridgeHost {
  public:
    // Loads the extension from `folder` into every web process of `context`, and gives
    // each the command key, the production origin (as `location.origin` spells it) and
    // the application windows known at its start.
    PageBridgeHost(WebKitWebContext* context, std::string folder, std::string command_key,
                   std::string origin);
    ~PageBridgeHost();
    PageBridgeHost(const PageBridgeHost&) = delete;
    PageBridgeHost& operator=(const PageBridgeHost&) = delete;

    // Tells every web process, those running and those to come, that `view` is the web
    // view of the application window `label`, whose production-origin pages run
    // `script` first and get the bridge. Call before the view loads anything. A view
    // never named here (a popup) gets neither.
    void add_window(WebKitWebView* view, const std::string& label, const std::string& script);
    // The page of `view` started a production-origin document that the extension could
    // not place (see `kUnknownPageMessage`): for an application window's view, names its
    // page anew and shows the document again, once per page; for another view, nothing.
    void page_unknown(WebKitWebView* view);

  private:
    struct Window {
        WebKitWebView* view;
        gulong handler;
        std::uint64_t page;
        std::string label;
        std::string script;
    };

    static void on_initialize_cb(WebKitWebContext* context, gpointer self);
    static void on_page_id_cb(GObject* view, GParamSpec*, gpointer self);
    static void on_view_gone(gpointer self, GObject* view);
    // Names the view's current page to every web process, if it is not named yet.
    void name_page(Window& window);

    WebKitWebContext* m_context;
    gulong m_handler;
    std::string m_command_key;
    std::string m_origin;
    // The application windows' views, each until it is finalized.
    std::vector<Window> m_windows;
    // Every page id named so far, and those shown again.
    std::vector<std::uint64_t> m_named;
    std::vector<std::uint64_t> m_reloaded;
};

// The production origin as a page's `location.origin` spells it: no trailing slash.
[[nodiscard]] std::string bridge_origin();

// A connection for document `document` (the extension's number) of `window`'s page: its
// deliveries go to the page while the window lives, and the extension drops them once
// the page shows another document.
[[nodiscard]] std::shared_ptr<PageConnection> connect_page(std::weak_ptr<GtkWindowImpl> window,
                                                           std::uint64_t document);

// One message from the page of `window`'s web view. Takes the bridge's requests (true),
// leaving other messages to WebKit (false).
gboolean handle_bridge_message(GtkApp& app, GtkWindowImpl& window, WebKitUserMessage* message);

}  // namespace pellany::platform::gtk
