#include "platform/gtk/web_engine.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>

#include "platform/gtk/bridge.h"

#ifndef PELLANY_DEVTOOLS
#define PELLANY_DEVTOOLS 0
#endif

namespace pellany::platform::gtk {
namespace {

// Developer tools give whoever sits at the keyboard a console in the application's
// pages, where the page-command key and everything the access rules admit are within
// reach; only a build that asks for them has them.
constexpr bool kDeveloperTools = PELLANY_DEVTOOLS != 0;

// The settings every view shares. What is not set here is the engine's default, on
// purpose: JavaScript on, pages open no windows without a user gesture, no clipboard
// access from script, media and WebGL as the engine ships them.
WebKitSettings* release_settings() {
    return webkit_settings_new_with_settings(
        "enable-developer-extras", kDeveloperTools,
        // What a page logs can carry the user's data; standard output of a desktop
        // application ends up in the session's journal.
        "enable-write-console-messages-to-stdout", FALSE,
        // The application shows no files; should a file URL ever be shown, it must not
        // read other files, nor anything of other origins.
        "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
        // Plugins need nothing: this engine has none since WebKitGTK 2.32, and its
        // "enable-plugins" setting is a deprecated no-op.
        nullptr);
}

// Made with owner-only access, like the application's other per-user folders. Both
// folders are needed: the sandbox lends parts of them to every web process, and a web
// process whose folders are missing does not start at all.
Result<void> make_folder(const std::string& folder) {
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
        return fail("could not create " + folder + ": " + std::strerror(errno));
    }
    return {};
}

}  // namespace

WebsiteDataFolders website_data_folders(std::string_view identifier) {
    std::string name(identifier);
    return {std::string(g_get_user_data_dir()) + "/" + name,
            std::string(g_get_user_cache_dir()) + "/" + name};
}

Result<std::unique_ptr<WebEngine>> WebEngine::start(std::string_view identifier,
                                                    SandboxProbe& sandbox, PageBridgeSetup bridge) {
    if (auto usable = sandbox.answer(); !usable) {
        return std::unexpected(usable.error());
    }
    WebsiteDataFolders folders = website_data_folders(identifier);
    for (const std::string& folder : {folders.data, folders.cache}) {
        if (auto made = make_folder(folder); !made) {
            return std::unexpected(made.error());
        }
    }
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", folders.data.c_str(),
                                        "base-cache-directory", folders.cache.c_str(), nullptr);
    // Without persistent storage the engine keeps cookies in memory, and the web
    // application's sign-in, which lives in its cookies, would end with every run.
    // Session cookies are still dropped at the end of a run.
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data),
        (folders.data + "/cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // Before the first web process, as WebKit requires. The pages need nothing of the
    // file system beyond what the sandbox gives every web process (they come from the
    // network or are compiled in), so no path is added to it; the web processes read
    // the extension from its folder, which WebKit lends them itself.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    auto host =
        std::make_unique<PageBridgeHost>(context, std::move(bridge.extension_folder),
                                         std::move(bridge.command_key), std::move(bridge.origin));
    return std::unique_ptr<WebEngine>(new WebEngine(context, release_settings(), std::move(host)));
}

WebEngine::WebEngine(WebKitWebContext* context, WebKitSettings* settings,
                     std::unique_ptr<PageBridgeHost> bridge)
    : m_context(context), m_settings(settings), m_bridge(std::move(bridge)) {}

WebEngine::~WebEngine() {
    m_bridge.reset();
    g_object_unref(m_settings);
    g_object_unref(m_context);
}

WebKitWebView* WebEngine::new_view() const {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "settings",
                                        m_settings, nullptr));
}

void WebEngine::add_window(WebKitWebView* view, const std::string& label,
                           const std::string& script) const {
    m_bridge->add_window(view, label, script);
}

void WebEngine::page_unknown(WebKitWebView* view) const {
    m_bridge->page_unknown(view);
}

}  // namespace pellany::platform::gtk
