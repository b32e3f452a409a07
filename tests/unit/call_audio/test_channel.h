// A page channel for the call-audio tests: keeps what was sent and records its end
// notice in the binding's log when its last holder lets it go.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/channel.h"
#include "support/fake_screen_capture.h"

namespace pellany::testing {

class TestChannel final : public platform::Channel {
  public:
    struct Record {
        std::mutex mutex;
        std::vector<std::string> messages;
        std::optional<std::size_t> end_index;
        // Sends from this number on fail.
        std::optional<std::size_t> fail_from;
        std::size_t attempts = 0;
    };

    TestChannel(EventLog& log, std::string name, std::shared_ptr<Record> record)
        : m_log(log), m_name(std::move(name)), m_record(std::move(record)) {}
    ~TestChannel() override {
        std::lock_guard lock(m_record->mutex);
        m_record->end_index = m_record->messages.size();
        m_log.record("channel " + m_name + ": end " + std::to_string(m_record->messages.size()));
    }

    platform::Result<void> send(std::string json) override {
        std::lock_guard lock(m_record->mutex);
        const std::size_t attempt = m_record->attempts++;
        if (m_record->fail_from && attempt >= *m_record->fail_from) {
            return platform::fail("the page is gone");
        }
        m_record->messages.push_back(std::move(json));
        return {};
    }

  private:
    EventLog& m_log;
    std::string m_name;
    std::shared_ptr<Record> m_record;
};

}  // namespace pellany::testing
