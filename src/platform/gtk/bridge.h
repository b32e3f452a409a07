// The WebKit side of the page-command bridge: the page script that carries the command
// key, the script message handler that receives requests and replies, and the script
// that hands channel messages to the page. What is decided about a request is decided by
// the platform's bridge core (platform/bridge.h); this side only moves bytes.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/channel.h"

namespace pellany::platform::gtk {

class GtkApp;
class GtkWindowImpl;

// The name of the script message handler, window.webkit.messageHandlers.pellany.
inline constexpr char kBridgeHandlerName[] = "pellany";
// The detailed signal that carries the handler's requests.
inline constexpr char kBridgeSignal[] = "script-message-with-reply-received::pellany";

// The page script: defines window.__PELLANY_BRIDGE__ (invoke, Channel) before the page's
// own scripts, and keeps `command_key` where no later script can read it.
[[nodiscard]] std::string bridge_script(std::string_view command_key);

// The script that hands one channel notice to the page, if the page is still of
// `origin`.
[[nodiscard]] std::string channel_delivery_script(std::string_view origin, std::uint32_t channel,
                                                  std::string_view notice);

// Adds the bridge script and registers the handler on a window's own content manager.
void install_bridge(const GtkApp& app, WebKitUserContentManager* content);

// A new connection for the document `window` is about to show: its deliveries run
// `channel_delivery_script` in the window's web view while the window lives.
[[nodiscard]] std::shared_ptr<PageConnection> connect_page(std::weak_ptr<GtkWindowImpl> window);

// One request from a page of `window`, as the message handler received it. Always
// takes the reply (returns TRUE for the signal).
gboolean handle_bridge_message(GtkApp& app, GtkWindowImpl& window, JSCValue* message,
                               WebKitScriptMessageReply* reply);

}  // namespace pellany::platform::gtk
