// Test doubles of the page side of commands: a page whose channel deliveries are
// recorded, a responder that records its answers, and a channel that records what is
// sent on it and its end notice.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/channel.h"
#include "platform/page_command.h"

namespace pellany::testing {

// A page document. Work the connection posts to the main thread waits until the test
// runs it with `run_posted`, as the GTK main loop would run it later; each delivery is
// recorded as "<channel id> <notice>".
class FakePage {
  public:
    FakePage();

    [[nodiscard]] const std::shared_ptr<platform::PageConnection>& connection() const {
        return m_connection;
    }
    // Runs the posted tasks, in order, until none is left.
    void run_posted();
    [[nodiscard]] std::size_t posted_count() const;
    [[nodiscard]] std::vector<std::string> deliveries() const;
    // The page navigates away: the connection closes.
    void leave() { m_connection->close(); }

  private:
    struct Shared {
        mutable std::mutex mutex;
        std::deque<std::function<void()>> posted;
        std::vector<std::string> deliveries;
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    std::shared_ptr<platform::PageConnection> m_connection;
};

// Records every answer it is given, the second and later ones included, so that tests
// can see a command answer more than once.
class RecordingResponder final : public platform::Responder {
  public:
    void resolve(std::string json) override;
    void reject(std::string error) override;
    // "ok <json>" or "error <text>", in order.
    [[nodiscard]] std::vector<std::string> answers() const;

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_answers;
};

// A command as the bridge would hand it over, answered into a RecordingResponder.
struct RecordedCommand {
    platform::PageCommand command;
    std::shared_ptr<RecordingResponder> responder;
};
[[nodiscard]] RecordedCommand make_command(std::string name, platform::Payload payload,
                                           std::string window_label = "main",
                                           std::shared_ptr<platform::PageConnection> page = {});

// A channel that keeps what is sent on it. `Record` outlives the channel, so a test can
// read the end notice, which the channel's last holder triggers by releasing it.
class FakeChannel final : public platform::Channel {
  public:
    struct Record {
        mutable std::mutex mutex;
        std::vector<std::string> sent;
        // The count of messages, set when the channel ends.
        std::optional<std::uint64_t> ended;
        // When true, sends fail as they do once the page is gone.
        bool page_gone = false;
        // Every send, the failed ones included.
        std::size_t attempts = 0;
        // Called with the count when the channel ends, so that a test can place the end
        // among other events; called without the record's lock held.
        std::function<void(std::uint64_t count)> on_end;
    };

    explicit FakeChannel(std::shared_ptr<Record> record) : m_record(std::move(record)) {}
    ~FakeChannel() override;
    FakeChannel(const FakeChannel&) = delete;
    FakeChannel& operator=(const FakeChannel&) = delete;

    [[nodiscard]] platform::Result<void> send(std::string json) override;

  private:
    std::shared_ptr<Record> m_record;
};

}  // namespace pellany::testing
