#include "support/fake_page.h"

#include <utility>

namespace pellany::testing {

FakePage::FakePage() {
    // The connection holds the shared record only weakly, never the FakePage: a test may
    // keep a channel beyond the page object's life, and the tasks queued on the record
    // hold the connection, which must not keep its own queue alive in a cycle. Once the
    // page object is gone, posts are dropped, as a main loop that has ended would.
    const std::weak_ptr<Shared> weak = m_shared;
    m_connection = platform::PageConnection::create(
        [weak](std::function<void()> task) {
            if (auto shared = weak.lock()) {
                std::lock_guard lock(shared->mutex);
                shared->posted.push_back(std::move(task));
            }
        },
        [weak](std::uint32_t channel, const std::string& notice) {
            if (auto shared = weak.lock()) {
                std::lock_guard lock(shared->mutex);
                shared->deliveries.push_back(std::to_string(channel) + " " + notice);
            }
        });
}

void FakePage::run_posted() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_shared->mutex);
            if (m_shared->posted.empty()) {
                return;
            }
            task = std::move(m_shared->posted.front());
            m_shared->posted.pop_front();
        }
        task();
    }
}

std::size_t FakePage::posted_count() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->posted.size();
}

std::vector<std::string> FakePage::deliveries() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->deliveries;
}

void RecordingResponder::resolve(std::string json) {
    std::lock_guard lock(m_mutex);
    m_answers.push_back("ok " + json);
}

void RecordingResponder::reject(std::string error) {
    std::lock_guard lock(m_mutex);
    m_answers.push_back("error " + error);
}

std::vector<std::string> RecordingResponder::answers() const {
    std::lock_guard lock(m_mutex);
    return m_answers;
}

RecordedCommand make_command(std::string name, platform::Payload payload, std::string window_label,
                             std::shared_ptr<platform::PageConnection> page) {
    auto responder = std::make_shared<RecordingResponder>();
    return {platform::PageCommand{std::move(name), std::move(payload), std::move(window_label),
                                  responder, std::move(page)},
            responder};
}

FakeChannel::~FakeChannel() {
    std::function<void(std::uint64_t)> on_end;
    std::uint64_t count = 0;
    {
        std::lock_guard lock(m_record->mutex);
        count = m_record->sent.size();
        m_record->ended = count;
        on_end = m_record->on_end;
    }
    if (on_end) {
        on_end(count);
    }
}

platform::Result<void> FakeChannel::send(std::string json) {
    std::lock_guard lock(m_record->mutex);
    ++m_record->attempts;
    if (m_record->page_gone) {
        return platform::fail("the page of this channel is gone");
    }
    m_record->sent.push_back(std::move(json));
    return {};
}

}  // namespace pellany::testing
