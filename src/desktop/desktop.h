// The application's own shell code: start-up and run events, the setup hook and tray
// menu, the main and quick-ask windows, the navigation policy and popups, the links of
// the pellany scheme, and the browser sign-in hand-off. Everything here runs on the main
// thread unless said otherwise, and talks to the system only through the platform layer.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/context.h"
#include "desktop/managed_state.h"
#include "platform/app.h"
#include "platform/arguments.h"
#include "platform/clock.h"
#include "platform/entropy.h"
#include "url/url.h"

namespace pellany::desktop {

// ---- Start-up ----

using BuilderFactory = std::function<std::unique_ptr<platform::Builder>()>;
using ContextFactory =
    std::function<std::expected<config::CompiledContext, config::ContextError>()>;
using ThreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// What the build compiled in, and the system's thread start, as seams for tests.
struct StartOptions {
    std::string_view updater_public_key = config::kUpdaterPublicKey;
    ContextFactory build_context = config::build_compiled_context;
    ThreadCreate create_thread = ::pthread_create;
    // The handler of page commands; a test build adds commands of its own in front.
    platform::CommandHandler handle_command;
};

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// What the process does before `run`: a write to a closed pipe or socket fails with an
// error instead of ending the process, and standard input, output and error are open
// (on the null device when they were closed).
void prepare_process();

// Configures the window shell that `make_builder` gives, builds the application and
// runs its event loop. Never returns: the process ends inside, with status 0 or 101.
[[noreturn]] void run(const BuilderFactory& make_builder, const StartOptions& options = {});

// Runs `options.build_context` on a thread of its own with an 8 MiB stack and waits for
// it. A thread that cannot start, or a context that cannot be built, is fatal.
[[nodiscard]] config::CompiledContext create_context(const StartOptions& options);

// The event-loop callback: a reopen with no visible window shows the main window.
void on_run_event(platform::App& app, const platform::RunEvent& event);

// ---- Setup hook and tray menu ----

inline constexpr platform::Shortcut kAskShortcut{platform::Modifiers::Alt,
                                                 platform::KeyCode::Space};
inline constexpr std::string_view kTrayId = "pellany";

[[nodiscard]] platform::Result<void> run_setup(platform::App& app);

// The tray's handler of every menu event of the application.
void on_tray_menu(const std::shared_ptr<platform::CheckMenuItem>& login_item, platform::App& app,
                  const platform::MenuEvent& event);

// ---- Windows ----

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kQuickLabel = "quick";

// The compiled-in production web origin; a text that does not parse is fatal
// ("production origin parses").
[[nodiscard]] url::Url production_origin();
// The same for any origin text, for tests of the fatal path.
[[nodiscard]] url::Url parse_origin(std::string_view text);
// A web path resolved against the origin; a failed join is fatal ("path joins").
[[nodiscard]] url::Url join_path(const url::Url& origin, std::string_view path);

// The main-frame script that tells a page which window it runs in.
[[nodiscard]] std::string shell_global_script(std::string_view label);

// The settings every application window starts from: label, first page and the shell
// global. The caller adds title, sizes and flags.
[[nodiscard]] platform::WindowSpec build_app_window(platform::App& app, std::string label,
                                                    url::Url url);

// Builds the main window on the origin's "/app"; its failure is the caller's.
[[nodiscard]] platform::Result<std::shared_ptr<platform::Window>> create_main_window(
    platform::App& app, const url::Url& origin);

// The quick-ask window, created hidden when it does not exist yet; null, after one line
// on standard error, when it cannot be built.
[[nodiscard]] std::shared_ptr<platform::Window> open_quick_window(platform::App& app);

void on_main_window_event(platform::Window& window, platform::WindowEvent& event);
void on_quick_window_event(platform::Window& window, platform::WindowEvent& event);

// Brings the main window forward, navigating it first when a URL is given. Safe from a
// worker thread: the window operations are queued to the main thread in order.
void show_main(platform::App& app, std::optional<url::Url> url);
// Un-minimises, shows and focuses; each failure is dropped before the next step.
void reveal_window(platform::Window& window);
// Hides the quick-ask window when it is visible; otherwise centres and reveals it.
void toggle_quick_window(platform::App& app);
// The application-wide global-shortcut handler: every press toggles the quick window.
void on_ask_shortcut(platform::App& app, const platform::Shortcut& shortcut,
                     platform::ShortcutState state);

// ---- Page commands ----

// How long a notification's title and body may be, in characters.
inline constexpr std::size_t kNotifyTitleChars = 120;
inline constexpr std::size_t kNotifyBodyChars = 400;

// The application's one handler of page commands, on the main thread. True when the
// name is one of the commands, matched exactly (by length, then byte for byte): the
// command has then answered the page itself. False, unanswered, for any other name.
bool dispatch_command(platform::App& app, platform::PageCommand& command);
// The same, for a command handed over for good.
bool dispatch_command_once(platform::App& app, platform::PageCommand command);

// The tray icon of the application (id "pellany") among those the shell still keeps, or
// null.
[[nodiscard]] std::shared_ptr<platform::TrayIcon> find_app_tray(platform::App& app);

// Shows a notification of the title's first 120 characters and, when a body is given
// (even an empty one), the body's first 400. A notification that cannot be shown is not
// reported.
void notify(platform::App& app, std::string_view title, std::optional<std::string_view> body);

// Shows a count above 0 on the main window's badge and then as the tray icon's title;
// none or 0 clears both. A missing window or tray skips its step; failures are dropped.
void set_badge(platform::App& app, std::optional<std::uint32_t> count);

// ---- Links and the browser ----

// Shows `url` with the system's default handler for its scheme (the browser for web
// URLs, the mail client for mailto). A failure is one line on standard error, "could
// not open the browser: " and the opener's error; the caller learns nothing either way.
void open_in_browser(platform::App& app, std::string_view url);

// ---- Browser sign-in hand-off ----

// How old a pending sign-in and a ready hand-off may be, inclusive, on the monotonic
// clock: 600 s passes, 600 s and a nanosecond does not.
inline constexpr platform::Clock::Duration kSignInLimit = std::chrono::seconds(600);
inline constexpr platform::Clock::Duration kHandoffLimit = std::chrono::seconds(120);
inline constexpr std::size_t kVerifierBytes = 32;
inline constexpr std::size_t kStateBytes = 16;

// The page-command error texts of `begin_browser_sign_in`.
inline constexpr std::string_view kNoRandomness = "no randomness";
inline constexpr std::string_view kBusy = "busy";

// The line written for an auth link that completes no sign-in of ours.
inline constexpr std::string_view kStraySignIn = "a sign-in arrived that this app did not start";

// `n` bytes of the entropy source in base64url without padding; nothing when the source
// fails (32 bytes give 43 characters, 16 give 22).
[[nodiscard]] std::optional<std::string> random_token(platform::EntropySource& entropy,
                                                      std::size_t n);

// True when `text` has between `min` and `max` bytes, inclusive, all of the base64url
// alphabet (ASCII letters, digits, '-' and '_').
[[nodiscard]] bool is_token(std::string_view text, std::size_t min, std::size_t max);

// The rules an auth link's code and state must pass before `complete_sign_in` sees
// them: a code of exactly 43 token characters and a state of 16 to 64.
[[nodiscard]] bool passes_auth_link_rules(std::string_view code, std::string_view state);

// The PKCE S256 challenge of a verifier: base64url, without padding, of the SHA-256
// digest of its ASCII bytes.
[[nodiscard]] std::string pkce_challenge(std::string_view verifier);

// What `take_handoff` gives the page: {"code": ..., "verifier": ...}, in that order.
struct HandoffResult {
    std::string code;
    std::string verifier;

    friend bool operator==(const HandoffResult&, const HandoffResult&) = default;
};

// The page command: draws a verifier and a state, keeps them as the one pending sign-in
// (replacing any earlier one) and opens the origin's "/app/desktop" in the browser with
// the challenge and the state. Fails with "no randomness" when the entropy source fails
// and with "busy" when the slot's lock is poisoned; in both cases nothing is kept and
// no browser opens. A browser that cannot be opened still answers success.
[[nodiscard]] std::expected<void, std::string> begin_browser_sign_in(platform::App& app,
                                                                     PendingSignIn& pending);

// The page command: takes the ready hand-off out of its slot, and gives it when it is at
// most 120 s old. A poisoned lock answers nothing and leaves the slot as it was.
[[nodiscard]] std::optional<HandoffResult> take_handoff(platform::App& app, ReadyHandoff& ready);

// Called by the link dispatcher for an auth link that passed `passes_auth_link_rules`,
// on the main thread or on a worker. Accepts the link when its state matches the pending
// sign-in and that sign-in is at most 600 s old: the pending sign-in becomes the ready
// hand-off and the main window shows "/desktop/handoff". Otherwise one line, and the
// pending sign-in stays. A poisoned pending-sign-in lock drops the link silently.
void complete_sign_in(platform::App& app, std::string_view code, std::string_view state);

// ---- Navigation, page-load and new-window policy ----

// Identity providers whose sign-in pages may show in an application window: hosts
// compared whole, and domains whose subdomains (never the bare domain) pass. Lower-case
// ASCII, as the URL parser gives the hosts of web URLs.
inline constexpr std::array<std::string_view, 5> IDP_SIGN_IN_HOSTS = {
    "accounts.google.com",        // Google account sign-in
    "login.microsoftonline.com",  // Microsoft online
    "login.live.com",             // Microsoft live
    "login.windows.net",          // Microsoft Windows login
    "appleid.apple.com",          // Apple ID
};
inline constexpr std::array<std::string_view, 3> IDP_DOMAIN_SUFFIXES = {
    ".okta.com",
    ".oktapreview.com",
    ".onelogin.com",
};

// Numbers the popup windows, from 0, for the life of the process; a popup whose build
// fails uses up its number too.
extern std::atomic<std::uint64_t> POPUP_COUNTER;

inline constexpr std::string_view kPopupLabelPrefix = "popup-";

// True for http and https URLs.
[[nodiscard]] bool is_web_url(const url::Url& url);
// True when `host` ends with one of the identity-provider domain suffixes.
[[nodiscard]] bool has_idp_suffix(std::string_view host);

// Decides whether an application window may start a navigation to `url`: web, about,
// data and blob URLs may; mailto goes to the mail client and pellany links to
// `handle_link`, and both are cancelled; everything else is cancelled silently.
[[nodiscard]] platform::NavigationDecision allow_navigation(platform::App& app,
                                                            const url::Url& url);
// Looks at each main page of an application window as it starts to load. A page that is
// neither of `origin` (or a subdomain of its host) nor an identity provider's sign-in
// page is opened in the browser, and the window steps back through its own history to
// its latest page of `origin`. A page whose URL cannot be read is stepped back from
// alone: it is not handed to another program either.
void guard_page_load(platform::App& app, const url::Url& origin, platform::Webview& webview,
                     const std::optional<url::Url>& url, platform::PageLoadEvent event);
// Answers a page's request for a new window: web links without a size go to the browser;
// a sized request for a web or about URL becomes a popup window. The request's opener
// is released on every path.
[[nodiscard]] platform::NewWindowResponse handle_new_window(platform::App& app,
                                                            platform::NewWindowRequest& request);
// A popup's window title follows its page's document title.
void on_popup_title(platform::Window& popup, std::string_view title);

// ---- Links of the pellany scheme ----

inline constexpr std::string_view kLinkScheme = "pellany";
inline constexpr std::size_t kMaxIdBytes = 128;
inline constexpr std::size_t kMaxDraftChars = 2000;
inline constexpr std::string_view kIgnoredLink = "ignored a link it does not handle";

// What a link asks for, read without touching any window.
struct ShowMain {
    url::Url url;
};
struct ShowQuick {
    url::Url url;
};
struct Auth {
    std::string code;
    std::string state;
};
struct Ignore {};
using LinkAction = std::variant<ShowMain, ShowQuick, Auth, Ignore>;

// Thread and doc ids: 1 to 128 ASCII letters, digits, hyphens and underscores.
[[nodiscard]] bool is_valid_id(std::string_view text);
// Reads a link into its action, with web URLs built on `origin`.
[[nodiscard]] LinkAction read_link(const url::Url& origin, const url::Url& link);
// The one dispatcher of pellany links: reads the link and performs what it asks. Runs on
// the main thread, or on a worker for a second launch (window work is then queued).
void handle_link(platform::App& app, const url::Url& link);
// The link-scheme facility's opened-links notification: a JSON array of URL strings.
// Anything else drops the whole notification without a word.
void on_deep_link_event(platform::App& app, std::string_view payload);
// A second launch's arguments: the first pellany link among them is handled; with none,
// the main window comes forward on the page it shows.
void on_second_instance(platform::App& app, std::vector<std::string> arguments,
                        std::string working_directory);

}  // namespace pellany::desktop
