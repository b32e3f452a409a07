// The page side of the command bridge, which WebKit loads into each web process of the
// application's web context.
//
// Scripts of a page cannot reach anything here: the command key lives in this library's
// memory, never in a script; the page gets two functions that send to this library, and
// each request leaves with `webkit_web_page_send_message_to_view`, so it arrives at the
// web view of the page that sent it, where the window shell decides what it may do.
// Which pages belong to application windows is told by the shell alone (the
// initialization data and its messages to every extension), by page id: a popup's page
// is never named, so it gets neither the window's script nor the bridge, whatever its
// opener, origin or history.
//
// Everything here runs on the web process's main thread.
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/gtk/web_extension/bridge_script.h"
#include "platform/gtk/web_extension/document_origin.h"
#include "platform/gtk/web_extension/protocol.h"

namespace protocol = pellany::platform::gtk::web_extension;
using protocol::kBridgeScript;

namespace {

constexpr char kNotJson[] = "the shell sent an answer that is not JSON";
// A call made through the bridge of a document that its page no longer shows: a script
// of another window kept the bridge's function after the page moved on, in this process
// or to another one.
constexpr char kPageGone[] = "the page this call came from is gone";
// A request the shell did not take; it never sends one answer for such a call.
constexpr char kNotTaken[] = "the application did not take the call";

struct Window {
    std::string label;
    std::string script;
};

// The document a page shows now, as far as the bridge is concerned.
struct PageState {
    // The number of the main-frame document the page shows (see `g_last_document`):
    // requests carry it, a request of another document is never sent, and channel
    // notices for another document are dropped. A document restored from the
    // back/forward cache becomes the shown one again. 0 once the page has left a
    // document and shows none that may call: one restored from that cache without a
    // bridge says nothing.
    std::uint64_t document = 0;
    // The bridge's delivery function in the current document; null where the document
    // has no bridge.
    JSCValue* deliver = nullptr;

    void forget_deliver() {
        if (deliver != nullptr) {
            g_object_unref(deliver);
            deliver = nullptr;
        }
    }
};

struct Extension {
    WebKitWebExtension* extension = nullptr;
    std::string command_key;
    std::string origin;
    std::unordered_map<std::uint64_t, Window> windows;
    std::unordered_map<std::uint64_t, PageState> pages;
};

// Lives as long as the web process.
Extension* g_bridge = nullptr;

// Numbers documents. A view's documents may come from several web processes (a page
// moves to another one as it navigates), and the shell tells them apart by number
// alone: each process starts at a random point of the 64-bit range, so two of them
// never give out the same numbers in practice. 0 is never given out.
std::uint64_t g_last_document = 0;

std::uint64_t next_document() {
    if (++g_last_document == 0) {
        ++g_last_document;
    }
    return g_last_document;
}

void clear_exception(JSCContext* context) {
    jsc_context_clear_exception(context);
}

// What `self.origin` gives the frame's document; empty where it cannot be read.
std::string own_origin(WebKitFrame* frame, WebKitScriptWorld* world) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* origin = jsc_context_evaluate(context, "self.origin", -1);
    std::string text;
    if (origin != nullptr && jsc_value_is_string(origin)) {
        char* value = jsc_value_to_string(origin);
        text = value;
        g_free(value);
    }
    g_clear_object(&origin);
    clear_exception(context);
    g_object_unref(context);
    return text;
}

void call_with(JSCValue* function, JSCValue* argument) {
    JSCValue* result = jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE);
    g_clear_object(&result);
    clear_exception(jsc_value_get_context(function));
}

// A call waiting for the shell's reply: the page's promise functions.
struct PendingCall {
    PendingCall(JSCValue* resolve, JSCValue* reject)
        : resolve(JSC_VALUE(g_object_ref(resolve))), reject(JSC_VALUE(g_object_ref(reject))) {}
    ~PendingCall() {
        g_object_unref(resolve);
        g_object_unref(reject);
    }
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

    void fail(const char* text) const {
        JSCValue* error = jsc_value_new_string(jsc_value_get_context(reject), text);
        call_with(reject, error);
        g_object_unref(error);
    }

    JSCValue* resolve;
    JSCValue* reject;
};

void settle(PendingCall& call, WebKitUserMessage* reply) {
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    if (parameters == nullptr ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kReplyType))) {
        call.fail(kNotJson);
        return;
    }
    gboolean ok = FALSE;
    const char* text = nullptr;
    g_variant_get(parameters, "(b&s)", &ok, &text);
    if (!ok) {
        call.fail(text);
        return;
    }
    JSCContext* context = jsc_value_get_context(call.resolve);
    JSCValue* value = jsc_value_new_from_json(context, text);
    if (value == nullptr || jsc_context_get_exception(context) != nullptr) {
        g_clear_object(&value);
        clear_exception(context);
        call.fail(kNotJson);
        return;
    }
    call_with(call.resolve, value);
    g_object_unref(value);
}

void on_reply_cb(GObject* page, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    GError* error = nullptr;
    WebKitUserMessage* reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error);
    if (reply == nullptr) {
        // The page's call is settled whatever became of the request: not taken by the
        // shell, or lost with a view that went.
        call->fail(
            g_error_matches(error, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE)
                ? kNotTaken
                : error->message);
        g_error_free(error);
        return;
    }
    settle(*call, reply);
    g_object_unref(reply);
}

// Whom a document's `post` sends for.
struct Sender {
    std::uint64_t page;
    std::uint64_t document;
};

void free_sender(gpointer sender) {
    delete static_cast<Sender*>(sender);
}

// `value` as text that a GVariant string can carry: UTF-8, without NUL. The bridge sends
// whole text (lone surrogates already U+FFFD); a NUL becomes U+FFFD here, so such a name
// can only ever be refused, never taken for another.
std::string text_of(JSCValue* value) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text;
    text.reserve(size);
    for (gsize i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            text += "\xEF\xBF\xBD";
        } else {
            text += data[i];
        }
    }
    g_bytes_unref(bytes);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        text = valid;
        g_free(valid);
    }
    return text;
}

// The page's `post`, called by the bridge script with the command's name, its arguments
// (JSON text, or a Uint8Array of bytes) and the promise's two functions.
void post_cb(JSCValue* name, JSCValue* payload, JSCValue* resolve, JSCValue* reject,
             gpointer data) noexcept {
    const auto& sender = *static_cast<Sender*>(data);
    WebKitWebPage* page = webkit_web_extension_get_page(g_bridge->extension, sender.page);
    // The shell knows only the URL its view shows, so it would take a request of a
    // document left behind (kept alive by a popup's script) for one of the page shown
    // now, which may be no page of ours at all, such as a sandboxed one of the origin.
    const auto state = g_bridge->pages.find(sender.page);
    if (page == nullptr || state == g_bridge->pages.end() ||
        state->second.document != sender.document) {
        PendingCall(resolve, reject).fail(kPageGone);
        return;
    }
    GVariant* arguments = nullptr;
    if (jsc_value_is_typed_array(payload)) {
        const gsize size = jsc_value_typed_array_get_size(payload);
        const auto* bytes =
            static_cast<const guint8*>(jsc_value_typed_array_get_data(payload, nullptr));
        arguments = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, size != 0 ? bytes : nullptr,
                                              size, sizeof(guint8));
    } else {
        arguments = g_variant_new_string(text_of(payload).c_str());
    }
    const std::string command = text_of(name);
    WebKitUserMessage* message = webkit_user_message_new(
        protocol::kRequestMessage,
        g_variant_new(protocol::kRequestType, static_cast<guint64>(sender.document),
                      g_bridge->command_key.c_str(), command.c_str(), arguments));
    webkit_web_page_send_message_to_view(page, message, nullptr, on_reply_cb,
                                         new PendingCall(resolve, reject));
}

// The page's `shown`, called by the bridge script on the engine's own page-show event of
// a document restored from the back/forward cache: it is the page's document again, and
// `deliver` its delivery function. Scripts cannot call it themselves, and an event they
// make up never reaches it: were it to run for a document left behind (a popup's script
// can still run code there), that document would take the page's calls and notices
// again.
void shown_cb(JSCValue* deliver, gpointer data) noexcept {
    const auto& sender = *static_cast<Sender*>(data);
    const auto state = g_bridge->pages.find(sender.page);
    if (state == g_bridge->pages.end() || !jsc_value_is_function(deliver)) {
        return;
    }
    state->second.forget_deliver();
    state->second.document = sender.document;
    state->second.deliver = JSC_VALUE(g_object_ref(deliver));
}

// The page's `hidden`, called by the bridge script on the engine's own page-hide event:
// the page leaves this document. The one it shows next is numbered as it starts, or
// says so through `shown` when it is restored with a bridge; one restored without a
// bridge says nothing, so until then the page shows no document that may call.
void hidden_cb(gpointer data) noexcept {
    const auto& sender = *static_cast<Sender*>(data);
    const auto state = g_bridge->pages.find(sender.page);
    if (state == g_bridge->pages.end() || state->second.document != sender.document) {
        return;
    }
    state->second.forget_deliver();
    state->second.document = 0;
}

// Runs the window's script, then defines the bridge, in a document that is to have them.
void install(WebKitWebPage* page, WebKitFrame* frame, WebKitScriptWorld* world,
             const Window& window, PageState& state) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!window.script.empty()) {
        JSCValue* done = jsc_context_evaluate(context, window.script.c_str(),
                                              static_cast<gssize>(window.script.size()));
        g_clear_object(&done);
        clear_exception(context);
    }
    JSCValue* factory = jsc_context_evaluate(context, kBridgeScript, -1);
    const Sender sender{webkit_web_page_get_id(page), state.document};
    JSCValue* post = jsc_value_new_function(
        context, "post", G_CALLBACK(post_cb), new Sender(sender), free_sender, G_TYPE_NONE, 4,
        JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    JSCValue* shown =
        jsc_value_new_function(context, "shown", G_CALLBACK(shown_cb), new Sender(sender),
                               free_sender, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
    JSCValue* hidden = jsc_value_new_function(context, "hidden", G_CALLBACK(hidden_cb),
                                              new Sender(sender), free_sender, G_TYPE_NONE, 0);
    JSCValue* deliver = factory != nullptr
                            ? jsc_value_function_call(factory, JSC_TYPE_VALUE, post, JSC_TYPE_VALUE,
                                                      shown, JSC_TYPE_VALUE, hidden, G_TYPE_NONE)
                            : nullptr;
    if (deliver != nullptr && jsc_value_is_function(deliver)) {
        state.deliver = deliver;
    } else {
        g_clear_object(&deliver);
    }
    clear_exception(context);
    g_object_unref(hidden);
    g_object_unref(shown);
    g_object_unref(post);
    g_clear_object(&factory);
    g_object_unref(context);
}

void on_window_object_cleared_cb(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                                 gpointer) noexcept {
    // Frames inside a page, of whatever origin, never get the bridge.
    if (!webkit_frame_is_main_frame(frame)) {
        return;
    }
    const std::uint64_t id = webkit_web_page_get_id(page);
    PageState& state = g_bridge->pages[id];
    state.document = next_document();
    state.forget_deliver();
    // Decided by the document's own origin, as its scripts see it, read before any of
    // them runs: a document the site serves sandboxed (uploads, a user's HTML) has an
    // opaque one at a URL of the origin, and is no page of the application's.
    const char* uri = webkit_frame_get_uri(frame);
    if (uri == nullptr ||
        !protocol::is_production_document(uri, own_origin(frame, world), g_bridge->origin)) {
        return;
    }
    const auto window = g_bridge->windows.find(id);
    if (window == g_bridge->windows.end()) {
        webkit_web_page_send_message_to_view(
            page, webkit_user_message_new(protocol::kUnknownPageMessage, nullptr), nullptr, nullptr,
            nullptr);
        return;
    }
    install(page, frame, world, window->second, state);
}

gboolean on_page_message_cb(WebKitWebPage* page, WebKitUserMessage* message, gpointer) noexcept {
    if (g_strcmp0(webkit_user_message_get_name(message), protocol::kChannelMessage) != 0) {
        return FALSE;
    }
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters == nullptr ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kChannelType))) {
        return TRUE;
    }
    guint64 document = 0;
    guint32 channel = 0;
    const char* notice = nullptr;
    g_variant_get(parameters, "(tu&s)", &document, &channel, &notice);
    const auto state = g_bridge->pages.find(webkit_web_page_get_id(page));
    if (state == g_bridge->pages.end() || state->second.document != document ||
        state->second.deliver == nullptr) {
        return TRUE;
    }
    JSCValue* deliver = state->second.deliver;
    JSCContext* context = jsc_value_get_context(deliver);
    JSCValue* value = jsc_value_new_from_json(context, notice);
    if (value != nullptr && jsc_context_get_exception(context) == nullptr) {
        JSCValue* result = jsc_value_function_call(deliver, G_TYPE_UINT, channel, JSC_TYPE_VALUE,
                                                   value, G_TYPE_NONE);
        g_clear_object(&result);
    }
    g_clear_object(&value);
    clear_exception(context);
    return TRUE;
}

void on_page_gone(gpointer id, GObject*) noexcept {
    const auto state = g_bridge->pages.find(*static_cast<std::uint64_t*>(id));
    if (state != g_bridge->pages.end()) {
        state->second.forget_deliver();
        g_bridge->pages.erase(state);
    }
    delete static_cast<std::uint64_t*>(id);
}

void on_page_created_cb(WebKitWebExtension*, WebKitWebPage* page, gpointer) noexcept {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message_cb), nullptr);
    g_object_weak_ref(G_OBJECT(page), on_page_gone,
                      new std::uint64_t(webkit_web_page_get_id(page)));
}

void add_window(GVariant* entry) {
    guint64 page = 0;
    const char* label = nullptr;
    const char* script = nullptr;
    g_variant_get(entry, "(t&s&s)", &page, &label, &script);
    g_bridge->windows[page] = Window{label, script};
}

gboolean on_extension_message_cb(WebKitWebExtension*, WebKitUserMessage* message,
                                 gpointer) noexcept {
    if (g_strcmp0(webkit_user_message_get_name(message), protocol::kWindowMessage) != 0) {
        return FALSE;
    }
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters != nullptr &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kWindowType))) {
        add_window(parameters);
    }
    return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) noexcept {
    auto* variant = const_cast<GVariant*>(data);
    // Without the shell's data (another program's context) the extension does nothing.
    if (variant == nullptr ||
        !g_variant_is_of_type(variant, G_VARIANT_TYPE(protocol::kInitializationType))) {
        return;
    }
    g_bridge = new Extension;
    g_bridge->extension = extension;
    g_last_document = (static_cast<std::uint64_t>(g_random_int()) << 32) | g_random_int();
    const char* key = nullptr;
    const char* origin = nullptr;
    GVariantIter* windows = nullptr;
    g_variant_get(variant, "(&s&sa(tss))", &key, &origin, &windows);
    g_bridge->command_key = key;
    g_bridge->origin = origin;
    while (GVariant* entry = g_variant_iter_next_value(windows)) {
        add_window(entry);
        g_variant_unref(entry);
    }
    g_variant_iter_free(windows);

    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created_cb), nullptr);
    g_signal_connect(extension, "user-message-received", G_CALLBACK(on_extension_message_cb),
                     nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared_cb), nullptr);
}
