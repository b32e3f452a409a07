// A page command as it reaches the application: the shell has checked the command key
// and the access rules before the handler sees it. The handler reads the arguments
// with `ArgumentReader` (platform/arguments.h) and answers through the responder.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

namespace pellany::platform {

class App;
class PageConnection;

// Answers the calling page exactly once: the first answer counts and later ones are
// ignored. A responder released without an answer fails the page's call with an error,
// so no call is left waiting.
class Responder {
  public:
    virtual ~Responder() = default;
    // The call completes with this JSON value (a JSON text).
    virtual void resolve(std::string json) = 0;
    // The call fails with this text, which reaches the page as a JSON string.
    virtual void reject(std::string error) = 0;
};

// The raw bytes of a call made with an ArrayBuffer or a typed array.
using Bytes = std::vector<std::byte>;
// What the page passed: a JSON value (normally the object of the arguments) or bytes.
using Payload = std::variant<nlohmann::json, Bytes>;

struct PageCommand {
    std::string name;
    Payload payload;
    // The label of the calling window.
    std::string window_label;
    std::shared_ptr<Responder> responder;
    // The calling page's document, through which channels passed as arguments reach it.
    std::shared_ptr<PageConnection> page;
};

// Runs on the main thread. True when the handler knew the command name (it has then
// answered); false makes the shell answer the page with its command-not-found error.
using CommandHandler = std::function<bool(App& app, PageCommand& command)>;

}  // namespace pellany::platform
