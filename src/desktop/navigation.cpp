// What the two application windows may show: the navigation rule, the page-load guard
// that sends foreign pages to the browser, and the popup windows of sign-in pages.
#include <string>
#include <utility>

#include "desktop/desktop.h"
#include "platform/diagnostics.h"

namespace pellany::desktop {

std::atomic<std::uint64_t> POPUP_COUNTER{0};

namespace {

using platform::App;

// The origin and every subdomain of its host, at any depth, with the same scheme and
// the same port once the scheme's default fills in a missing one.
bool is_same_site(const url::Url& origin, const url::Url& url) {
    auto host = url.host();
    auto origin_host = origin.host();
    if (!host || !origin_host) {
        return false;
    }
    if (url.scheme() != origin.scheme() || url.port_or_default() != origin.port_or_default()) {
        return false;
    }
    return *host == *origin_host ||
           (host->size() > origin_host->size() && host->ends_with(*origin_host) &&
            (*host)[host->size() - origin_host->size() - 1] == '.');
}

bool is_idp_sign_in(const url::Url& url) {
    auto host = url.host();
    if (url.scheme() != "https" || !host) {
        return false;
    }
    for (std::string_view known : IDP_SIGN_IN_HOSTS) {
        if (*host == known) {
            return true;
        }
    }
    return has_idp_suffix(*host);
}

platform::NewWindowResponse open_popup(App& app, platform::NewWindowRequest& request,
                                       std::shared_ptr<platform::WebviewOpener> opener) {
    const std::uint64_t number = POPUP_COUNTER.fetch_add(1);
    auto first_page = url::parse("about:blank");
    if (!first_page) {
        platform::fatal("about:blank parses");
    }
    platform::WindowSpec spec(std::string(kPopupLabelPrefix) + std::to_string(number),
                              std::move(*first_page));
    spec.position = request.position;
    if (request.size) {
        spec.inner_size = *request.size;
    }
    // The shell builds the view on the opener's engine state and keeps what it needs
    // of it; this handler hands its reference over with the window's settings.
    spec.opener = std::move(opener);
    spec.title = "Pellany";
    spec.on_title_changed = on_popup_title;
    auto window = app.build_window(std::move(spec));
    if (!window) {
        platform::diagnostic("could not open the sign-in window: " + window.error().message);
        return platform::DenyNewWindow{};
    }
    return std::move(*window);
}

}  // namespace

bool is_web_url(const url::Url& url) {
    return url.scheme() == "http" || url.scheme() == "https";
}

bool has_idp_suffix(std::string_view host) {
    for (std::string_view suffix : IDP_DOMAIN_SUFFIXES) {
        if (host.ends_with(suffix)) {
            return true;
        }
    }
    return false;
}

platform::NavigationDecision allow_navigation(App& app, const url::Url& url) {
    const std::string& scheme = url.scheme();
    if (scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" ||
        scheme == "blob") {
        return platform::NavigationDecision::Allow;
    }
    if (scheme == "mailto") {
        open_in_browser(app, url.href());
    } else if (scheme == kLinkScheme) {
        handle_link(app, url);
    }
    return platform::NavigationDecision::Cancel;
}

void guard_page_load(App& app, const url::Url& origin, platform::Webview& webview,
                     const std::optional<url::Url>& url, platform::PageLoadEvent event) {
    if (event == platform::PageLoadEvent::Finished) {
        return;
    }
    if (url) {
        if (url->scheme() == "about" || is_same_site(origin, *url) || is_idp_sign_in(*url)) {
            return;
        }
        open_in_browser(app, url->href());
    }
    // Not a script in the page: a page that rewrites its own history as it loads would
    // only step back within itself.
    static_cast<void>(webview.step_back_to(origin));
}

platform::NewWindowResponse handle_new_window(App& app, platform::NewWindowRequest& request) {
    // Whatever the answer, the request's hold on the opener ends here.
    std::shared_ptr<platform::WebviewOpener> opener = std::exchange(request.opener, nullptr);
    const bool web = is_web_url(request.url);
    if (web && !request.size) {
        open_in_browser(app, request.url.href());
        return platform::DenyNewWindow{};
    }
    if (request.size && (web || request.url.scheme() == "about")) {
        return open_popup(app, request, std::move(opener));
    }
    return platform::DenyNewWindow{};
}

void on_popup_title(platform::Window& popup, std::string_view title) {
    static_cast<void>(popup.set_title(title));
}

}  // namespace pellany::desktop
