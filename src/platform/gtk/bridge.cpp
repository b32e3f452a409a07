#include "platform/gtk/bridge.h"

#include <sodium.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "config/context.h"
#include "platform/bridge.h"
#include "platform/gtk/app.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/window.h"

namespace pellany::platform::gtk {
namespace {

std::string js_string(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The origin as a page's `location.origin` spells it: no trailing slash.
std::string origin_text() {
    std::string_view origin = config::kProductionOrigin;
    while (origin.ends_with('/')) {
        origin.remove_suffix(1);
    }
    return std::string(origin);
}

// The page side, run at document start in the top frame of the application's own
// windows. The key lives only in this function's scope: it is joined into the request
// text by string concatenation and the captured JSON.stringify (which calls no page code
// for a string), and handed to the bound postMessage, so no function a later script
// could replace ever sees it. Popups share their opener's scripts; a document with an
// opener is a popup and gets no bridge.
constexpr std::string_view kBridgeScript = R"JS((function () {
  "use strict";
  if (window.opener !== null || window.top !== window) { return; }
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.pellany;
  if (!handler) { return; }
  var post = handler.postMessage.bind(handler);
  var key = @KEY@;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var apply = Reflect.apply;
  var then = Promise.prototype.then;
  var isView = ArrayBuffer.isView;
  var ArrayBufferType = ArrayBuffer;
  var Bytes = Uint8Array;
  var subarray = Uint8Array.prototype.subarray;
  var fromCharCode = String.fromCharCode;
  var toBase64 = window.btoa.bind(window);
  var defineProperty = Object.defineProperty;
  var PromiseType = Promise;
  var channels = Object.create(null);
  var nextChannel = 0;

  function errorText(error) {
    if (error !== null && typeof error === "object" && "message" in error) {
      return String(error.message);
    }
    return String(error);
  }

  function base64Of(value) {
    var bytes = value instanceof ArrayBufferType ? new Bytes(value)
        : new Bytes(value.buffer, value.byteOffset, value.byteLength);
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += apply(fromCharCode, null, apply(subarray, bytes, [i, i + 0x8000]));
    }
    return toBase64(text);
  }

  function Channel(onMessage) {
    if (!(this instanceof Channel)) { throw new TypeError("Channel must be called with new"); }
    if (typeof onMessage !== "function") { throw new TypeError("a Channel needs a callback"); }
    var id = nextChannel;
    nextChannel = (nextChannel + 1) % 4294967296;
    channels[id] = onMessage;
    defineProperty(this, "id", {value: id, enumerable: true});
  }
  Channel.prototype.toJSON = function () { return "__CHANNEL__:" + this.id; };
  Object.freeze(Channel.prototype);
  Object.freeze(Channel);

  function deliver(id, notice) {
    var callback = channels[id];
    if (typeof callback !== "function") { return; }
    if (notice !== null && typeof notice === "object" && notice.end === true) {
      delete channels[id];
    }
    try {
      callback(notice);
    } catch (error) {
      setTimeout(function () { throw error; }, 0);
    }
  }

  function invoke(name, args) {
    return new PromiseType(function (resolve, reject) {
      var payload;
      if (args instanceof ArrayBufferType || isView(args)) {
        payload = '"bytes":' + stringify(base64Of(args));
      } else {
        var json = args === undefined ? "{}" : stringify(args);
        payload = '"args":' + (json === undefined ? "null" : json);
      }
      var request = '{"key":' + stringify(key) + ',"name":' + stringify(String(name)) + "," +
          payload + "}";
      apply(then, post(request), [function (reply) {
        try {
          resolve(parse(reply));
        } catch (error) {
          reject("the shell sent an answer that is not JSON");
        }
      }, function (error) {
        reject(errorText(error));
      }]);
    });
  }

  defineProperty(window, "__PELLANY_BRIDGE__", {
    value: Object.freeze({invoke: invoke, Channel: Channel, deliver: deliver}),
    enumerable: false, configurable: false, writable: false
  });
})();
)JS";

// A reply and the JavaScript context its value is made in, released together on the
// main thread.
struct PendingReply {
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply(webkit_script_message_reply_ref(reply)),
          context(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

void send_reply(const std::shared_ptr<PendingReply>& pending, const Result<std::string>& answer) {
    if (answer) {
        JSCValue* value = jsc_value_new_string(pending->context, answer->c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(pending->reply,
                                                         answer.error().message.c_str());
    }
}

std::optional<Bytes> decode_base64(const std::string& text) {
    Bytes bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

// The request the bridge script wrote, or nothing when the text is not one: such a
// message did not come from the script and is dropped like a request without the key.
std::optional<PageRequest> read_request(JSCValue* message) {
    if (!jsc_value_is_string(message)) {
        return std::nullopt;
    }
    char* raw = jsc_value_to_string(message);
    const std::string text = raw != nullptr ? raw : "";
    g_free(raw);
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return std::nullopt;
    }
    const auto key = json.find("key");
    const auto name = json.find("name");
    if (key == json.end() || !key->is_string() || name == json.end() || !name->is_string()) {
        return std::nullopt;
    }
    PageRequest request;
    request.key = key->get<std::string>();
    request.name = name->get<std::string>();
    if (const auto bytes = json.find("bytes"); bytes != json.end()) {
        auto decoded = bytes->is_string() ? decode_base64(bytes->get<std::string>()) : std::nullopt;
        if (!decoded) {
            return std::nullopt;
        }
        request.payload = std::move(*decoded);
    } else if (const auto args = json.find("args"); args != json.end()) {
        request.payload = std::move(*args);
    } else {
        request.payload = nlohmann::json::object();
    }
    return request;
}

}  // namespace

std::string bridge_script(std::string_view command_key) {
    std::string script(kBridgeScript);
    const std::string placeholder = "@KEY@";
    script.replace(script.find(placeholder), placeholder.size(), js_string(command_key));
    return script;
}

std::string channel_delivery_script(std::string_view origin, std::uint32_t channel,
                                    std::string_view notice) {
    // A navigation may commit in the page before this arrives there; a page of another
    // origin then must not receive the message, whatever it defined.
    return "if (location.origin === " + js_string(origin) +
           " && window.__PELLANY_BRIDGE__) { window.__PELLANY_BRIDGE__.deliver(" +
           std::to_string(channel) + ", " + std::string(notice) + "); }";
}

void install_bridge(const GtkApp& app, WebKitUserContentManager* content) {
    const std::string origin = origin_text();
    const std::string script = bridge_script(app.command_key());
    // Only pages of the production origin are given the key: a window that shows
    // another site (an identity provider, a page the guard is about to bounce) never
    // holds it.
    const std::string allowed = origin + "/*";
    const char* allow_list[] = {allowed.c_str(), nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, kBridgeHandlerName, nullptr);
}

std::shared_ptr<PageConnection> connect_page(std::weak_ptr<GtkWindowImpl> window) {
    return PageConnection::create([](std::function<void()> task) { post_to_main(std::move(task)); },
                                  [window = std::move(window), origin = origin_text()](
                                      std::uint32_t channel, const std::string& notice) {
                                      if (auto live = window.lock()) {
                                          static_cast<void>(live->evaluate_script(
                                              channel_delivery_script(origin, channel, notice)));
                                      }
                                  });
}

gboolean handle_bridge_message(GtkApp& app, GtkWindowImpl& window, JSCValue* message,
                               WebKitScriptMessageReply* reply) {
    auto request = read_request(message);
    if (!request) {
        return TRUE;
    }
    const char* uri = webkit_web_view_get_uri(window.web_view());
    if (uri != nullptr) {
        if (auto page = url::parse(uri)) {
            request->page_url = std::move(*page);
        }
    }
    request->window_label = window.label();
    request->page = window.page_connection();

    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    Reply answer = [pending](Result<std::string> outcome) {
        run_or_post([pending, outcome = std::move(outcome)] { send_reply(pending, outcome); });
    };
    static_cast<void>(handle_page_request(app, app.command_key(), app.context().access,
                                          app.command_handler(), std::move(*request),
                                          std::move(answer)));
    return TRUE;
}

}  // namespace pellany::platform::gtk
