// The core of the page-command bridge, without GTK: what the shell does with each request
// a page sends. The transport (platform/gtk) moves the request's bytes in and the answer
// out; everything it decides is decided here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/access.h"
#include "platform/error.h"
#include "platform/page_command.h"
#include "url/url.h"

namespace pellany::platform {

// The transport's way of settling the page's call: a JSON text, or an error text that
// the page receives as a JSON string. Called at most once.
using Reply = std::function<void(Result<std::string> answer)>;

// The text a call fails with when its responder was released without an answer.
inline constexpr std::string_view kNoAnswer = "the command ended without an answer";

// A responder that passes its first answer to `reply` and ignores the rest; released
// unanswered, it fails the call with `kNoAnswer`. Safe from any thread.
[[nodiscard]] std::shared_ptr<Responder> make_responder(Reply reply);

// A command's arguments as the page sent them: the JSON text of its arguments, or raw
// bytes. The text is read only once the request is admitted.
using SentArguments = std::variant<std::string, Bytes>;

// A page's request as the transport read it.
struct PageRequest {
    // The command key the page's side of the bridge sent, when it sent one.
    std::optional<std::string> key;
    std::string name;
    SentArguments payload;
    // The URL of the page the web view shows now; none when it has no page.
    std::optional<url::Url> page_url;
    // The label of the web view's window (a window has one web view, of the same label).
    std::string window_label;
    std::shared_ptr<PageConnection> page;
};

enum class RequestOutcome {
    // Wrong or missing key, or admitted arguments that are not JSON (which the page's
    // side never sends): never answered.
    Dropped,
    // Refused by the access rules, answered with their error.
    Refused,
    // Given to the handler, which knew the command.
    Handled,
    // Given to the handler, which declined it: answered with the command-not-found error.
    NotFound,
};

// "Command <name> not found"
[[nodiscard]] std::string command_not_found(std::string_view name);

// Whether `sent` is the command key, in time that does not depend on where they differ.
[[nodiscard]] bool is_command_key(std::string_view command_key, std::string_view sent);

// For each request, in this order: a wrong or missing key drops it unanswered; the access
// rules, given the page URL and the window label, may refuse it; only then are the
// arguments read, and the handler gets them with a responder that answers once; a name
// it declines is answered with the command-not-found error. Main thread.
RequestOutcome handle_page_request(App& app, std::string_view command_key,
                                   const config::AccessCheck& access, const CommandHandler& handler,
                                   PageRequest request, Reply reply);

}  // namespace pellany::platform
