// A page channel: a callback the page created and passed to a command as an argument
// (for example "onAudio"), through which the application sends JSON messages back to
// that page. The shell numbers the messages of a channel from 0 and delivers them to
// the page on the main thread in the order sent.
//
// The application holds a channel through `std::shared_ptr<Channel>`; when the last
// holder releases it, the shell sends the page the end notice with the count of
// messages sent. A channel outlives its page safely: once the page has navigated away
// or its window has closed, `send` fails and nothing is kept for it.
#pragma once

#include <string>

#include "platform/error.h"

namespace pellany::platform {

class Channel {
  public:
    virtual ~Channel() = default;

    // Queues one message (a JSON text) to the page and returns at once; callable from
    // any thread. Fails when the page can no longer receive it.
    [[nodiscard]] virtual Result<void> send(std::string json) = 0;
};

}  // namespace pellany::platform
