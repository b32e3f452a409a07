// The screen-capture binding: what the call-audio capture asks of the system's screen
// capture framework (shareable content, content filters, a stream configuration and
// audio streams) and of its media buffers (the audio buffer list of a sample buffer).
// On macOS these are ScreenCaptureKit and CoreMedia; Linux has neither, so this is an
// interface of our own, shaped by what the capture command relies on. Every request is
// synchronous for its caller: the binding waits for the framework's completion itself.
//
// Handles are shared pointers; dropping the last one releases the object, so a caller
// releases everything it obtained by letting it go out of scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace pellany::platform {

// ---- Media buffers ----

// One buffer of an audio buffer list: its byte size and where its bytes are. The data
// may be null; it stays readable while the list's block buffer is held.
struct AudioBuffer {
    std::uint32_t byte_size = 0;
    const void* data = nullptr;
};

// The bytes behind an audio buffer list; holding it keeps them alive.
class BlockBuffer {
  public:
    virtual ~BlockBuffer() = default;
};

struct AudioBufferList {
    // The number of buffers the list says it has, which a broken list may not match.
    std::uint32_t number_buffers = 0;
    std::vector<AudioBuffer> buffers;
};

// The answer of an audio-buffer-list request: a status (0 for success) and what the
// framework gave, either of which may be missing.
struct AudioBufferListAnswer {
    std::int32_t status = 0;
    std::optional<AudioBufferList> list;
    std::shared_ptr<BlockBuffer> block_buffer;
};

// One delivery of captured media.
class SampleBuffer {
  public:
    virtual ~SampleBuffer() = default;
    // The buffer's audio as a list of buffers with a retained block buffer.
    [[nodiscard]] virtual AudioBufferListAnswer audio_buffer_list() = 0;
};

// What kind of media a stream output delivers.
enum class StreamOutputType { Screen, Audio, Microphone };

// Receives each sample buffer of an output on the output's capture queue, one at a
// time, in delivery order; the sample buffer is the handler's own to release.
using SampleHandler = std::function<void(std::unique_ptr<SampleBuffer>, StreamOutputType)>;

// ---- Shareable content ----

class Display {
  public:
    virtual ~Display() = default;
};

class RunningApplication {
  public:
    virtual ~RunningApplication() = default;
    [[nodiscard]] virtual std::int32_t process_id() const = 0;
    // The framework's texts as bytes; either may be missing and neither is checked.
    [[nodiscard]] virtual std::optional<std::string> bundle_identifier() const = 0;
    [[nodiscard]] virtual std::optional<std::string> application_name() const = 0;
};

class ShareableContent {
  public:
    virtual ~ShareableContent() = default;
    // In the framework's order; each call hands out new references.
    [[nodiscard]] virtual std::vector<std::shared_ptr<Display>> displays() = 0;
    [[nodiscard]] virtual std::vector<std::shared_ptr<RunningApplication>> applications() = 0;
};

// What a stream captures.
class ContentFilter {
  public:
    virtual ~ContentFilter() = default;
};

// ---- Streams ----

// A media time: value / timescale seconds.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;
    std::int64_t epoch = 0;

    static constexpr std::uint32_t kValid = 1;
    friend bool operator==(const MediaTime&, const MediaTime&) = default;
};

// A new stream configuration; each property is set on its own, as the framework's
// configuration object takes them.
class StreamConfiguration {
  public:
    virtual ~StreamConfiguration() = default;
    virtual void set_width(std::size_t width) = 0;
    virtual void set_height(std::size_t height) = 0;
    virtual void set_minimum_frame_interval(MediaTime interval) = 0;
    virtual void set_captures_audio(bool captures) = 0;
    virtual void set_excludes_current_process_audio(bool excludes) = 0;
    virtual void set_sample_rate(std::int64_t rate) = 0;
    virtual void set_channel_count(std::int64_t count) = 0;
};

// A configuration that keeps the values it is given, for a binding that reads them back.
class KeptConfiguration final : public StreamConfiguration {
  public:
    void set_width(std::size_t value) override { width = value; }
    void set_height(std::size_t value) override { height = value; }
    void set_minimum_frame_interval(MediaTime value) override { minimum_frame_interval = value; }
    void set_captures_audio(bool value) override { captures_audio = value; }
    void set_excludes_current_process_audio(bool value) override {
        excludes_current_process_audio = value;
    }
    void set_sample_rate(std::int64_t value) override { sample_rate = value; }
    void set_channel_count(std::int64_t value) override { channel_count = value; }

    std::size_t width = 0;
    std::size_t height = 0;
    MediaTime minimum_frame_interval;
    bool captures_audio = false;
    bool excludes_current_process_audio = false;
    // The framework's defaults.
    std::int64_t sample_rate = 48000;
    std::int64_t channel_count = 2;
};

// A capture stream with the binding's callback context for it (its delegate and the
// handlers of its outputs). Releasing the last reference releases the context and
// with it every handler; a stream released while it captures delivers nothing more.
class CaptureStream {
  public:
    virtual ~CaptureStream() = default;
    // Adds the audio output: `handler` runs on a serial capture queue made for this
    // output, never on the calling thread.
    [[nodiscard]] virtual Result<void> add_audio_output(SampleHandler handler) = 0;
    // Start and stop wait for the framework's completion.
    [[nodiscard]] virtual Result<void> start_capture() = 0;
    [[nodiscard]] virtual Result<void> stop_capture() = 0;
};

// ---- The binding ----

class ScreenCapture {
  public:
    virtual ~ScreenCapture() = default;

    [[nodiscard]] virtual Result<std::shared_ptr<ShareableContent>> shareable_content(
        bool exclude_desktop_windows, bool on_screen_windows_only) = 0;
    // The whole display, excluding no windows.
    [[nodiscard]] virtual Result<std::shared_ptr<ContentFilter>> display_filter(
        const std::shared_ptr<Display>& display) = 0;
    // The display with only these applications, excepting no windows.
    [[nodiscard]] virtual Result<std::shared_ptr<ContentFilter>> applications_filter(
        const std::shared_ptr<Display>& display,
        const std::vector<std::shared_ptr<RunningApplication>>& applications) = 0;
    [[nodiscard]] virtual std::shared_ptr<StreamConfiguration> new_configuration() = 0;
    // The binding installs the stream's delegate itself.
    [[nodiscard]] virtual Result<std::shared_ptr<CaptureStream>> create_stream(
        const std::shared_ptr<ContentFilter>& filter,
        const std::shared_ptr<StreamConfiguration>& configuration) = 0;
};

// The binding of this build. Linux has no screen-capture framework: there every request
// fails. A test build may put a synthetic source in its place.
[[nodiscard]] ScreenCapture& system_screen_capture();

}  // namespace pellany::platform
