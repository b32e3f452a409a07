// A page command as it reaches the application: the shell has checked the command key
// and the access rules before the handler sees it. The bridge that reads arguments
// and carries channels back to the page is added with the page commands themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace pellany::platform {

class App;

// Answers the calling page exactly once.
class Responder {
  public:
    virtual ~Responder() = default;
    // The call completes with this JSON value.
    virtual void resolve(std::string json) = 0;
    // The call fails with this text, which reaches the page as a JSON string.
    virtual void reject(std::string error) = 0;
};

struct PageCommand {
    std::string name;
    // The JSON object of the page's arguments, as sent.
    std::string arguments;
    // The label of the calling window.
    std::string window_label;
    std::shared_ptr<Responder> responder;
};

// Runs on the main thread. True when the handler knew the command name (it has then
// answered); false makes the shell answer the page with its command-not-found error.
using CommandHandler = std::function<bool(App& app, PageCommand& command)>;

}  // namespace pellany::platform
