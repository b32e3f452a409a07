// A page channel: a callback the page created and passed to a command as an argument
// (for example "onAudio"), through which the application sends JSON messages back to
// that page. The shell numbers the messages of a channel from 0 and delivers them to
// the page on the main thread in the order sent, each as {"message": ..., "index": n}.
//
// The application holds a channel through `std::shared_ptr<Channel>`; when the last
// holder releases it, the shell sends the page the end notice {"end": true, "index":
// count} with the count of messages sent. A channel outlives its page safely: once the
// page has navigated away or its window has closed, `send` fails and nothing is kept
// for it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace pellany::platform {

class Channel {
  public:
    virtual ~Channel() = default;

    // Queues one message (a JSON text) to the page and returns at once; callable from
    // any thread. Fails when the text is not JSON or the page can no longer receive it;
    // a failed message takes no number.
    [[nodiscard]] virtual Result<void> send(std::string json) = 0;
};

// One document of one web view, as its channels see it. Deliveries from every channel of
// the document share one queue, drained on the main thread in the order queued. When the
// document goes (a navigation, the window's end), the shell closes the connection: what
// was queued is dropped and later sends fail.
class PageConnection : public std::enable_shared_from_this<PageConnection> {
  public:
    // Queues `task` to the main thread and returns at once; callable from any thread.
    using Post = std::function<void(std::function<void()> task)>;
    // Hands one delivery (the JSON text of the notice) for `channel` to the page's
    // script. Main thread.
    using Deliver = std::function<void(std::uint32_t channel, const std::string& notice)>;

    [[nodiscard]] static std::shared_ptr<PageConnection> create(Post post, Deliver deliver);

    // Queues one delivery; fails when the connection is closed. Any thread.
    [[nodiscard]] Result<void> queue(std::uint32_t channel, std::string notice);
    // Drops what is queued and refuses what comes later. Any thread; idempotent.
    void close();
    [[nodiscard]] bool is_open() const;

  private:
    struct Delivery {
        std::uint32_t channel;
        std::string notice;
    };

    PageConnection(Post post, Deliver deliver)
        : m_post(std::move(post)), m_deliver(std::move(deliver)) {}
    void drain();

    Post m_post;
    Deliver m_deliver;
    mutable std::mutex m_mutex;
    bool m_open = true;
    // A drain is queued on the main thread and has not yet emptied the queue.
    bool m_draining = false;
    std::deque<Delivery> m_queue;
};

// How a page writes a channel in its arguments: "__CHANNEL__:" and the channel's id in
// decimal (at most 4294967295, no sign, no leading zero).
inline constexpr std::string_view kChannelReferencePrefix = "__CHANNEL__:";

// The id of a channel reference, or nothing when the text is not one.
[[nodiscard]] std::optional<std::uint32_t> parse_channel_reference(std::string_view text);

// The channel with `id` of the page behind `page`.
[[nodiscard]] std::shared_ptr<Channel> open_channel(std::shared_ptr<PageConnection> page,
                                                    std::uint32_t id);

}  // namespace pellany::platform
