#include "platform/gtk/window.h"

#include <utility>

#include "platform/gtk/app.h"
#include "platform/gtk/badge.h"
#include "platform/gtk/bridge.h"
#include "platform/gtk/focus_filter.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/popup_request.h"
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
        m_view = WEBKIT_WEB_VIEW(g_object_ref_sink(m_app.web_engine().new_view()));
        // An application window: its production-origin pages get the window's script
        // and the command bridge. A popup's view is never named to the extension, so
        // its pages get neither, whoever opened them.
        m_app.web_engine().add_window(m_view, m_label,
                                      spec.initialization_script.value_or(std::string()));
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
    connect(m_view, "close", G_CALLBACK(on_view_close_cb));
    // Every window takes its own page's requests, popups included: the access rules
    // refuse whatever a popup's label asks.
    connect(m_view, "user-message-received", G_CALLBACK(on_page_message_cb));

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

Result<void> GtkWindowImpl::step_back_to(const url::Url& origin) {
    return with_widgets([origin](GtkWindowImpl& self) -> Result<void> {
        self.step_back_on_main(origin);
        return {};
    });
}

void GtkWindowImpl::step_back_on_main(const url::Url& origin) {
    // The page sent away is what loading the origin itself gave (its server sends it
    // elsewhere now): the history walk below would end in loading it again, which
    // comes back here and opens the browser again, for ever. The window rests on an
    // empty page instead.
    if (m_from_origin_load) {
        webkit_web_view_load_uri(m_view, "about:blank");
        return;
    }
    const std::string wanted = origin.origin();
    WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(m_view);
    // From the page before the current one back to the first: the latest page of the
    // origin wins. A URL that cannot be read is no page of it.
    for (int offset = -1;; --offset) {
        WebKitBackForwardListItem* item = webkit_back_forward_list_get_nth_item(history, offset);
        if (item == nullptr) {
            break;
        }
        auto page = parse_uri(webkit_back_forward_list_item_get_uri(item));
        if (page && page->origin() == wanted) {
            webkit_web_view_go_to_back_forward_list_item(m_view, item);
            return;
        }
    }
    webkit_web_view_load_uri(m_view, origin.href().c_str());
    m_loading_origin = true;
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
    close_page_connections();
    m_window = nullptr;
    m_view = nullptr;
    m_app.forget_window(m_label);
}

bool GtkWindowImpl::close_prevented() {
    WindowEvent event(WindowEventKind::CloseRequested);
    deliver(event);
    return event.close_prevented();
}

gboolean GtkWindowImpl::on_delete_cb(GtkWidget*, GdkEvent*, gpointer self) {
    return guarded("the window close handler", [self] {
        auto keep = static_cast<GtkWindowImpl*>(self)->shared_from_this();
        return keep->close_prevented() ? TRUE : FALSE;
    });
}

void GtkWindowImpl::on_view_close_cb(WebKitWebView*, gpointer self) {
    // A page's window.close() is a close request like the user's: a window whose
    // handler refuses it (the main and quick-ask windows hide instead) stays, with its
    // page; one without a handler, such as a popup, closes for good.
    guarded("the page close handler", [self] {
        auto keep = static_cast<GtkWindowImpl*>(self)->shared_from_this();
        if (!keep->close_prevented() && keep->m_window != nullptr) {
            gtk_widget_destroy(keep->m_window);
        }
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

void GtkWindowImpl::close_page_connections() {
    for (const auto& [document, connection] : m_pages) {
        connection->close();
    }
    m_pages.clear();
}

std::shared_ptr<PageConnection> GtkWindowImpl::page_connection(std::uint64_t document) {
    auto& connection = m_pages[document];
    if (!connection) {
        connection = connect_page(weak_from_this(), document);
    }
    return connection;
}

gboolean GtkWindowImpl::on_page_message_cb(WebKitWebView*, WebKitUserMessage* message,
                                           gpointer self) {
    return guarded("the page-command handler", [&] {
        auto keep = static_cast<GtkWindowImpl*>(self)->shared_from_this();
        return handle_bridge_message(keep->m_app, *keep, message);
    });
}

void GtkWindowImpl::on_load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    guarded("the page-load handler", [&] {
        auto keep = static_cast<GtkWindowImpl*>(self)->shared_from_this();
        if (event == WEBKIT_LOAD_COMMITTED) {
            keep->close_page_connections();
            keep->m_from_origin_load = std::exchange(keep->m_loading_origin, false);
        }
        if (!keep->m_on_page_load ||
            (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED)) {
            return;
        }
        // A URL the parser cannot read goes to the handler as none: the guard treats it
        // as a page of another site rather than let it stay unchecked.
        keep->m_on_page_load(
            *keep, parse_uri(webkit_web_view_get_uri(view)),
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
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        auto on_ready = [opener_window = window.weak_from_this()](PopupRequest popup) {
            auto window = opener_window.lock();
            if (!window || !window->m_on_new_window) {
                return;
            }
            auto target = parse_uri(popup.uri.empty() ? "about:blank" : popup.uri.c_str());
            if (!target) {
                return;
            }
            NewWindowRequest request{*target, std::nullopt, std::nullopt, std::move(popup.opener)};
            // WebKit would not make a window of no width or height, so 0, a feature the
            // page left out, means none.
            const GdkRectangle& asked = popup.requested;
            if (asked.width > 0 && asked.height > 0) {
                request.size = LogicalSize{static_cast<double>(asked.width),
                                           static_cast<double>(asked.height)};
            }
            if (asked.x != 0 || asked.y != 0) {
                request.position =
                    LogicalPosition{static_cast<double>(asked.x), static_cast<double>(asked.y)};
            }
            // A view that no window adopts is released with the request, which closes
            // the page's new window.
            (void)window->m_on_new_window(request);
        };
        return GTK_WIDGET(
            begin_popup_request(view, uri != nullptr ? uri : "", std::move(on_ready)));
    });
}

}  // namespace pellany::platform::gtk
