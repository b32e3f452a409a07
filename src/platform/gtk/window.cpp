#include "platform/gtk/window.h"

#include <utility>

#include "platform/gtk/app.h"
#include "platform/gtk/badge.h"
#include "platform/gtk/focus_filter.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/web_engine.h"

namespace pellany::platform {

WebviewOpener::WebviewOpener(WebKitWebView* related, WebKitWebView* provisional)
    : related(WEBKIT_WEB_VIEW(g_object_ref(related))), provisional(provisional) {}

WebviewOpener::~WebviewOpener() {
    g_object_unref(related);
    // A provisional view that no window adopted is dropped here, and with it the page's
    // new window: the opener sees it closed.
    if (provisional != nullptr) {
        g_object_unref(provisional);
    }
}

}  // namespace pellany::platform

namespace pellany::platform::gtk {
namespace {

constexpr std::string_view kGone = "the window is gone";

// A popup's request as it waits for WebKit to say the new view is ready.
//
// Lifetime: the record is the data of the provisional view's "ready-to-show" handler and
// is freed with the view, while `opener` holds the view. Whatever ends the wait (the
// view shown, closed or its web process gone) takes `opener` out, which lets the view,
// and with it this record, go.
struct PendingPopup {
    std::weak_ptr<GtkWindowImpl> opener_window;
    std::string uri;
    std::shared_ptr<WebviewOpener> opener;
    // The window features as the page gave them; see `read_requested_geometry_cb`.
    std::optional<GdkRectangle> requested;
};

void free_pending_popup_cb(gpointer data, GClosure*) {
    delete static_cast<PendingPopup*>(data);
}

// The provisional view, kept alive for a callback that runs after the signal that
// scheduled it.
struct PendingPopupRef {
    WebKitWebView* view;
    PendingPopup* pending;
};

gboolean read_requested_geometry_cb(gpointer data) {
    guarded("the new-window handler", [data] {
        auto* ref = static_cast<PendingPopupRef*>(data);
        GdkRectangle geometry{};
        webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(ref->view),
                                              &geometry);
        ref->pending->requested = geometry;
    });
    return G_SOURCE_REMOVE;
}

void release_pending_popup_cb(gpointer data) {
    guarded("the new-window handler", [data] {
        auto* ref = static_cast<PendingPopupRef*>(data);
        // Our own reference outlives the record's, so the record is still there when its
        // hold on the view is dropped.
        ref->pending->opener.reset();
        g_object_unref(ref->view);
        delete ref;
    });
}

void unref_pending_popup_ref(gpointer data) {
    auto* ref = static_cast<PendingPopupRef*>(data);
    g_object_unref(ref->view);
    delete ref;
}

// The page closed the popup, or its web process ended, before WebKit showed it: nothing
// will ask for the view any more. Dropping it is left to an idle callback, because the
// view is still emitting the signal that brought us here.
void abandon_pending_popup_cb(WebKitWebView* view, gpointer data) {
    guarded("the new-window handler", [view, data] {
        auto* pending = static_cast<PendingPopup*>(data);
        if (!pending->opener) {
            return;
        }
        g_idle_add_full(G_PRIORITY_DEFAULT, G_SOURCE_FUNC(+[](gpointer ref) -> gboolean {
                            release_pending_popup_cb(ref);
                            return G_SOURCE_REMOVE;
                        }),
                        new PendingPopupRef{WEBKIT_WEB_VIEW(g_object_ref(view)), pending}, nullptr);
    });
}

void abandon_on_crash_cb(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    abandon_pending_popup_cb(view, data);
}

// The page scripts of a window also run in the popups it opens (see `on_create_cb`).
// Windows of the application are never opened by a page, so their documents have no
// opener, while a popup's document has its opener: the script runs only in the former.
// A popup opened with "noopener" has none either and is not told apart.
std::string guard_against_popups(std::string_view script) {
    return "if (window.opener === null) {\n" + std::string(script) + "\n}";
}

std::optional<url::Url> parse_uri(const char* uri) {
    if (uri == nullptr) {
        return std::nullopt;
    }
    auto parsed = url::parse(uri);
    if (!parsed) {
        return std::nullopt;
    }
    return std::move(*parsed);
}

}  // namespace

GtkWindowImpl::GtkWindowImpl(GtkApp& app, WindowSpec spec)
    : m_app(app),
      m_label(std::move(spec.label)),
      m_on_navigation(std::move(spec.on_navigation)),
      m_on_page_load(std::move(spec.on_page_load)),
      m_on_new_window(std::move(spec.on_new_window)),
      m_on_title_changed(std::move(spec.on_title_changed)) {}

GtkWindowImpl::~GtkWindowImpl() {
    disconnect_handlers();
    if (m_window != nullptr) {
        gtk_widget_destroy(m_window);
    }
}

Result<std::shared_ptr<GtkWindowImpl>> GtkWindowImpl::create(GtkApp& app, WindowSpec spec) {
    std::shared_ptr<GtkWindowImpl> self(new GtkWindowImpl(app, spec));
    if (auto built = self->build_widgets(spec); !built) {
        return std::unexpected(built.error());
    }
    return self;
}

Result<void> GtkWindowImpl::build_widgets(WindowSpec& spec) {
    bool adopted = false;
    if (spec.opener && spec.opener->provisional != nullptr) {
        // The view WebKit already wired to the opening page; ownership of our
        // reference moves to the window's container below.
        m_view = std::exchange(spec.opener->provisional, nullptr);
        adopted = true;
    } else {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        if (spec.initialization_script) {
            std::string guarded_script = guard_against_popups(*spec.initialization_script);
            WebKitUserScript* script = webkit_user_script_new(
                guarded_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
        m_view = WEBKIT_WEB_VIEW(g_object_ref_sink(m_app.web_engine().new_view(content)));
        g_object_unref(content);
    }

    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    m_window = GTK_WIDGET(window);
    gtk_window_set_title(window, spec.title.c_str());
    // The label names the window to the session (WM_WINDOW_ROLE), and to tests.
    gtk_window_set_role(window, m_label.c_str());
    gtk_window_set_default_size(window, static_cast<int>(spec.inner_size.width),
                                static_cast<int>(spec.inner_size.height));
    if (spec.min_size) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(spec.min_size->width);
        hints.min_height = static_cast<int>(spec.min_size->height);
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window, spec.resizable);
    if (spec.level == WindowLevel::AlwaysOnTop) {
        gtk_window_set_keep_below(window, FALSE);
        gtk_window_set_keep_above(window, TRUE);
    }
    if (spec.position) {
        gtk_window_move(window, static_cast<int>(spec.position->x),
                        static_cast<int>(spec.position->y));
    }
    if (spec.centered || !spec.position) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(m_view));
    // The container holds the view now; our own reference goes.
    g_object_unref(m_view);
    gtk_widget_show(GTK_WIDGET(m_view));

    add_window_keys(window);
    ignore_grab_focus_changes(m_window);
    connect(m_window, "delete-event", G_CALLBACK(on_delete_cb));
    connect(m_window, "destroy", G_CALLBACK(on_destroy_cb));
    connect(m_window, "notify::is-active", G_CALLBACK(on_active_cb));
    connect(m_window, "window-state-event", G_CALLBACK(on_window_state_cb));
    connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy_cb));
    connect(m_view, "load-changed", G_CALLBACK(on_load_changed_cb));
    connect(m_view, "notify::title", G_CALLBACK(on_title_cb));
    connect(m_view, "create", G_CALLBACK(on_create_cb));
    // window.close() from the page closes the window as its close button would not:
    // for good, since the page asked.
    m_handlers.emplace_back(
        m_view, g_signal_connect_swapped(m_view, "close", G_CALLBACK(gtk_widget_destroy), window));

    if (!adopted) {
        webkit_web_view_load_uri(m_view, spec.url.href().c_str());
    }
    if (spec.visibility == Visibility::Visible) {
        gtk_window_present(window);
    }
    return {};
}

void GtkWindowImpl::add_window_keys(GtkWindow* window) {
    // Linux has no application menu bar; its Close Window and Quit items live on as
    // the usual keys. Ctrl+W asks the window to close, as its close button does.
    GtkAccelGroup* keys = gtk_accel_group_new();
    gtk_accel_group_connect(keys, GDK_KEY_w, GDK_CONTROL_MASK, GtkAccelFlags{},
                            g_cclosure_new(G_CALLBACK(on_close_key_cb), nullptr, nullptr));
    gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags{},
                            g_cclosure_new(G_CALLBACK(on_quit_key_cb), &m_app, nullptr));
    gtk_window_add_accel_group(window, keys);
    g_object_unref(keys);
}

gboolean GtkWindowImpl::on_close_key_cb(GtkAccelGroup*, GObject* window, guint, GdkModifierType,
                                        gpointer) {
    guarded("the close key", [window] { gtk_window_close(GTK_WINDOW(window)); });
    return TRUE;
}

gboolean GtkWindowImpl::on_quit_key_cb(GtkAccelGroup*, GObject*, guint, GdkModifierType,
                                       gpointer app) {
    guarded("the quit key", [app] { static_cast<GtkApp*>(app)->terminate(); });
    return TRUE;
}

void GtkWindowImpl::connect(gpointer instance, const char* signal, GCallback callback) {
    m_handlers.emplace_back(instance, g_signal_connect(instance, signal, callback, this));
}

void GtkWindowImpl::disconnect_handlers() {
    for (auto [instance, id] : m_handlers) {
        if (g_signal_handler_is_connected(instance, id)) {
            g_signal_handler_disconnect(instance, id);
        }
    }
    m_handlers.clear();
}

Result<void> GtkWindowImpl::with_widgets(std::function<Result<void>(GtkWindowImpl& self)> job) {
    if (on_main_thread()) {
        if (m_window == nullptr) {
            return fail(std::string(kGone));
        }
        return job(*this);
    }
    post_to_main([self = shared_from_this(), job = std::move(job)] {
        if (self->m_window != nullptr) {
            (void)job(*self);
        }
    });
    return {};
}

Result<bool> GtkWindowImpl::is_visible() {
    return call_on_main([this]() -> Result<bool> {
        if (m_window == nullptr) {
            return fail(std::string(kGone));
        }
        return gtk_widget_get_visible(m_window) != FALSE;
    });
}

Result<void> GtkWindowImpl::show() {
    return with_widgets([](GtkWindowImpl& self) -> Result<void> {
        gtk_widget_show(self.m_window);
        return {};
    });
}

Result<void> GtkWindowImpl::hide() {
    return with_widgets([](GtkWindowImpl& self) -> Result<void> {
        gtk_widget_hide(self.m_window);
        return {};
    });
}

Result<void> GtkWindowImpl::unminimize() {
    return with_widgets([](GtkWindowImpl& self) -> Result<void> {
        gtk_window_deiconify(GTK_WINDOW(self.m_window));
        self.m_minimized = false;
        return {};
    });
}

Result<void> GtkWindowImpl::set_focus() {
    return with_widgets([](GtkWindowImpl& self) -> Result<void> {
        if (gtk_widget_get_visible(self.m_window) && !self.m_minimized) {
            gtk_window_present(GTK_WINDOW(self.m_window));
        }
        return {};
    });
}

Result<void> GtkWindowImpl::center() {
    return with_widgets([](GtkWindowImpl& self) -> Result<void> {
        self.center_on_main();
        return {};
    });
}

void GtkWindowImpl::center_on_main() {
    GtkWindow* window = GTK_WINDOW(m_window);
    GdkDisplay* display = gtk_widget_get_display(m_window);
    GdkWindow* surface = gtk_widget_get_window(m_window);
    GdkMonitor* monitor = surface != nullptr ? gdk_display_get_monitor_at_window(display, surface)
                                             : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        return;
    }
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

Result<void> GtkWindowImpl::navigate(const url::Url& url) {
    return with_widgets([href = url.href()](GtkWindowImpl& self) -> Result<void> {
        webkit_web_view_load_uri(self.m_view, href.c_str());
        return {};
    });
}

Result<void> GtkWindowImpl::set_title(std::string_view title) {
    return with_widgets([title = std::string(title)](GtkWindowImpl& self) -> Result<void> {
        gtk_window_set_title(GTK_WINDOW(self.m_window), title.c_str());
        return {};
    });
}

Result<void> GtkWindowImpl::set_badge_count(std::optional<std::uint64_t> count) {
    return with_widgets([count](GtkWindowImpl& self) -> Result<void> {
        return publish_badge_count(self.m_app.context().config.identifier, count);
    });
}

Result<void> GtkWindowImpl::on_window_event(WindowEventHandler handler) {
    return with_widgets([handler = std::move(handler)](GtkWindowImpl& self) -> Result<void> {
        self.m_on_event = handler;
        return {};
    });
}

Result<void> GtkWindowImpl::evaluate_script(std::string_view script) {
    return with_widgets([script = std::string(script)](GtkWindowImpl& self) -> Result<void> {
        webkit_web_view_evaluate_javascript(self.m_view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return {};
    });
}

void GtkWindowImpl::deliver(WindowEvent& event) {
    if (m_on_event) {
        // A copy: the handler may install another handler while it runs.
        WindowEventHandler handler = m_on_event;
        handler(*this, event);
    }
}

void GtkWindowImpl::widgets_destroyed() {
    // The window's own handlers go with it, but the web view is destroyed only after
    // this, by its container, and may still emit on the way (a load cut short, a title
    // reset). This object can be freed as soon as the destroy handler returns, so
    // nothing of the widgets may reach it from here on.
    disconnect_handlers();
    m_window = nullptr;
    m_view = nullptr;
    m_app.forget_window(m_label);
}

gboolean GtkWindowImpl::on_delete_cb(GtkWidget*, GdkEvent*, gpointer self) {
    return guarded("the window close handler", [self] {
        auto keep = static_cast<GtkWindowImpl*>(self)->shared_from_this();
        WindowEvent event(WindowEventKind::CloseRequested);
        keep->deliver(event);
        return event.close_prevented() ? TRUE : FALSE;
    });
}

void GtkWindowImpl::on_destroy_cb(GtkWidget*, gpointer self) {
    guarded("the window destroy handler", [self] {
        // The registry may hold the last handle: keep this object alive until we return.
        auto keep = static_cast<GtkWindowImpl*>(self)->shared_from_this();
        keep->widgets_destroyed();
    });
}

void GtkWindowImpl::on_active_cb(GObject* window, GParamSpec*, gpointer self) {
    guarded("the window focus handler", [window, self] {
        auto keep = static_cast<GtkWindowImpl*>(self)->shared_from_this();
        WindowEvent event(gtk_window_is_active(GTK_WINDOW(window)) ? WindowEventKind::Focused
                                                                   : WindowEventKind::Unfocused);
        keep->deliver(event);
    });
}

gboolean GtkWindowImpl::on_window_state_cb(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    guarded("the window state handler", [event, self] {
        static_cast<GtkWindowImpl*>(self)->m_minimized =
            (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
    return FALSE;
}

gboolean GtkWindowImpl::on_decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer self) {
    return guarded("the navigation handler", [&]() -> gboolean {
        auto& window = *static_cast<GtkWindowImpl*>(self);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // The request itself is answered in "create"; a window that opens no new
            // windows (a popup) stops it here already.
            if (window.m_on_new_window) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        // Responses (and with them downloads) are the shell's to decide.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !window.m_on_navigation) {
            return FALSE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto target =
            parse_uri(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        // A URL that our parser cannot read is not one the application could allow.
        if (!target || window.m_on_navigation(*target) == NavigationDecision::Cancel) {
            webkit_policy_decision_ignore(decision);
        } else {
            webkit_policy_decision_use(decision);
        }
        return TRUE;
    });
}

void GtkWindowImpl::on_load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    guarded("the page-load handler", [&] {
        auto keep = static_cast<GtkWindowImpl*>(self)->shared_from_this();
        if (!keep->m_on_page_load ||
            (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED)) {
            return;
        }
        auto page = parse_uri(webkit_web_view_get_uri(view));
        if (!page) {
            return;
        }
        keep->m_on_page_load(
            *keep, *page,
            event == WEBKIT_LOAD_COMMITTED ? PageLoadEvent::Started : PageLoadEvent::Finished);
    });
}

void GtkWindowImpl::on_title_cb(GObject* view, GParamSpec*, gpointer self) {
    guarded("the title handler", [&] {
        auto keep = static_cast<GtkWindowImpl*>(self)->shared_from_this();
        // A new page starts with no title (none, or an empty one until its <title> is
        // read); the window keeps the title it has until the page gives one.
        const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
        if (keep->m_on_title_changed && title != nullptr && *title != '\0') {
            keep->m_on_title_changed(*keep, title);
        }
    });
}

GtkWidget* GtkWindowImpl::on_create_cb(WebKitWebView* view, WebKitNavigationAction* action,
                                       gpointer self) {
    return guarded("the new-window handler", [&]() -> GtkWidget* {
        auto& window = *static_cast<GtkWindowImpl*>(self);
        // A window without a new-window handler (a popup) opens no further windows.
        if (!window.m_on_new_window) {
            return nullptr;
        }
        // WebKit insists that the new view be related to the opener, and a related view
        // runs the opener's page scripts whatever content manager it is given; see
        // `guard_against_popups` for how the initialization script stays out of popups.
        auto* provisional =
            WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_related_view(view)));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        auto* pending =
            new PendingPopup{window.weak_from_this(), uri != nullptr ? uri : "",
                             std::make_shared<WebviewOpener>(view, provisional), std::nullopt};
        g_signal_connect_data(provisional, "ready-to-show", G_CALLBACK(on_ready_to_show_cb),
                              pending, free_pending_popup_cb, G_CONNECT_DEFAULT);
        g_signal_connect(provisional, "close", G_CALLBACK(abandon_pending_popup_cb), pending);
        g_signal_connect(provisional, "web-process-terminated", G_CALLBACK(abandon_on_crash_cb),
                         pending);
        // WebKit writes the page's window features into the new view's properties as soon
        // as this signal returns, leaving out what the page did not give, and fills the
        // gaps from the opener's window only later, when the new page asks for its frame.
        // A width of 800 or any other value is therefore the page's own only if it is
        // there before that: read it at once, ahead of everything else waiting.
        g_idle_add_full(G_PRIORITY_HIGH, read_requested_geometry_cb,
                        new PendingPopupRef{WEBKIT_WEB_VIEW(g_object_ref(provisional)), pending},
                        unref_pending_popup_ref);
        return GTK_WIDGET(provisional);
    });
}

void GtkWindowImpl::on_ready_to_show_cb(WebKitWebView* view, gpointer data) {
    guarded("the new-window handler", [&] {
        auto& pending = *static_cast<PendingPopup*>(data);
        // Asked once; the signal is not expected again, but a second emission must not
        // offer the same request twice.
        auto opener = std::exchange(pending.opener, nullptr);
        auto window = pending.opener_window.lock();
        if (!opener || !window || !window->m_on_new_window) {
            return;
        }
        GdkRectangle geometry{};
        if (pending.requested) {
            geometry = *pending.requested;
        } else {
            // Not expected: the features were not read before the view was ready. What
            // WebKit holds now has the gaps filled from the opener's window, and is taken
            // as asked for.
            webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view),
                                                  &geometry);
        }
        auto target = parse_uri(pending.uri.empty() ? "about:blank" : pending.uri.c_str());
        if (!target) {
            return;
        }
        NewWindowRequest request{*target, std::nullopt, std::nullopt, opener};
        // A feature the page left out reads as 0 here; WebKit would not make a window of
        // no width or height anyway.
        if (geometry.width > 0 && geometry.height > 0) {
            request.size = LogicalSize{static_cast<double>(geometry.width),
                                       static_cast<double>(geometry.height)};
        }
        if (geometry.x != 0 || geometry.y != 0) {
            request.position =
                LogicalPosition{static_cast<double>(geometry.x), static_cast<double>(geometry.y)};
        }
        // Whatever the answer, an unadopted view is released with the last reference to
        // `opener`, which closes the page's new window.
        (void)window->m_on_new_window(request);
    });
}

}  // namespace pellany::platform::gtk
