#include "platform/gtk/bridge.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "config/context.h"
#include "platform/bridge.h"
#include "platform/gtk/app.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/web_engine.h"
#include "platform/gtk/web_extension/protocol.h"
#include "platform/gtk/window.h"

namespace pellany::platform::gtk {
namespace {

namespace protocol = web_extension;

GVariant* window_entry(std::uint64_t page, const std::string& label, const std::string& script) {
    return g_variant_new(protocol::kWindowType, static_cast<guint64>(page), label.c_str(),
                         script.c_str());
}

// The page's message, held until its reply is sent. Released on the main thread, where
// WebKit wants it: a message released unanswered answers the page itself.
class HeldMessage {
  public:
    explicit HeldMessage(WebKitUserMessage* message)
        : m_message(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
    ~HeldMessage() {
        WebKitUserMessage* message = m_message;
        run_or_post([message] { g_object_unref(message); });
    }
    HeldMessage(const HeldMessage&) = delete;
    HeldMessage& operator=(const HeldMessage&) = delete;

    void reply(const Result<std::string>& answer) const {
        const bool ok = answer.has_value();
        const std::string& text = ok ? *answer : answer.error().message;
        // A GVariant string must be UTF-8; an error text that quotes something else
        // reaches the page with U+FFFD in its place.
        char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        webkit_user_message_send_reply(
            m_message,
            webkit_user_message_new(protocol::kReplyMessage,
                                    g_variant_new(protocol::kReplyType, ok ? TRUE : FALSE, valid)));
        g_free(valid);
    }

  private:
    WebKitUserMessage* m_message;
};

// The request the extension sent, or nothing when the message is not one: such a message
// did not come from the extension and is dropped like a request without the key. The
// arguments stay as they came, to be read once the request is admitted.
std::optional<PageRequest> read_request(WebKitUserMessage* message, std::uint64_t& document) {
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters == nullptr ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kRequestType))) {
        return std::nullopt;
    }
    guint64 sent_document = 0;
    const char* key = nullptr;
    const char* name = nullptr;
    GVariant* arguments = nullptr;
    g_variant_get(parameters, "(t&s&sv)", &sent_document, &key, &name, &arguments);
    std::optional<PageRequest> request;
    if (g_variant_is_of_type(arguments, G_VARIANT_TYPE_STRING)) {
        request.emplace();
        request->payload = std::string(g_variant_get_string(arguments, nullptr));
    } else if (g_variant_is_of_type(arguments, G_VARIANT_TYPE_BYTESTRING)) {
        gsize size = 0;
        const auto* bytes =
            static_cast<const std::byte*>(g_variant_get_fixed_array(arguments, &size, 1));
        request.emplace();
        request->payload = Bytes(bytes, bytes + size);
    }
    g_variant_unref(arguments);
    if (request) {
        request->key = key;
        request->name = name;
        document = sent_document;
    }
    return request;
}

}  // namespace

PageBridgeHost::PageBridgeHost(WebKitWebContext* context, std::string folder,
                               std::string command_key, std::string origin)
    : m_context(context), m_command_key(std::move(command_key)), m_origin(std::move(origin)) {
    webkit_web_context_set_web_extensions_directory(m_context, folder.c_str());
    m_handler = g_signal_connect(m_context, "initialize-web-extensions",
                                 G_CALLBACK(on_initialize_cb), this);
}

PageBridgeHost::~PageBridgeHost() {
    for (const Window& window : m_windows) {
        g_signal_handler_disconnect(window.view, window.handler);
        g_object_weak_unref(G_OBJECT(window.view), on_view_gone, this);
    }
    g_signal_handler_disconnect(m_context, m_handler);
}

void PageBridgeHost::on_initialize_cb(WebKitWebContext* context, gpointer self) {
    guarded("the web-process start", [context, self] {
        const auto& host = *static_cast<PageBridgeHost*>(self);
        GVariantBuilder windows;
        g_variant_builder_init(&windows, G_VARIANT_TYPE("a(tss)"));
        for (const Window& window : host.m_windows) {
            g_variant_builder_add_value(&windows,
                                        window_entry(window.page, window.label, window.script));
        }
        webkit_web_context_set_web_extensions_initialization_user_data(
            context, g_variant_new(protocol::kInitializationType, host.m_command_key.c_str(),
                                   host.m_origin.c_str(), &windows));
    });
}

void PageBridgeHost::add_window(WebKitWebView* view, const std::string& label,
                                const std::string& script) {
    const gulong handler =
        g_signal_connect(view, "notify::page-id", G_CALLBACK(on_page_id_cb), this);
    g_object_weak_ref(G_OBJECT(view), on_view_gone, this);
    m_windows.push_back(Window{view, handler, 0, label, script});
    name_page(m_windows.back());
}

void PageBridgeHost::name_page(Window& window) {
    const std::uint64_t page = webkit_web_view_get_page_id(window.view);
    window.page = page;
    if (std::ranges::find(m_named, page) != m_named.end()) {
        return;
    }
    m_named.push_back(page);
    // Processes that start later get it with their initialization data; those running
    // now get it before anything the view asks of them, on the same connection.
    webkit_web_context_send_message_to_all_extensions(
        m_context, webkit_user_message_new(protocol::kWindowMessage,
                                           window_entry(page, window.label, window.script)));
}

void PageBridgeHost::on_page_id_cb(GObject* view, GParamSpec*, gpointer self) {
    guarded("the page bridge", [view, self] {
        auto& host = *static_cast<PageBridgeHost*>(self);
        for (Window& window : host.m_windows) {
            if (G_OBJECT(window.view) == view) {
                host.name_page(window);
            }
        }
    });
}

void PageBridgeHost::on_view_gone(gpointer self, GObject* view) {
    guarded("the page bridge", [self, view] {
        std::erase_if(static_cast<PageBridgeHost*>(self)->m_windows,
                      [view](const Window& window) { return G_OBJECT(window.view) == view; });
    });
}

void PageBridgeHost::page_unknown(WebKitWebView* view) {
    const auto window = std::ranges::find(m_windows, view, &Window::view);
    if (window == m_windows.end()) {
        return;
    }
    name_page(*window);
    // A page that is still unknown after being shown again would be shown again for
    // ever; once per page is enough for the message above to have arrived.
    if (std::ranges::find(m_reloaded, window->page) != m_reloaded.end()) {
        return;
    }
    m_reloaded.push_back(window->page);
    webkit_web_view_reload(view);
}

std::string bridge_origin() {
    std::string_view origin = config::kProductionOrigin;
    while (origin.ends_with('/')) {
        origin.remove_suffix(1);
    }
    return std::string(origin);
}

std::shared_ptr<PageConnection> connect_page(std::weak_ptr<GtkWindowImpl> window,
                                             std::uint64_t document) {
    return PageConnection::create(
        [](std::function<void()> task) { post_to_main(std::move(task)); },
        [window = std::move(window), document](std::uint32_t channel, const std::string& notice) {
            auto live = window.lock();
            if (!live || live->web_view() == nullptr) {
                return;
            }
            webkit_web_view_send_message_to_page(
                live->web_view(),
                webkit_user_message_new(
                    protocol::kChannelMessage,
                    g_variant_new(protocol::kChannelType, static_cast<guint64>(document), channel,
                                  notice.c_str())),
                nullptr, nullptr, nullptr);
        });
}

gboolean handle_bridge_message(GtkApp& app, GtkWindowImpl& window, WebKitUserMessage* message) {
    const char* name = webkit_user_message_get_name(message);
    if (g_strcmp0(name, protocol::kUnknownPageMessage) == 0) {
        app.web_engine().page_unknown(window.web_view());
        return TRUE;
    }
    if (g_strcmp0(name, protocol::kRequestMessage) != 0) {
        return FALSE;
    }
    std::uint64_t document = 0;
    auto request = read_request(message, document);
    if (!request) {
        return TRUE;
    }
    // What the application process itself knows of the view the message arrived on: its
    // window's label and the URL it shows. The extension sends only from the top frame.
    const char* uri = webkit_web_view_get_uri(window.web_view());
    if (uri != nullptr) {
        if (auto page = url::parse(uri)) {
            request->page_url = std::move(*page);
        }
    }
    request->window_label = window.label();
    request->page = window.page_connection(document);

    auto held = std::make_shared<HeldMessage>(message);
    Reply answer = [held](Result<std::string> outcome) {
        run_or_post([held, outcome = std::move(outcome)] { held->reply(outcome); });
    };
    static_cast<void>(handle_page_request(app, app.command_key(), app.context().access,
                                          app.command_handler(), std::move(*request),
                                          std::move(answer)));
    return TRUE;
}

}  // namespace pellany::platform::gtk
