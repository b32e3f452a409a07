// The access rules for page commands: which command a page may call, from which page
// and in which window. The rules are resolved once, when the context is built, and the
// window shell asks `AccessCheck::check` before every page command reaches its handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "url/pattern/url_pattern.h"
#include "url/url.h"

namespace pellany::config {

// The key of the application's own manifest in the manifest map, reserved for it: the
// window shell's facilities are named by plain words, never with underscores around.
inline constexpr std::string_view kAppManifestKey = "__app__";

// One permission of a manifest: the commands it allows or denies, with optional scope.
struct Permission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
    std::optional<std::vector<nlohmann::json>> scope_allowed;
    std::optional<std::vector<nlohmann::json>> scope_denied;

    friend bool operator==(const Permission&, const Permission&) = default;
};

// A named group of permissions.
struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;

    friend bool operator==(const PermissionSet&, const PermissionSet&) = default;
};

// The permissions that exist for one manifest key. Maps are in byte order of their keys.
struct PermissionManifest {
    std::optional<PermissionSet> default_permissions;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> permission_sets;
    std::optional<nlohmann::json> global_scope_schema;

    friend bool operator==(const PermissionManifest&, const PermissionManifest&) = default;
};

// The pages a grant covers when they are the ones served from `LocalPages`.
struct LocalOrigin {
    friend bool operator==(LocalOrigin, LocalOrigin) = default;
};

// The compiled pattern of the production web origin followed by "/*". Copies share the
// compiled pattern, which never changes after compiling; two patterns are equal when
// their source texts are.
class RemotePattern {
  public:
    RemotePattern(std::shared_ptr<const url::UrlPattern> pattern, std::string source);

    [[nodiscard]] const std::string& source() const { return m_source; }
    [[nodiscard]] const url::UrlPattern& pattern() const { return *m_pattern; }
    [[nodiscard]] bool matches(const url::Url& page) const;

    friend bool operator==(const RemotePattern& a, const RemotePattern& b) {
        return a.m_source == b.m_source;
    }

  private:
    std::shared_ptr<const url::UrlPattern> m_pattern;
    std::string m_source;
};

using GrantPages = std::variant<LocalOrigin, RemotePattern>;
using ScopeId = std::uint64_t;

struct ScopeData {
    std::vector<nlohmann::json> allowed;
    std::vector<nlohmann::json> denied;

    friend bool operator==(const ScopeData&, const ScopeData&) = default;
};

// One way a command may be admitted: for these pages, in windows or webviews whose labels
// match one of these shell-style glob patterns.
struct CommandGrant {
    GrantPages pages;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::optional<ScopeId> scope;

    friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

// Command name to its grants, in byte order of the names.
using CommandGrants = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// The rules the check consults: what the capabilities made of the permission manifests.
struct ResolvedAccess {
    CommandGrants allowed_commands;
    CommandGrants denied_commands;
    std::map<ScopeId, ScopeData> command_scopes;
    std::map<std::string, ScopeData> global_scopes;

    friend bool operator==(const ResolvedAccess&, const ResolvedAccess&) = default;
};

// The page that asks: one of the local pages, or a remote page with its URL. The URL is
// borrowed for the duration of the check.
struct LocalPage {};
struct RemotePage {
    const url::Url& url;
};
using RequestingPage = std::variant<LocalPage, RemotePage>;

struct AccessRequest {
    std::string_view command;
    std::string_view window;
    std::string_view webview;
    RequestingPage page;
};

// A refusal; `message` is the text the page receives.
struct AccessDenied {
    std::string message;
};

// The grants that admitted a request, pointing into the `ResolvedAccess` checked.
using AdmittingGrants = std::vector<const CommandGrant*>;

// The application's own permission manifest: an "allow-" and a "deny-" permission for
// each of its six commands.
[[nodiscard]] PermissionManifest app_permission_manifest();

// Compiles the production web origin followed by "/*". Each call compiles anew.
[[nodiscard]] std::expected<RemotePattern, url::PatternError> compile_remote_pattern();

// The rules that admit the six commands, local grant before remote grant for each.
[[nodiscard]] std::expected<ResolvedAccess, url::PatternError> resolve_access();

// "Command <name> not allowed by ACL": the one refusal a page gets from the rules.
[[nodiscard]] std::string not_allowed_by_acl(std::string_view command);

// Decides one page request: a denied grant that fits the page refuses it; otherwise the
// allowed grants whose pages fit and whose window or webview label patterns match admit
// it, and with none the request is refused with "Command <name> not allowed by ACL".
// Window and webview labels match whole and case-sensitively (fnmatch(3), no flags); a
// label holding a NUL byte matches nothing. The check only reads the rules; it is
// noexcept, so running out of memory for the refusal text ends the process.
[[nodiscard]] std::expected<AdmittingGrants, AccessDenied> check_access(
    const ResolvedAccess& access, const AccessRequest& request) noexcept;

// The rules as the window shell checks them: never changed once made, so the decision
// `check_access` gives for a request (its command, labels and page) is made once and then
// kept. A page can ask with ever new URLs, so what is kept is bounded: at most
// `kDecisionsKept` decisions (when they are all taken, the half asked longest ago goes),
// and none for a request whose texts together exceed `kLongestKeptRequest` bytes, which
// is decided anew each time. Safe to use from several threads at once.
class AccessCheck {
  public:
    static constexpr std::size_t kDecisionsKept = 256;
    static constexpr std::size_t kLongestKeptRequest = 2048;

    explicit AccessCheck(ResolvedAccess rules);
    // A copy checks the same rules and starts with no decisions of its own.
    AccessCheck(const AccessCheck& other);
    AccessCheck& operator=(const AccessCheck& other);
    ~AccessCheck();

    [[nodiscard]] const ResolvedAccess& rules() const { return m_rules; }

    // Admitted, or refused with the text `check_access` gives; the same decision that
    // `check_access` makes on `rules()`. Running out of memory ends the process, as there.
    [[nodiscard]] std::expected<void, AccessDenied> check(
        const AccessRequest& request) const noexcept;

    // How many decisions are kept now.
    [[nodiscard]] std::size_t decisions_kept() const;

    friend bool operator==(const AccessCheck& a, const AccessCheck& b) {
        return a.m_rules == b.m_rules;
    }

  private:
    struct Decisions;

    ResolvedAccess m_rules;
    std::unique_ptr<Decisions> m_decisions;
};

}  // namespace pellany::config
