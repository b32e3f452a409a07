// The fake screen-capture binding behind the call-audio tests. Like the fake platform
// it records every effect, in order, as one line of text in a shared `EventLog`, and
// any operation can be made to fail by its key. As the real framework does, each stream
// delivers its sample buffers on a serial capture queue of its own, never on the
// thread that asks for the delivery.
//
// Keys and log lines:
//   "content"                        "content <exclude desktop> <on-screen only>"
//   "display filter"                 "display filter <display>"
//   "applications filter"            "applications filter <display> <bundle id>"
//   (none)                           "configuration", "set <property> <value>"
//   "stream"                         "create stream <n>"
//   "add output"                     "stream <n>: add audio output"
//   "start", "stop"                  "stream <n>: start", "stream <n>: stop"
//   releases: "release content", "release display <i>", "release app <bundle id>",
//   "release filter", "release configuration", "release stream <n>" (with its handler),
//   "release list", "release block buffer", "release sample buffer".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.h"
#include "platform/screen_capture.h"
#include "support/event_log.h"

namespace pellany::testing {

// A sample buffer over float samples, one vector of bytes per audio buffer. The
// answer to the audio-buffer-list request can be spoilt in the ways a framework
// answer can be.
class FakeSampleBuffer final : public platform::SampleBuffer {
  public:
    FakeSampleBuffer(EventLog& log, std::vector<std::vector<std::byte>> buffers);
    ~FakeSampleBuffer() override;

    [[nodiscard]] platform::AudioBufferListAnswer audio_buffer_list() override;

    std::int32_t status = 0;
    bool omit_list = false;
    bool omit_block_buffer = false;
    // What the list states as its number of buffers, when it should lie.
    std::optional<std::uint32_t> stated_buffers;
    // The buffer at this index has no data pointer.
    std::optional<std::size_t> null_data_at;

  private:
    EventLog& m_log;
    std::shared_ptr<std::vector<std::vector<std::byte>>> m_buffers;
};

// The bytes of float samples in the machine's byte order.
[[nodiscard]] std::vector<std::byte> float_bytes(const std::vector<float>& samples);

struct FakeApplication {
    std::int32_t process_id = 0;
    std::optional<std::string> bundle_identifier;
    std::optional<std::string> name;
};

class FakeScreenCapture;

class FakeStream final : public platform::CaptureStream {
  public:
    FakeStream(FakeScreenCapture& binding, int number);
    ~FakeStream() override;

    [[nodiscard]] platform::Result<void> add_audio_output(platform::SampleHandler handler) override;
    [[nodiscard]] platform::Result<void> start_capture() override;
    [[nodiscard]] platform::Result<void> stop_capture() override;

    // Hands the sample buffer to the audio output's handler on the capture queue and
    // waits for the handler to return. False when the stream has no audio output, does
    // not capture, or the handler did not return within the time limit.
    bool deliver(std::unique_ptr<platform::SampleBuffer> samples,
                 platform::StreamOutputType type = platform::StreamOutputType::Audio);

    [[nodiscard]] int number() const { return m_number; }
    [[nodiscard]] bool capturing() const;

  private:
    FakeScreenCapture& m_binding;
    int m_number;
    mutable std::mutex m_mutex;
    bool m_capturing = false;
    // The callback context: the handler and its queue. The queue is declared last so it
    // is joined before the handler it runs goes.
    std::shared_ptr<platform::SampleHandler> m_handler;
    std::unique_ptr<platform::WorkerPool> m_queue;
};

class FakeScreenCapture final : public platform::ScreenCapture {
  public:
    FakeScreenCapture() = default;

    // From now on the operation with this key fails.
    void fail(std::string key);
    void succeed(const std::string& key);
    [[nodiscard]] EventLog& log() { return m_log; }

    // What the shareable content holds.
    std::size_t display_count = 1;
    std::vector<FakeApplication> applications;

    // A stream made by `create_stream`, by number from 1; null once released.
    [[nodiscard]] std::shared_ptr<FakeStream> stream(int number);

    [[nodiscard]] platform::Result<std::shared_ptr<platform::ShareableContent>> shareable_content(
        bool exclude_desktop_windows, bool on_screen_windows_only) override;
    [[nodiscard]] platform::Result<std::shared_ptr<platform::ContentFilter>> display_filter(
        const std::shared_ptr<platform::Display>& display) override;
    [[nodiscard]] platform::Result<std::shared_ptr<platform::ContentFilter>> applications_filter(
        const std::shared_ptr<platform::Display>& display,
        const std::vector<std::shared_ptr<platform::RunningApplication>>& applications) override;
    [[nodiscard]] std::shared_ptr<platform::StreamConfiguration> new_configuration() override;
    [[nodiscard]] platform::Result<std::shared_ptr<platform::CaptureStream>> create_stream(
        const std::shared_ptr<platform::ContentFilter>& filter,
        const std::shared_ptr<platform::StreamConfiguration>& configuration) override;

    // Records the attempt and gives the injected failure, if any.
    [[nodiscard]] platform::Result<void> attempt(std::string_view key, std::string line);

  private:
    EventLog m_log;
    std::mutex m_mutex;
    std::map<std::string, bool, std::less<>> m_failures;
    std::vector<std::weak_ptr<FakeStream>> m_streams;
};

}  // namespace pellany::testing
