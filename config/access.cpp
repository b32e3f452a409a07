#include "config/access.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "config/context.h"

namespace pellany::config {
namespace {

// The six commands in byte order of their names, with the windows their capability names:
// "call-audio" gives `capture_call_audio` to "main"; "site" gives the rest to "main" and
// "quick".
struct CommandRule {
    std::string_view command;
    std::vector<std::string> windows;
};

std::array<CommandRule, 6> command_rules() {
    const std::vector<std::string> site = {"main", "quick"};
    const std::vector<std::string> call_audio = {"main"};
    return {{
        {"begin_browser_sign_in", site},
        {"capture_call_audio", call_audio},
        {"notify", site},
        {"set_badge", site},
        {"take_handoff", site},
        {"toggle_quick_ask", site},
    }};
}

std::string hyphenated(std::string_view command) {
    std::string text(command);
    std::ranges::replace(text, '_', '-');
    return text;
}

bool fits(const GrantPages& pages, const RequestingPage& page) {
    if (const auto* remote = std::get_if<RemotePage>(&page)) {
        const auto* pattern = std::get_if<RemotePattern>(&pages);
        return pattern != nullptr && pattern->matches(remote->url);
    }
    return std::holds_alternative<LocalOrigin>(pages);
}

// `label` is NUL-terminated and holds no other NUL.
bool any_matches(const std::vector<std::string>& patterns, const std::string& label) {
    return std::ranges::any_of(patterns, [&](const std::string& pattern) {
        return fnmatch(pattern.c_str(), label.c_str(), 0) == 0;
    });
}

}  // namespace

RemotePattern::RemotePattern(std::shared_ptr<const url::UrlPattern> pattern, std::string source)
    : m_pattern(std::move(pattern)), m_source(std::move(source)) {}

bool RemotePattern::matches(const url::Url& page) const {
    return m_pattern->test(page);
}

PermissionManifest app_permission_manifest() {
    PermissionManifest manifest;
    for (const auto& rule : command_rules()) {
        const std::string name = hyphenated(rule.command);
        Permission allow{.identifier = "allow-" + name,
                         .description = std::nullopt,
                         .commands_allowed = {std::string(rule.command)},
                         .commands_denied = {},
                         .scope_allowed = std::nullopt,
                         .scope_denied = std::nullopt};
        Permission deny{.identifier = "deny-" + name,
                        .description = std::nullopt,
                        .commands_allowed = {},
                        .commands_denied = {std::string(rule.command)},
                        .scope_allowed = std::nullopt,
                        .scope_denied = std::nullopt};
        manifest.permissions.emplace(allow.identifier, std::move(allow));
        manifest.permissions.emplace(deny.identifier, std::move(deny));
    }
    return manifest;
}

std::expected<RemotePattern, url::PatternError> compile_remote_pattern() {
    std::string source = std::string(kProductionOrigin) + "/*";
    // The constructor string names a protocol, a hostname and a pathname; with a hostname
    // and no port, the port is already the empty text, so only the default port matches.
    auto init = url::parse_constructor_string(source);
    if (!init) {
        return std::unexpected(init.error());
    }
    // Components left open admit anything. A pathname of "/" alone would otherwise admit
    // only the root page.
    const auto open_when_empty = [](std::optional<std::string>& component) {
        if (!component || component->empty()) {
            component = "*";
        }
    };
    open_when_empty(init->search);
    open_when_empty(init->hash);
    if (!init->pathname || init->pathname->empty() || *init->pathname == "/") {
        init->pathname = "*";
    }
    auto pattern = url::UrlPattern::create(*init);
    if (!pattern) {
        return std::unexpected(pattern.error());
    }
    return RemotePattern(std::make_shared<const url::UrlPattern>(std::move(*pattern)),
                         std::move(source));
}

std::expected<ResolvedAccess, url::PatternError> resolve_access() {
    ResolvedAccess access;
    for (auto& rule : command_rules()) {
        auto remote = compile_remote_pattern();
        if (!remote) {
            return std::unexpected(remote.error());
        }
        std::vector<CommandGrant> grants;
        grants.push_back(CommandGrant{.pages = LocalOrigin{},
                                      .windows = rule.windows,
                                      .webviews = {},
                                      .scope = std::nullopt});
        grants.push_back(CommandGrant{.pages = std::move(*remote),
                                      .windows = std::move(rule.windows),
                                      .webviews = {},
                                      .scope = std::nullopt});
        access.allowed_commands.emplace(rule.command, std::move(grants));
    }
    return access;
}

std::string not_allowed_by_acl(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::expected<AdmittingGrants, AccessDenied> check_access(const ResolvedAccess& access,
                                                          const AccessRequest& request) noexcept {
    const auto refused = [&] {
        return std::unexpected(AccessDenied{not_allowed_by_acl(request.command)});
    };
    if (const auto denied = access.denied_commands.find(request.command);
        denied != access.denied_commands.end() &&
        std::ranges::any_of(denied->second,
                            [&](const CommandGrant& g) { return fits(g.pages, request.page); })) {
        return refused();
    }
    const auto allowed = access.allowed_commands.find(request.command);
    if (allowed == access.allowed_commands.end()) {
        return refused();
    }
    // fnmatch reads C strings: a label with a NUL inside would match as its prefix, so
    // such a label stands for no window at all.
    const std::string window(request.window);
    const std::string webview(request.webview);
    const bool window_usable = window.find('\0') == std::string::npos;
    const bool webview_usable = webview.find('\0') == std::string::npos;
    AdmittingGrants admitting;
    for (const CommandGrant& grant : allowed->second) {
        // Labels first: they are cheap, and a window without rights needs no URL match.
        const bool labelled = (webview_usable && any_matches(grant.webviews, webview)) ||
                              (window_usable && any_matches(grant.windows, window));
        if (labelled && fits(grant.pages, request.page)) {
            admitting.push_back(&grant);
        }
    }
    if (admitting.empty()) {
        return refused();
    }
    return admitting;
}

namespace {

// A request as the kept decisions know it: what `check_access` reads of it. The URL of a
// remote page stands for the page: the check reads nothing else of it.
struct RequestView {
    std::string_view command;
    std::string_view window;
    std::string_view webview;
    bool local;
    std::string_view page;

    [[nodiscard]] std::size_t bytes() const {
        return command.size() + window.size() + webview.size() + page.size();
    }
    friend bool operator==(const RequestView&, const RequestView&) = default;
};

RequestView view_of(const AccessRequest& request) {
    const auto* remote = std::get_if<RemotePage>(&request.page);
    return RequestView{
        request.command, request.window, request.webview, remote == nullptr,
        remote != nullptr ? std::string_view(remote->url.href()) : std::string_view()};
}

struct KeptRequest {
    explicit KeptRequest(const RequestView& view)
        : command(view.command),
          window(view.window),
          webview(view.webview),
          local(view.local),
          page(view.page) {}

    // Lookups pass a view, so that a decision already kept is found without copying the
    // request's texts.
    operator RequestView() const { return {command, window, webview, local, page}; }

    std::string command;
    std::string window;
    std::string webview;
    bool local;
    std::string page;
};

struct RequestHash {
    using is_transparent = void;

    std::size_t operator()(const RequestView& view) const {
        std::size_t hash = view.local ? 1 : 0;
        for (const std::string_view text : {view.command, view.window, view.webview, view.page}) {
            hash = hash * 1000003 ^ std::hash<std::string_view>{}(text);
        }
        return hash;
    }
};

struct RequestEqual {
    using is_transparent = void;

    bool operator()(const RequestView& a, const RequestView& b) const { return a == b; }
};

using Decision = std::expected<void, AccessDenied>;

}  // namespace

// Two generations of decisions: new ones go into the current one; when it is full it
// becomes the previous one and the one before is dropped. A decision found in the previous
// generation moves back into the current one, so what is asked for keeps being kept.
struct AccessCheck::Decisions {
    using Generation = std::unordered_map<KeptRequest, Decision, RequestHash, RequestEqual>;
    static constexpr std::size_t kGeneration = kDecisionsKept / 2;

    const Decision* find(const RequestView& request) {
        if (const auto kept = current.find(request); kept != current.end()) {
            return &kept->second;
        }
        const auto older = previous.find(request);
        if (older == previous.end()) {
            return nullptr;
        }
        auto node = previous.extract(older);
        make_room();
        return &current.insert(std::move(node)).position->second;
    }

    void keep(const RequestView& request, const Decision& decision) {
        make_room();
        current.try_emplace(KeptRequest(request), decision);
    }

    void make_room() {
        if (current.size() >= kGeneration) {
            previous = std::exchange(current, {});
        }
    }

    std::mutex mutex;
    Generation current;
    Generation previous;
};

AccessCheck::AccessCheck(ResolvedAccess rules)
    : m_rules(std::move(rules)), m_decisions(std::make_unique<Decisions>()) {}

AccessCheck::AccessCheck(const AccessCheck& other) : AccessCheck(other.m_rules) {}

AccessCheck& AccessCheck::operator=(const AccessCheck& other) {
    if (this != &other) {
        m_rules = other.m_rules;
        m_decisions = std::make_unique<Decisions>();
    }
    return *this;
}

AccessCheck::~AccessCheck() = default;

std::expected<void, AccessDenied> AccessCheck::check(const AccessRequest& request) const noexcept {
    const RequestView view = view_of(request);
    const bool kept = view.bytes() <= kLongestKeptRequest;
    if (kept) {
        std::lock_guard lock(m_decisions->mutex);
        if (const Decision* decision = m_decisions->find(view)) {
            return *decision;
        }
    }
    // Decided outside the lock: two threads asking the same at once both decide, alike.
    auto admitted = check_access(m_rules, request);
    Decision decision =
        admitted ? Decision() : Decision(std::unexpect, std::move(admitted.error()));
    if (kept) {
        std::lock_guard lock(m_decisions->mutex);
        m_decisions->keep(view, decision);
    }
    return decision;
}

std::size_t AccessCheck::decisions_kept() const {
    std::lock_guard lock(m_decisions->mutex);
    return m_decisions->current.size() + m_decisions->previous.size();
}

}  // namespace pellany::config
