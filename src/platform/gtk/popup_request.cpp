#include "platform/gtk/popup_request.h"

#include <atomic>
#include <optional>
#include <utility>

#include "platform/gtk/main_thread.h"

namespace pellany::platform::gtk {
namespace {

std::atomic<std::size_t> g_records{0};

// Lifetime: the record is the data of the new view's "ready-to-show" handler and is
// freed with the view, while `opener` holds the view. Whatever ends the wait (the view
// shown, closed, or its web process gone) takes `opener` out, which lets the view, and
// with it this record, go.
struct PendingPopup {
    PendingPopup(std::string uri, std::shared_ptr<WebviewOpener> opener, PopupReadyHandler ready)
        : uri(std::move(uri)), opener(std::move(opener)), on_ready(std::move(ready)) {
        ++g_records;
    }
    ~PendingPopup() { --g_records; }
    PendingPopup(const PendingPopup&) = delete;
    PendingPopup& operator=(const PendingPopup&) = delete;

    std::string uri;
    std::shared_ptr<WebviewOpener> opener;
    PopupReadyHandler on_ready;
    // See `read_requested_geometry_cb`.
    std::optional<GdkRectangle> requested;
};

void free_pending_popup_cb(gpointer data, GClosure*) {
    delete static_cast<PendingPopup*>(data);
}

// The view and its record, kept alive for a callback that runs after the signal that
// scheduled it.
struct PendingPopupRef {
    WebKitWebView* view;
    PendingPopup* pending;
};

PendingPopupRef* hold(WebKitWebView* view, PendingPopup* pending) {
    return new PendingPopupRef{WEBKIT_WEB_VIEW(g_object_ref(view)), pending};
}

void drop_ref_cb(gpointer data) {
    auto* ref = static_cast<PendingPopupRef*>(data);
    g_object_unref(ref->view);
    delete ref;
}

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

// Runs once the signal that ended the wait has returned: our own reference on the view
// outlives the record's, so the view is not freed while it still emits.
gboolean release_opener_cb(gpointer data) {
    guarded("the new-window handler",
            [data] { static_cast<PendingPopupRef*>(data)->pending->opener.reset(); });
    return G_SOURCE_REMOVE;
}

void release_later(WebKitWebView* view, PendingPopup* pending) {
    g_idle_add_full(G_PRIORITY_DEFAULT, release_opener_cb, hold(view, pending), drop_ref_cb);
}

// The page closed the new window, or its web process ended, before WebKit showed it:
// nothing will ask for the view any more.
void abandon_cb(WebKitWebView* view, gpointer data) {
    guarded("the new-window handler", [view, data] {
        auto* pending = static_cast<PendingPopup*>(data);
        pending->on_ready = nullptr;
        if (pending->opener) {
            release_later(view, pending);
        }
    });
}

void abandon_on_crash_cb(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    abandon_cb(view, data);
}

void ready_to_show_cb(WebKitWebView* view, gpointer data) {
    guarded("the new-window handler", [view, data] {
        auto* pending = static_cast<PendingPopup*>(data);
        // Asked once: a second emission must not offer the same request twice.
        PopupReadyHandler on_ready = std::exchange(pending->on_ready, nullptr);
        if (!on_ready || !pending->opener) {
            return;
        }
        GdkRectangle geometry{};
        if (pending->requested) {
            geometry = *pending->requested;
        } else {
            // Not expected: the features were not read before the view was ready. What
            // WebKit holds now has the gaps filled from the opener's window, and is taken
            // as asked for.
            webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view),
                                                  &geometry);
        }
        // The request's hold on the view ends after this emission, whatever the handler
        // makes of it; a window that adopted the view holds it by then.
        release_later(view, pending);
        on_ready(PopupRequest{pending->uri, geometry, pending->opener});
    });
}

}  // namespace

WebKitWebView* begin_popup_request(WebKitWebView* opener_view, std::string uri,
                                   PopupReadyHandler on_ready) {
    // WebKit insists that the new view be related to the opener: it shares the opener's
    // web process and content manager. What keeps the shell global and the command
    // bridge out of it is that the web-process extension is never told of its page.
    auto* view =
        WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_related_view(opener_view)));
    auto* pending = new PendingPopup(
        std::move(uri), std::make_shared<WebviewOpener>(opener_view, view), std::move(on_ready));
    g_signal_connect_data(view, "ready-to-show", G_CALLBACK(ready_to_show_cb), pending,
                          free_pending_popup_cb, G_CONNECT_DEFAULT);
    g_signal_connect(view, "close", G_CALLBACK(abandon_cb), pending);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(abandon_on_crash_cb), pending);
    // WebKit writes the page's window features into the new view's properties as soon as
    // "create" returns, leaving out what the page did not give, and fills the gaps from
    // the opener's window only later, when the new page asks for its frame. A width of
    // 800 or any other value is therefore the page's own only if it is there before that:
    // read it at once, ahead of everything else waiting.
    g_idle_add_full(G_PRIORITY_HIGH, read_requested_geometry_cb, hold(view, pending), drop_ref_cb);
    return view;
}

std::size_t popup_request_records() {
    return g_records.load();
}

}  // namespace pellany::platform::gtk
