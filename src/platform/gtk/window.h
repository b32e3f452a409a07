// One application window: a GtkWindow holding one WebKitWebView.
//
// Lifetime: GTK owns the widgets; this object lives in the application's window
// registry until the window is destroyed, and in every handle the application keeps.
// Once the widgets are gone (a popup closed by the user) the handle stays safe to use:
// every operation then fails with "the window is gone".
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/channel.h"
#include "platform/window.h"

namespace pellany::platform {

// The engine state a popup is built on: the provisional web view that WebKit asked
// for in its "create" signal, tied to the opening view. Building a window with it adopts
// that view instead of making a new one.
struct WebviewOpener {
    WebviewOpener(WebKitWebView* related, WebKitWebView* provisional);
    ~WebviewOpener();
    WebviewOpener(const WebviewOpener&) = delete;
    WebviewOpener& operator=(const WebviewOpener&) = delete;

    WebKitWebView* related;
    // Strong reference until a window adopts the view; null from then on.
    WebKitWebView* provisional;
};

}  // namespace pellany::platform

namespace pellany::platform::gtk {

class GtkApp;

class GtkWindowImpl final : public Window,
                            public Webview,
                            public std::enable_shared_from_this<GtkWindowImpl> {
  public:
    // Builds the widgets on the main thread; `app` outlives every window.
    [[nodiscard]] static Result<std::shared_ptr<GtkWindowImpl>> create(GtkApp& app,
                                                                       WindowSpec spec);
    ~GtkWindowImpl() override;

    // ---- Window and Webview ----
    [[nodiscard]] const std::string& label() const override { return m_label; }
    [[nodiscard]] Result<bool> is_visible() override;
    [[nodiscard]] Result<void> show() override;
    [[nodiscard]] Result<void> hide() override;
    [[nodiscard]] Result<void> unminimize() override;
    [[nodiscard]] Result<void> set_focus() override;
    [[nodiscard]] Result<void> center() override;
    [[nodiscard]] Result<void> navigate(const url::Url& url) override;
    [[nodiscard]] Result<void> set_title(std::string_view title) override;
    [[nodiscard]] Result<void> set_badge_count(std::optional<std::uint64_t> count) override;
    [[nodiscard]] Result<void> on_window_event(WindowEventHandler handler) override;
    [[nodiscard]] Result<void> step_back_to(const url::Url& origin) override;

    // Null once the widgets are gone. Main thread.
    [[nodiscard]] WebKitWebView* web_view() const { return m_view; }
    // The connection of the page's document `document` (as the web-process extension
    // numbers them), through which its channels reach it: the one that document already
    // has, or a new one. Main thread.
    [[nodiscard]] std::shared_ptr<PageConnection> page_connection(std::uint64_t document);

  private:
    GtkWindowImpl(GtkApp& app, WindowSpec spec);
    Result<void> build_widgets(WindowSpec& spec);
    void connect(gpointer instance, const char* signal, GCallback callback);
    void disconnect_handlers();
    void add_window_keys(GtkWindow* window);
    // Runs `job` on the main thread with the live widgets; gone widgets are an error
    // when the caller waits, and dropped when it does not.
    Result<void> with_widgets(std::function<Result<void>(GtkWindowImpl& self)> job);
    void center_on_main();
    void deliver(WindowEvent& event);
    void widgets_destroyed();

    static gboolean on_close_key_cb(GtkAccelGroup*, GObject* window, guint, GdkModifierType,
                                    gpointer);
    static gboolean on_quit_key_cb(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer app);
    // Delivers a close request to the handler; true when it refused the close.
    bool close_prevented();
    static gboolean on_delete_cb(GtkWidget*, GdkEvent*, gpointer self);
    static void on_view_close_cb(WebKitWebView*, gpointer self);
    static void on_destroy_cb(GtkWidget*, gpointer self);
    static void on_active_cb(GObject*, GParamSpec*, gpointer self);
    static gboolean on_window_state_cb(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static gboolean on_decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self);
    static void on_load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_page_message_cb(WebKitWebView*, WebKitUserMessage* message, gpointer self);
    // A new document replaces the old ones: their channels end.
    void close_page_connections();
    void step_back_on_main(const url::Url& origin);
    static void on_title_cb(GObject*, GParamSpec*, gpointer self);
    static GtkWidget* on_create_cb(WebKitWebView*, WebKitNavigationAction* action, gpointer self);

    GtkApp& m_app;
    std::string m_label;
    NavigationHandler m_on_navigation;
    PageLoadHandler m_on_page_load;
    NewWindowHandler m_on_new_window;
    TitleHandler m_on_title_changed;
    WindowEventHandler m_on_event;
    // Only touched on the main thread; null once the widgets are destroyed.
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    bool m_minimized = false;
    // The page-load guard loaded the origin and no page has committed since; and whether
    // the page committing now is the one that load gave.
    bool m_loading_origin = false;
    bool m_from_origin_load = false;
    // The connections of the documents that sent requests since the last committed load,
    // by number: usually the one the view shows, but a request of the document before it
    // may still arrive from the web process the view left, and must not end the new
    // document's channels. All end at the next committed load.
    std::map<std::uint64_t, std::shared_ptr<PageConnection>> m_pages;
    std::vector<std::pair<gpointer, gulong>> m_handlers;
};

}  // namespace pellany::platform::gtk
