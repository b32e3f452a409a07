// Call-audio capture: the `capture_call_audio` page command, which lists the
// applications whose audio can be captured and starts and stops one capture, and the
// audio handler that turns captured sample buffers into PCM messages for the page.
// Everything here talks to the system through the platform's screen-capture binding
// and program runner, so tests drive it with fakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/poisonable_mutex.h"
#include "platform/arguments.h"
#include "platform/channel.h"
#include "platform/program.h"
#include "platform/screen_capture.h"

namespace pellany::call_audio {

// ---- Managed state ----

// The one running capture of the process, registered empty at start-up. The stream
// holds its audio handler, and the handler holds the page's channel, so releasing the
// stream ends the channel.
struct CallAudio {
    static constexpr std::string_view kTypeName = "pellany_desktop::call_audio::mac::CallAudio";
    // The running capture; null when none runs.
    base::PoisonableMutex<std::shared_ptr<platform::CaptureStream>> stream;
};

// ---- Audio messages to the page ----

inline constexpr std::size_t kChunkSamples = 2250;
inline constexpr std::int64_t kSampleRate = 16000;

// One audio message: standard base64 (with padding) of at most 2250 signed 16-bit
// little-endian mono samples.
struct AudioChunk {
    std::string pcm;

    // {"pcm":"…"}, without white space.
    [[nodiscard]] std::string to_json() const;
};

// A float sample as a 16-bit one: clamped to [-1, 1], scaled by 32767 in single
// precision and truncated toward zero; NaN gives 0.
[[nodiscard]] std::int16_t to_pcm16(float sample);

// The samples of `float_bytes` (32-bit floats in the machine's byte order; a last
// partial sample is ignored) as chunks of at most 2250 samples, in order.
[[nodiscard]] std::vector<AudioChunk> encode_audio_chunks(std::span<const std::byte> float_bytes);

// What the stream's audio output holds: the channel of the "start" that made it.
struct AudioHandler {
    std::shared_ptr<platform::Channel> channel;
};

// The audio output handler, run on the capture queue for each sample buffer: sends
// every buffer of the sample buffer's audio buffer list as audio messages, all chunks
// of a buffer encoded before the first is sent. A failed send drops the rest of this
// sample buffer. The sample buffer is released before this returns.
void on_audio_samples(const AudioHandler& handler, std::unique_ptr<platform::SampleBuffer> samples,
                      platform::StreamOutputType type);

// ---- The capture command ----

enum class CallAudioAction { Apps, Start, Stop };

// An application whose audio can be captured.
struct AppEntry {
    std::string id;
    std::string name;

    friend bool operator==(const AppEntry&, const AppEntry&) = default;
};

inline constexpr std::size_t kMaxApps = 100;
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kDenied = "denied";

// The "action" argument: "apps", "start" or "stop" as a string, or an object with one
// of these as its only member and null as its value. Otherwise the reason the argument
// is invalid.
[[nodiscard]] std::expected<CallAudioAction, std::string> read_call_audio_action(
    const nlohmann::json& value);

// 1 to 255 bytes, each an ASCII letter or digit, "_", "." or "-".
[[nodiscard]] bool is_valid_bundle_id(std::string_view text);

// Whether the system version that `program` prints with "-productVersion" has a major
// number above 12. A program that cannot run, or prints no such number, says no.
[[nodiscard]] bool is_call_audio_supported(platform::ProgramRunner& runner,
                                           std::string_view program);

using Applications = std::vector<std::shared_ptr<platform::RunningApplication>>;

// The next application from `position` on that is not this process, has a valid bundle
// identifier and a name that is not blank; `position` moves past it. None at the end.
[[nodiscard]] std::optional<AppEntry> next_capturable_app(const Applications& applications,
                                                          std::size_t& position,
                                                          std::int32_t own_process_id);
// Every capturable application, in the content's order.
[[nodiscard]] std::vector<AppEntry> collect_capturable_apps(const Applications& applications,
                                                            std::int32_t own_process_id);
// Stable, by the full Unicode lower-case form of the name compared as UTF-8 bytes.
void sort_apps_by_name(std::vector<AppEntry>& apps);
// Drops each entry whose id equals the id of the entry kept just before it.
void dedup_apps_by_id(std::vector<AppEntry>& apps);
// [{"id":…,"name":…},…] without white space.
[[nodiscard]] std::string apps_to_json(const std::vector<AppEntry>& apps);

[[nodiscard]] std::string map_output_error(const platform::Error& error);
[[nodiscard]] std::string map_start_error(const platform::Error& error);
// Releases the poisoned lock.
[[nodiscard]] std::string map_lock_error(
    base::PoisonableMutex<std::shared_ptr<platform::CaptureStream>>::Poisoned poisoned);

// What the command reaches of the system.
struct CaptureSystem {
    platform::ProgramRunner& programs;
    platform::ScreenCapture& binding;
    std::int32_t process_id;
    // The program that prints the system's version.
    std::string_view version_program;
};

// `programs` and `binding` with this process and the compiled-in version program
// (/usr/bin/sw_vers unless a test build names another).
[[nodiscard]] CaptureSystem capture_system(platform::ProgramRunner& programs,
                                           platform::ScreenCapture& binding);

// The command's arguments once read.
struct CaptureRequest {
    CallAudioAction action = CallAudioAction::Apps;
    std::shared_ptr<platform::Channel> on_audio;
    std::optional<std::string> app;
};

// Reads "action", "onAudio" (required for every action) and "app" (optional), in this
// order; the first that fails gives the shell's invalid-argument error.
[[nodiscard]] platform::Result<CaptureRequest> read_capture_request(
    const platform::ArgumentReader& arguments);

// A JSON result for the page, or one of the error texts.
using CommandAnswer = std::expected<std::string, std::string>;

// Runs on the main thread and blocks it while the gate program runs and while the
// binding answers. The request's channel is released before this returns, unless a
// "start" succeeded: the new capture then holds it until it is stopped or replaced.
[[nodiscard]] CommandAnswer capture_call_audio(CallAudio& state, CaptureRequest request,
                                               const CaptureSystem& system);

}  // namespace pellany::call_audio
