// The synthetic screen-capture binding. The video frame it delivers every second is
// given to the audio output as well, which must ignore it. When the environment names a file in
// PELLANY_SYNTHETIC_CAPTURE_LOG, each audio buffer adds a line there as it is handed to
// the output: its first sample's number and the wall-clock time in nanoseconds, so that
// a measurement can follow a buffer to the page.
#include "platform/synthetic_capture.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <thread>

#include "platform/runtime.h"

namespace pellany::platform {
namespace {

// At 16000 Hz one buffer is 20 ms, and 50 buffers make one second between frames; at 48000 Hz the
// same 50 buffers take about a third of a second.
constexpr std::size_t kBufferSamples = 320;
constexpr double kToneHz = 440.0;
constexpr std::size_t kBuffersPerFrame = 50;

// A half-amplitude 440 Hz sine taken at an absolute sample number, so the tone runs on without a
// jump from one buffer to the next; index 0 gives 0.
float synthetic_sample(std::uint64_t index, std::int64_t rate) {
    return static_cast<float>(0.5 *
                              std::sin(2.0 * std::numbers::pi * kToneHz *
                                       static_cast<double>(index) / static_cast<double>(rate)));
}

// Owns the samples, so a caller holding the block buffer can keep reading the data pointer after
// the sample buffer itself is released.
class HeldBytes final : public BlockBuffer {
  public:
    explicit HeldBytes(std::vector<float> samples) : samples(std::move(samples)) {}
    std::vector<float> samples;
};

class SyntheticAudio final : public SampleBuffer {
  public:
    explicit SyntheticAudio(std::vector<float> samples)
        : m_bytes(std::make_shared<HeldBytes>(std::move(samples))) {}
    AudioBufferListAnswer audio_buffer_list() override {
        AudioBufferList list;
        list.number_buffers = 1;
        // One mono buffer of 32-bit floats: 320 samples make 1280 bytes, and number_buffers
        // matches the one entry.
        list.buffers.push_back({static_cast<std::uint32_t>(m_bytes->samples.size() * sizeof(float)),
                                m_bytes->samples.data()});
        // Status 0, and m_bytes is shared rather than moved, so every call hands out a list over
        // the same bytes.
        return {0, std::move(list), m_bytes};
    }

  private:
    std::shared_ptr<HeldBytes> m_bytes;
};

// A video frame carries no audio: asking it for audio fails as the framework does.
class SyntheticFrame final : public SampleBuffer {
  public:
    // A nonzero status with neither list nor block buffer, which the audio output has to ignore.
    AudioBufferListAnswer audio_buffer_list() override { return {-12731, std::nullopt, nullptr}; }
};

class SyntheticDisplay final : public Display {};
class SyntheticFilter final : public ContentFilter {};

class SyntheticApplication final : public RunningApplication {
  public:
    SyntheticApplication(std::int32_t pid, std::string id, std::string name)
        : m_pid(pid), m_id(std::move(id)), m_name(std::move(name)) {}
    std::int32_t process_id() const override { return m_pid; }
    std::optional<std::string> bundle_identifier() const override { return m_id; }
    std::optional<std::string> application_name() const override { return m_name; }

  private:
    std::int32_t m_pid;
    std::string m_id;
    std::string m_name;
};

class SyntheticContent final : public ShareableContent {
  public:
    std::vector<std::shared_ptr<Display>> displays() override {
        return {std::make_shared<SyntheticDisplay>()};
    }
    std::vector<std::shared_ptr<RunningApplication>> applications() override {
        // Besides this process, the list holds an identifier with a space in it and a name made
        // only of whitespace.
        return {
            std::make_shared<SyntheticApplication>(static_cast<std::int32_t>(::getpid()),
                                                   "ai.pellany.desktop", "Pellany"),
            std::make_shared<SyntheticApplication>(4101, "us.zoom.xos", "zoom.us"),
            std::make_shared<SyntheticApplication>(4102, "com.example.bad id", "Bad id"),
            std::make_shared<SyntheticApplication>(4103, "com.apple.FaceTime", "FaceTime"),
            std::make_shared<SyntheticApplication>(4104, "com.example.blank", " \t"),
        };
    }
};

class SyntheticStream final : public CaptureStream {
  public:
    explicit SyntheticStream(std::int64_t rate) : m_rate(rate) {}
    // Stopping the source first means generate spawns nothing more onto m_queue while it is torn
    // down.
    ~SyntheticStream() override {
        stop_source();
        // The queue goes before the handler it runs.
        m_queue.reset();
    }

    Result<void> add_audio_output(SampleHandler handler) override {
        // The handler sits behind a shared pointer so each queued task copies the pointer, not the
        // function, and keeps it alive. A one-worker pool delivers buffers one at a time in order.
        // generate uses both members, so this has to come before start_capture.
        m_handler = std::make_shared<SampleHandler>(std::move(handler));
        m_queue = std::make_unique<WorkerPool>(1);
        m_queue->start();
        return {};
    }

    Result<void> start_capture() override {
        std::lock_guard lock(m_mutex);
        // stop_source moves the thread out, so after a stop the stream can start again.
        if (m_source.joinable()) {
            return fail("the stream already captures");
        }
        // Reset so that a restart after a stop does not end at once.
        m_stopping = false;
        m_source = std::thread([this] { generate(); });
        return {};
    }

    Result<void> stop_capture() override {
        stop_source();
        return {};
    }

  private:
    void stop_source() {
        std::thread source;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            // Joined outside the lock, because generate takes m_mutex on every round and would
            // never finish while this held it.
            source = std::move(m_source);
        }
        m_wake.notify_all();
        if (source.joinable()) {
            source.join();
        }
    }

    // Makes one buffer every kBufferSamples / rate seconds, on time however long the
    // handler takes, until stopped.
    void generate() {
        std::FILE* log = timing_log();
        const auto start = std::chrono::steady_clock::now();
        // In whole nanoseconds: 320 × 1e9 / 16000 gives 20,000,000; at 48000 Hz it rounds down to
        // 6,666,666.
        const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(kBufferSamples) *
                                                     1'000'000'000 / m_rate);
        for (std::uint64_t buffer = 0;; ++buffer) {
            {
                std::unique_lock lock(m_mutex);
                // Deadlines are counted from start, not from the last wake-up, so lateness does
                // not add up: buffer n is due at (n + 1) periods, and buffer 0 at 20 ms at 16000
                // Hz. The wait answers true only when stopped.
                if (m_wake.wait_until(lock, start + period * static_cast<std::int64_t>(buffer + 1),
                                      [this] { return m_stopping; })) {
                    break;
                }
            }
            std::vector<float> samples(kBufferSamples);
            // The number of the buffer's first sample: buffer 3 starts at 960.
            const std::uint64_t first = buffer * kBufferSamples;
            for (std::size_t i = 0; i < kBufferSamples; ++i) {
                samples[i] = synthetic_sample(first + i, m_rate);
            }
            // std::function needs a copyable callable, so the move-only sample buffer is wrapped
            // in a shared pointer and moved out once when the task runs.
            auto audio = std::make_shared<std::unique_ptr<SampleBuffer>>(
                std::make_unique<SyntheticAudio>(std::move(samples)));
            m_queue->spawn([handler = m_handler, audio, first, log] {
                if (log != nullptr) {
                    const auto now = std::chrono::system_clock::now().time_since_epoch();
                    std::fprintf(
                        log, "%llu %lld\n", static_cast<unsigned long long>(first),
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
                    // Flushed after each line so the file holds every line written, even if the
                    // process ends without closing it.
                    std::fflush(log);
                }
                (*handler)(std::move(*audio), StreamOutputType::Audio);
            });
            // After every 50th buffer (numbers 49, 99, …) a frame is queued right behind that
            // buffer's audio and goes to the same handler, marked Screen.
            if ((buffer + 1) % kBuffersPerFrame == 0) {
                m_queue->spawn([handler = m_handler] {
                    (*handler)(std::make_unique<SyntheticFrame>(), StreamOutputType::Screen);
                });
            }
        }
    }

    // Opened once and kept for the process, so that no stream's queue can outlive it.
    static std::FILE* timing_log() {
        // Initialised once, even across threads; opened for appending. It is null when the
        // variable is unset or the file cannot be opened, and then nothing is logged.
        static std::FILE* const log = [] {
            const char* path = std::getenv("PELLANY_SYNTHETIC_CAPTURE_LOG");
            return path != nullptr ? std::fopen(path, "a") : nullptr;
        }();
        return log;
    }

    std::int64_t m_rate;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_source;
    std::shared_ptr<SampleHandler> m_handler;
    std::unique_ptr<WorkerPool> m_queue;
};

class SyntheticScreenCapture final : public ScreenCapture {
  public:
    Result<std::shared_ptr<ShareableContent>> shareable_content(bool, bool) override {
        return std::make_shared<SyntheticContent>();
    }
    Result<std::shared_ptr<ContentFilter>> display_filter(
        const std::shared_ptr<Display>&) override {
        return std::make_shared<SyntheticFilter>();
    }
    Result<std::shared_ptr<ContentFilter>> applications_filter(
        const std::shared_ptr<Display>&,
        const std::vector<std::shared_ptr<RunningApplication>>&) override {
        return std::make_shared<SyntheticFilter>();
    }
    std::shared_ptr<StreamConfiguration> new_configuration() override {
        return std::make_shared<KeptConfiguration>();
    }
    Result<std::shared_ptr<CaptureStream>> create_stream(
        const std::shared_ptr<ContentFilter>&,
        const std::shared_ptr<StreamConfiguration>& configuration) override {
        // Any other configuration gets the default rate of 48000.
        const auto* kept = dynamic_cast<const KeptConfiguration*>(configuration.get());
        return std::make_shared<SyntheticStream>(kept != nullptr ? kept->sample_rate
                                                                 : KeptConfiguration().sample_rate);
    }
};

}  // namespace

// One binding for the whole process, made on first use.
ScreenCapture& synthetic_screen_capture() {
    static SyntheticScreenCapture binding;
    return binding;
}

// Gives, outside this file, the same sample values the streams generate.
float synthetic_audio_sample(std::uint64_t index, std::int64_t rate) {
    return synthetic_sample(index, rate);
}

}  // namespace pellany::platform
