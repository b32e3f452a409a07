// A page's request for a new window, from WebKit's "create" signal until WebKit shows
// the new view ("ready-to-show"), or until the request is abandoned on the way.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/gtk/window.h"

namespace pellany::platform::gtk {

// What the page asked for, once WebKit shows the new view.
struct PopupRequest {
    std::string uri;
    // The window features as the page gave them: a value it left out is 0.
    GdkRectangle requested{};
    // Holds the new view until a window adopts it; dropping the last reference to an
    // unadopted view closes the page's new window.
    std::shared_ptr<WebviewOpener> opener;
};

using PopupReadyHandler = std::function<void(PopupRequest request)>;

// Makes the new view for a request of `opener_view` for `uri`, to be given back to
// WebKit from "create". `on_ready` runs at most once, on the main thread, when WebKit
// shows the view. When the page closes the new window, or its web process ends, before
// that, the request is dropped and `on_ready` never runs. Either way the view and the
// request's record are freed once nothing holds the request's opener.
[[nodiscard]] WebKitWebView* begin_popup_request(WebKitWebView* opener_view, std::string uri,
                                                 PopupReadyHandler on_ready);

// How many request records exist, shown or not; for tests.
[[nodiscard]] std::size_t popup_request_records();

}  // namespace pellany::platform::gtk
