#include "platform/channel.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace pellany::platform {
namespace {

class PageChannel final : public Channel {
  public:
    PageChannel(std::shared_ptr<PageConnection> page, std::uint32_t id)
        : m_page(std::move(page)), m_id(id) {}

    // The last holder is gone: the page learns how many messages there were. A closed
    // page gets nothing, which is what it can still receive.
    ~PageChannel() override {
        std::lock_guard lock(m_mutex);
        static_cast<void>(
            m_page->queue(m_id, R"({"end":true,"index":)" + std::to_string(m_count) + "}"));
    }

    PageChannel(const PageChannel&) = delete;
    PageChannel& operator=(const PageChannel&) = delete;

    [[nodiscard]] Result<void> send(std::string json) override {
        // The message is written into the page's script as it stands, so it must be
        // one JSON value and nothing more.
        if (!nlohmann::json::accept(json)) {
            return fail("a channel message must be one JSON value");
        }
        // Numbering and queueing happen under one lock, so that the order of the
        // numbers is the order of delivery whichever threads send.
        std::lock_guard lock(m_mutex);
        auto queued = m_page->queue(
            m_id, R"({"message":)" + json + R"(,"index":)" + std::to_string(m_count) + "}");
        if (!queued) {
            return queued;
        }
        ++m_count;
        return {};
    }

  private:
    std::shared_ptr<PageConnection> m_page;
    std::uint32_t m_id;
    std::mutex m_mutex;
    std::uint64_t m_count = 0;
};

}  // namespace

std::shared_ptr<PageConnection> PageConnection::create(Post post, Deliver deliver) {
    return std::shared_ptr<PageConnection>(new PageConnection(std::move(post), std::move(deliver)));
}

Result<void> PageConnection::queue(std::uint32_t channel, std::string notice) {
    bool schedule = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_open) {
            return fail("the page of this channel is gone");
        }
        m_queue.push_back({channel, std::move(notice)});
        schedule = !std::exchange(m_draining, true);
    }
    // One drain at a time carries everything queued meanwhile; it keeps the connection
    // alive until it has run.
    if (schedule) {
        m_post([self = shared_from_this()] { self->drain(); });
    }
    return {};
}

void PageConnection::close() {
    std::lock_guard lock(m_mutex);
    m_open = false;
    m_queue.clear();
}

bool PageConnection::is_open() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

void PageConnection::drain() {
    for (;;) {
        std::deque<Delivery> batch;
        {
            std::lock_guard lock(m_mutex);
            if (m_queue.empty() || !m_open) {
                m_queue.clear();
                m_draining = false;
                return;
            }
            batch.swap(m_queue);
        }
        for (const Delivery& delivery : batch) {
            // A delivery may end the page (its callback can navigate away); what follows
            // is then dropped.
            if (!is_open()) {
                break;
            }
            m_deliver(delivery.channel, delivery.notice);
        }
    }
}

std::optional<std::uint32_t> parse_channel_reference(std::string_view text) {
    if (!text.starts_with(kChannelReferencePrefix)) {
        return std::nullopt;
    }
    const std::string_view digits = text.substr(kChannelReferencePrefix.size());
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) {
        return std::nullopt;
    }
    std::uint32_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return id;
}

std::shared_ptr<Channel> open_channel(std::shared_ptr<PageConnection> page, std::uint32_t id) {
    return std::make_shared<PageChannel>(std::move(page), id);
}

}  // namespace pellany::platform
