// Links of the pellany scheme: reading one into what it asks for, doing it, and the
// roads links arrive by (the link-scheme facility's notification and a second launch;
// setup reads the start-up links and navigations come through `allow_navigation`).
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/text.h"
#include "desktop/desktop.h"
#include "platform/diagnostics.h"

namespace pellany::desktop {
namespace {

using platform::App;

// A join onto the compiled-in origin fails only in a broken build; the link is then
// ignored like any other it cannot serve.
LinkAction web_action(const url::Url& origin, std::string_view path,
                      std::optional<std::pair<std::string, std::string>> pair, bool quick) {
    auto target = url::join(origin, path);
    if (!target) {
        return Ignore{};
    }
    if (pair) {
        target->append_query_pairs({std::move(*pair)});
    }
    if (quick) {
        return ShowQuick{std::move(*target)};
    }
    return ShowMain{std::move(*target)};
}

LinkAction read_ask(const url::Url& origin, const url::Url& link) {
    std::optional<std::pair<std::string, std::string>> draft;
    if (auto q = link.query_value("q")) {
        std::string taken = base::take_chars(*q, kMaxDraftChars);
        // A draft of nothing but white space is no draft; one with text keeps its spaces.
        if (!base::trim_white_space(taken).empty()) {
            draft.emplace("draft", std::move(taken));
        }
    }
    return web_action(origin, "/app/ask", std::move(draft), true);
}

LinkAction read_auth(const url::Url& link) {
    auto code = link.query_value("code");
    auto state = link.query_value("state");
    if (!code || !state || !passes_auth_link_rules(*code, *state)) {
        return Ignore{};
    }
    return Auth{std::move(*code), std::move(*state)};
}

}  // namespace

bool is_valid_id(std::string_view text) {
    // Ids are written in the alphabet of the sign-in tokens: letters, digits, '-', '_'.
    return is_token(text, 1, kMaxIdBytes);
}

LinkAction read_link(const url::Url& origin, const url::Url& link) {
    if (link.scheme() != kLinkScheme) {
        return Ignore{};
    }
    const std::vector<std::string> segments = link.path_segments();
    const std::optional<std::string> host = link.host();
    if (!host) {
        return Ignore{};
    }
    // Hosts of this scheme are opaque: they keep the case they were written in, and
    // "ASK" is not "ask".
    if (*host == "ask" && segments.empty()) {
        return read_ask(origin, link);
    }
    if (*host == "auth" && segments.empty()) {
        return read_auth(link);
    }
    if (segments.size() == 1 && is_valid_id(segments[0])) {
        if (*host == "thread") {
            return web_action(origin, "/app/ask",
                              std::pair<std::string, std::string>{"thread", segments[0]}, false);
        }
        if (*host == "doc") {
            return web_action(origin, "/app/doc/" + segments[0], std::nullopt, false);
        }
    }
    return Ignore{};
}

void handle_link(App& app, const url::Url& link) {
    LinkAction action = read_link(production_origin(), link);
    if (auto* quick = std::get_if<ShowQuick>(&action)) {
        auto window = open_quick_window(app);
        if (!window) {
            return;
        }
        // Navigated even when it already shows a page, and not centred: the toggle
        // centres, a link brings the window back where the user left it.
        static_cast<void>(window->navigate(quick->url));
        reveal_window(*window);
    } else if (auto* main = std::get_if<ShowMain>(&action)) {
        if (auto window = app.get_window(kQuickLabel)) {
            static_cast<void>(window->hide());
        }
        show_main(app, std::move(main->url));
    } else if (auto* auth = std::get_if<Auth>(&action)) {
        complete_sign_in(app, auth->code, auth->state);
    } else {
        // The link itself is not repeated: it may carry a sign-in code.
        platform::diagnostic(kIgnoredLink);
    }
}

void on_deep_link_event(App& app, std::string_view payload) {
    // Strict JSON: trailing text other than white space, or ill-formed UTF-8 in a
    // string, makes the payload unreadable.
    const nlohmann::json parsed = nlohmann::json::parse(payload, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) {
        return;
    }
    std::vector<url::Url> links;
    links.reserve(parsed.size());
    for (const nlohmann::json& element : parsed) {
        if (!element.is_string()) {
            return;
        }
        auto link = url::parse(element.get_ref<const std::string&>());
        if (!link) {
            return;
        }
        links.push_back(std::move(*link));
    }
    for (const url::Url& link : links) {
        handle_link(app, link);
    }
}

void on_second_instance(App& app, std::vector<std::string> arguments,
                        std::string /*working_directory*/) {
    for (const std::string& argument : arguments) {
        auto link = url::parse(argument);
        if (link && link->scheme() == kLinkScheme) {
            // Only the first link counts, whatever the dispatcher makes of it.
            handle_link(app, *link);
            return;
        }
    }
    show_main(app, std::nullopt);
}

}  // namespace pellany::desktop
