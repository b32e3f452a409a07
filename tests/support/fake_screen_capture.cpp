/*
 * Implements the fake screen-capture binding. The binding hands out content, filters,
 * configurations and numbered streams, and each object logs into the binding's shared EventLog
 * when it is made and again from its destructor when it is released. Each keyed operation goes
 * through `attempt`, which logs the line first and then reports any injected failure. A stream
 * must be given an audio output and then started before `deliver` accepts samples. `deliver` runs
 * the handler on the stream's one-worker queue while the test thread waits for it, up to a fixed
 * limit.
 */
#include "support/fake_screen_capture.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <utility>

namespace pellany::testing {
namespace {

// Bounds a delivery whose handler never returns; it asserts no time.
constexpr auto kDeliveryLimit = std::chrono::seconds(10);

// Spells a flag as a word for log lines, so `shareable_content(true, false)` logs "content true
// false".
std::string text_of(bool value) {
    return value ? "true" : "false";
}

// Carries only its index within its content. `display_filter` and `applications_filter` read the
// index back with a reference dynamic_cast, which throws std::bad_cast for a display not made
// here.
class FakeDisplay final : public platform::Display {
  public:
    FakeDisplay(EventLog& log, std::size_t index) : index(index), m_log(log) {}
    // `displays()` makes new objects on every call, so two calls on one content give two release
    // lines for each index.
    ~FakeDisplay() override { m_log.record("release display " + std::to_string(index)); }
    std::size_t index;

  private:
    EventLog& m_log;
};

class FakeRunningApplication final : public platform::RunningApplication {
  public:
    FakeRunningApplication(EventLog& log, FakeApplication application)
        : application(std::move(application)), m_log(log) {}
    // A missing bundle identifier is logged as "(none)", the same spelling `applications_filter`
    // uses.
    ~FakeRunningApplication() override {
        m_log.record("release app " + application.bundle_identifier.value_or("(none)"));
    }
    [[nodiscard]] std::int32_t process_id() const override { return application.process_id; }
    [[nodiscard]] std::optional<std::string> bundle_identifier() const override {
        return application.bundle_identifier;
    }
    [[nodiscard]] std::optional<std::string> application_name() const override {
        return application.name;
    }
    FakeApplication application;

  private:
    EventLog& m_log;
};

class FakeContent final : public platform::ShareableContent {
  public:
    FakeContent(EventLog& log, std::size_t displays, std::vector<FakeApplication> applications)
        : m_log(log), m_displays(displays), m_applications(std::move(applications)) {}
    ~FakeContent() override { m_log.record("release content"); }

    // Each call builds fresh displays with indices 0 up to the count minus one; a count of 0 gives
    // an empty list.
    std::vector<std::shared_ptr<platform::Display>> displays() override {
        std::vector<std::shared_ptr<platform::Display>> out;
        for (std::size_t i = 0; i < m_displays; ++i) {
            out.push_back(std::make_shared<FakeDisplay>(m_log, i));
        }
        return out;
    }
    // Works from the copy taken when the content was made, so later edits to
    // `FakeScreenCapture::applications` do not reach an existing content.
    std::vector<std::shared_ptr<platform::RunningApplication>> applications() override {
        std::vector<std::shared_ptr<platform::RunningApplication>> out;
        for (const FakeApplication& application : m_applications) {
            out.push_back(std::make_shared<FakeRunningApplication>(m_log, application));
        }
        return out;
    }

  private:
    EventLog& m_log;
    std::size_t m_displays;
    std::vector<FakeApplication> m_applications;
};

class FakeFilter final : public platform::ContentFilter {
  public:
    explicit FakeFilter(EventLog& log) : m_log(log) {}
    ~FakeFilter() override { m_log.record("release filter"); }

  private:
    EventLog& m_log;
};

class FakeConfiguration final : public platform::StreamConfiguration {
  public:
    // Logs on creation, so the "set" lines that follow can be matched to this configuration by
    // their order.
    explicit FakeConfiguration(EventLog& log) : m_log(log) { m_log.record("configuration"); }
    ~FakeConfiguration() override { m_log.record("release configuration"); }

    void set_width(std::size_t width) override { set("width", std::to_string(width)); }
    void set_height(std::size_t height) override { set("height", std::to_string(height)); }
    // Logs all four fields: value 1, timescale 100, flags 1, epoch 0 gives "set
    // minimumFrameInterval 1/100 flags 1 epoch 0".
    void set_minimum_frame_interval(platform::MediaTime interval) override {
        set("minimumFrameInterval",
            std::to_string(interval.value) + "/" + std::to_string(interval.timescale) + " flags " +
                std::to_string(interval.flags) + " epoch " + std::to_string(interval.epoch));
    }
    void set_captures_audio(bool captures) override { set("capturesAudio", text_of(captures)); }
    void set_excludes_current_process_audio(bool excludes) override {
        set("excludesCurrentProcessAudio", text_of(excludes));
    }
    void set_sample_rate(std::int64_t rate) override { set("sampleRate", std::to_string(rate)); }
    void set_channel_count(std::int64_t count) override {
        set("channelCount", std::to_string(count));
    }

  private:
    void set(std::string_view property, const std::string& value) {
        m_log.record("set " + std::string(property) + " " + value);
    }
    EventLog& m_log;
};

// Shares ownership of the sample bytes with its sample buffer, so the list's data pointers stay
// valid while either of them lives.
class FakeBlockBuffer final : public platform::BlockBuffer {
  public:
    FakeBlockBuffer(EventLog& log, std::shared_ptr<std::vector<std::vector<std::byte>>> bytes)
        : m_log(log), m_bytes(std::move(bytes)) {}
    ~FakeBlockBuffer() override { m_log.record("release block buffer"); }

  private:
    EventLog& m_log;
    std::shared_ptr<std::vector<std::vector<std::byte>>> m_bytes;
};

}  // namespace

// ---- Sample buffers ----

std::vector<std::byte> float_bytes(const std::vector<float>& samples) {
    // The byte count is the sample count times sizeof(float); three samples give 3 * sizeof(float)
    // bytes. The copy is skipped when empty, because memcpy must not be given a null pointer even
    // for zero bytes.
    std::vector<std::byte> bytes(samples.size() * sizeof(float));
    if (!bytes.empty()) {
        std::memcpy(bytes.data(), samples.data(), bytes.size());
    }
    return bytes;
}

FakeSampleBuffer::FakeSampleBuffer(EventLog& log, std::vector<std::vector<std::byte>> buffers)
    : m_log(log),
      m_buffers(std::make_shared<std::vector<std::vector<std::byte>>>(std::move(buffers))) {}

FakeSampleBuffer::~FakeSampleBuffer() {
    m_log.record("release sample buffer");
}

// Builds the answer from the test's spoilers: the status is passed through, the list can be left
// out, one pointer can be nulled, the stated count can be made to disagree with the real one, and
// the block buffer can be left out. Each call makes a new block buffer over the same shared bytes.
platform::AudioBufferListAnswer FakeSampleBuffer::audio_buffer_list() {
    platform::AudioBufferListAnswer answer;
    answer.status = status;
    if (!omit_list) {
        platform::AudioBufferList list;
        for (std::size_t i = 0; i < m_buffers->size(); ++i) {
            auto& bytes = (*m_buffers)[i];
            // An index past the last buffer nulls nothing.
            const void* data = null_data_at == i ? nullptr : bytes.data();
            list.buffers.push_back({static_cast<std::uint32_t>(bytes.size()), data});
        }
        // Two real buffers with `stated_buffers` 3 report 3 while `buffers` holds two entries.
        list.number_buffers =
            stated_buffers.value_or(static_cast<std::uint32_t>(list.buffers.size()));
        answer.list = std::move(list);
    }
    if (!omit_block_buffer) {
        answer.block_buffer = std::make_shared<FakeBlockBuffer>(m_log, m_buffers);
    }
    return answer;
}

// ---- Streams ----

FakeStream::FakeStream(FakeScreenCapture& binding, int number)
    : m_binding(binding), m_number(number) {}

FakeStream::~FakeStream() {
    // Logs through the binding, which must outlive the stream because the stream holds a reference
    // to it.
    m_binding.log().record("release stream " + std::to_string(m_number));
}

// When the key fails, no handler or queue is set, so a later `deliver` returns false. A second
// successful call replaces both the handler and the queue.
platform::Result<void> FakeStream::add_audio_output(platform::SampleHandler handler) {
    auto done = m_binding.attempt("add output",
                                  "stream " + std::to_string(m_number) + ": add audio output");
    if (!done) {
        return done;
    }
    std::lock_guard lock(m_mutex);
    m_handler = std::make_shared<platform::SampleHandler>(std::move(handler));
    // A pool of one worker serves as the stream's serial queue.
    m_queue = std::make_unique<platform::WorkerPool>(1);
    m_queue->start();
    return done;
}

platform::Result<void> FakeStream::start_capture() {
    // Only a successful start marks the stream as capturing.
    auto done = m_binding.attempt("start", "stream " + std::to_string(m_number) + ": start");
    if (done) {
        std::lock_guard lock(m_mutex);
        m_capturing = true;
    }
    return done;
}

platform::Result<void> FakeStream::stop_capture() {
    auto done = m_binding.attempt("stop", "stream " + std::to_string(m_number) + ": stop");
    // A stop that reports failure has stopped all the same, as far as the fake knows.
    std::lock_guard lock(m_mutex);
    m_capturing = false;
    return done;
}

bool FakeStream::capturing() const {
    std::lock_guard lock(m_mutex);
    return m_capturing;
}

// Checks the stream and queues the task while holding the stream lock, then waits without it. This
// lets a handler call back into the stream, for instance `capturing()` or `stop_capture()`,
// without deadlocking.
bool FakeStream::deliver(std::unique_ptr<platform::SampleBuffer> samples,
                         platform::StreamOutputType type) {
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    // The flag is shared with the task, so after a timed-out wait returns, the late task still
    // writes to live memory.
    auto done = std::make_shared<Done>();
    {
        std::lock_guard lock(m_mutex);
        if (!m_capturing || !m_queue) {
            return false;
        }
        auto shared_samples =
            std::make_shared<std::unique_ptr<platform::SampleBuffer>>(std::move(samples));
        // Captures a copy of the handler pointer, so a handler that is replaced while running
        // stays alive until it returns.
        m_queue->spawn([handler = m_handler, shared_samples, type, done] {
            (*handler)(std::move(*shared_samples), type);
            std::lock_guard done_lock(done->mutex);
            done->done = true;
            done->changed.notify_all();
        });
    }
    std::unique_lock lock(done->mutex);
    // The predicate form gives the flag: true if the handler finished, false if the ten seconds
    // ran out first.
    return done->changed.wait_for(lock, kDeliveryLimit, [&] { return done->done; });
}

// ---- The binding ----

void FakeScreenCapture::fail(std::string key) {
    std::lock_guard lock(m_mutex);
    m_failures[std::move(key)] = true;
}

void FakeScreenCapture::succeed(const std::string& key) {
    std::lock_guard lock(m_mutex);
    m_failures.erase(key);
}

// Logs before taking the lock or checking the key, so failed attempts appear in the log too. The
// transparent comparator lets the key be looked up as a string_view and matched exactly.
platform::Result<void> FakeScreenCapture::attempt(std::string_view key, std::string line) {
    m_log.record(std::move(line));
    std::lock_guard lock(m_mutex);
    if (m_failures.contains(key)) {
        return platform::fail("injected failure of " + std::string(key));
    }
    return {};
}

std::shared_ptr<FakeStream> FakeScreenCapture::stream(int number) {
    std::lock_guard lock(m_mutex);
    // Numbers start at 1; 0, negative numbers, numbers beyond those created and streams already
    // released all give null, since only weak pointers are kept.
    if (number < 1 || static_cast<std::size_t>(number) > m_streams.size()) {
        return nullptr;
    }
    return m_streams[static_cast<std::size_t>(number - 1)].lock();
}

platform::Result<std::shared_ptr<platform::ShareableContent>> FakeScreenCapture::shareable_content(
    bool exclude_desktop_windows, bool on_screen_windows_only) {
    auto done = attempt("content", "content " + text_of(exclude_desktop_windows) + " " +
                                       text_of(on_screen_windows_only));
    if (!done) {
        return std::unexpected(done.error());
    }
    // Takes `display_count` and `applications` as they stand at this call.
    return std::make_shared<FakeContent>(m_log, display_count, applications);
}

platform::Result<std::shared_ptr<platform::ContentFilter>> FakeScreenCapture::display_filter(
    const std::shared_ptr<platform::Display>& display) {
    const auto& fake = dynamic_cast<const FakeDisplay&>(*display);
    auto done = attempt("display filter", "display filter " + std::to_string(fake.index));
    if (!done) {
        return std::unexpected(done.error());
    }
    return std::make_shared<FakeFilter>(m_log);
}

platform::Result<std::shared_ptr<platform::ContentFilter>> FakeScreenCapture::applications_filter(
    const std::shared_ptr<platform::Display>& display,
    const std::vector<std::shared_ptr<platform::RunningApplication>>& applications) {
    // Display 0 with one app "a.b" and one without an identifier logs "applications filter 0 a.b
    // (none)".
    std::string line =
        "applications filter " + std::to_string(dynamic_cast<const FakeDisplay&>(*display).index);
    for (const auto& application : applications) {
        line += " " + application->bundle_identifier().value_or("(none)");
    }
    auto done = attempt("applications filter", std::move(line));
    if (!done) {
        return std::unexpected(done.error());
    }
    return std::make_shared<FakeFilter>(m_log);
}

// Has no key, so creating a configuration cannot be made to fail.
std::shared_ptr<platform::StreamConfiguration> FakeScreenCapture::new_configuration() {
    return std::make_shared<FakeConfiguration>(m_log);
}

platform::Result<std::shared_ptr<platform::CaptureStream>> FakeScreenCapture::create_stream(
    const std::shared_ptr<platform::ContentFilter>& /*filter*/,
    const std::shared_ptr<platform::StreamConfiguration>& /*configuration*/) {
    // The number is chosen before the attempt, and a failed attempt stores nothing. With one
    // stream made and "stream" failing, every try logs "create stream 2", and the first success is
    // then numbered 2.
    int number = 0;
    {
        std::lock_guard lock(m_mutex);
        number = static_cast<int>(m_streams.size()) + 1;
    }
    auto done = attempt("stream", "create stream " + std::to_string(number));
    if (!done) {
        return std::unexpected(done.error());
    }
    auto stream = std::make_shared<FakeStream>(*this, number);
    std::lock_guard lock(m_mutex);
    m_streams.push_back(stream);
    return stream;
}

}  // namespace pellany::testing
