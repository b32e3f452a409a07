// The capture command on the synthetic source of the end-to-end build: real threads,
// real time, and the tone arriving on the channel sample for sample.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "call_audio/call_audio.h"
#include "platform/synthetic_capture.h"
#include "support/fake_page.h"
#include "support/fake_program_runner.h"

namespace pellany::call_audio {
namespace {

using testing::FakeChannel;

// Bounds a source that never delivers; asserts no time.
constexpr auto kWaitLimit = std::chrono::seconds(20);

// The "pcm" member is read as standard base64 through libsodium, then as little-endian 16-bit
// samples: bytes 0x34, 0x12 give 0x1234.
std::vector<std::int16_t> decode(const std::string& json) {
    const std::string pcm = nlohmann::json::parse(json).at("pcm");
    std::vector<unsigned char> bytes(pcm.size());
    std::size_t length = 0;
    EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), pcm.c_str(), pcm.size(), nullptr,
                                &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    std::vector<std::int16_t> samples;
    // i + 1 < length drops an odd trailing byte instead of reading past the decoded bytes.
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        samples.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return samples;
}

TEST(SyntheticSource, ListsItsApplicationsAndStreamsTheToneUntilStopped) {
    testing::FakeProgramRunner runner;
    CallAudio state;
    // The synthetic source is used with the real process id of the test.
    const CaptureSystem system{runner, platform::synthetic_screen_capture(),
                               static_cast<std::int32_t>(::getpid()), "/usr/bin/sw_vers"};

    // "apps" needs no channel, so nullptr is passed.
    auto apps = capture_call_audio(state, {CallAudioAction::Apps, nullptr, std::nullopt}, system);
    EXPECT_EQ(apps, R"([{"id":"com.apple.FaceTime","name":"FaceTime"},)"
                    R"({"id":"us.zoom.xos","name":"zoom.us"}])");

    auto record = std::make_shared<FakeChannel::Record>();
    ASSERT_EQ(
        capture_call_audio(
            state, {CallAudioAction::Start, std::make_shared<FakeChannel>(record), "us.zoom.xos"},
            system),
        "null");
    // Polls every 10 ms until four messages arrive, failing only when the limit passes.
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    for (;;) {
        {
            std::lock_guard lock(record->mutex);
            if (record->sent.size() >= 4) {
                break;
            }
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no audio arrived";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(capture_call_audio(state, {CallAudioAction::Stop, nullptr, std::nullopt}, system),
              "null");

    std::lock_guard lock(record->mutex);
    // The stop released the channel, and nothing was sent after its end notice.
    ASSERT_TRUE(record->ended.has_value());
    // The end notice counts every message sent, so none followed it.
    EXPECT_EQ(*record->ended, record->sent.size());
    // index runs across messages, so the tone must continue unbroken from one message to the next.
    std::uint64_t index = 0;
    for (const std::string& message : record->sent) {
        for (std::int16_t sample : decode(message)) {
            ASSERT_EQ(sample, to_pcm16(platform::synthetic_audio_sample(index, kSampleRate)))
                << "sample " << index;
            ++index;
        }
    }
    // The four or more messages must have carried at least 1280 samples between them.
    EXPECT_GE(index, 4U * 320U);
}

}  // namespace
}  // namespace pellany::call_audio
