// The smallest WebKitGTK program that shows a page: one window, one web view, the URL
// from the command line. The benchmarks measure the application against it, so it
// deliberately does nothing the application would not also have to do.
//
//   pellany-bare-webview [--echo] [--sandbox] URL [HIDDEN_URL]
//
// HIDDEN_URL adds a second window, never shown, with a web view of its own on that page,
// as the application keeps its quick-ask window. --echo registers the script message
// handler "echo", which replies to each message with the message itself: the bare
// engine's round trip that the command benchmark compares the bridge with. --sandbox runs
// the web processes in WebKit's sandbox, as the application always does; the sandbox
// costs every process start and every message a little, so the fair comparison has it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

gboolean on_delete_cb(GtkWidget*, GdkEvent*, gpointer) {
    gtk_main_quit();
    return FALSE;
}

gboolean on_echo_cb(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) {
    webkit_script_message_reply_return_value(reply, message);
    return TRUE;
}

GtkWidget* window_with_view(const char* url, bool echo) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
    GtkWidget* view = webkit_web_view_new();
    if (echo) {
        WebKitUserContentManager* content =
            webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
        g_signal_connect(content, "script-message-with-reply-received::echo",
                         G_CALLBACK(on_echo_cb), nullptr);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo",
                                                                               nullptr);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_cb), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    return window;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    bool echo = false;
    bool sandbox = false;
    bool unknown = false;
    int first = 1;
    for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
        if (std::strcmp(argv[first], "--echo") == 0) {
            echo = true;
        } else if (std::strcmp(argv[first], "--sandbox") == 0) {
            sandbox = true;
        } else {
            unknown = true;
        }
    }
    if (unknown || (argc - first != 1 && argc - first != 2)) {
        std::fprintf(stderr, "usage: %s [--echo] [--sandbox] URL [HIDDEN_URL]\n", argv[0]);
        return 2;
    }
    if (sandbox) {
        // Before the first web process starts, as the engine requires.
        webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    }
    GtkWidget* window = window_with_view(argv[first], echo);
    if (argc - first == 2) {
        // The view is shown inside a window that is not, as the application keeps its
        // quick-ask window; the page loads all the same.
        GtkWidget* hidden = window_with_view(argv[first + 1], false);
        gtk_widget_show(gtk_bin_get_child(GTK_BIN(hidden)));
    }
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
