// The audio handler: float samples to 16-bit PCM, chunking, base64 and the messages
// sent on the page's channel.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "call_audio/call_audio.h"
#include "support/fake_page.h"
#include "support/fake_screen_capture.h"

namespace pellany::call_audio {
namespace {

using testing::EventLog;
using testing::FakeChannel;
using testing::FakeSampleBuffer;
using testing::float_bytes;

// The samples of one message, read back from its JSON text.
std::vector<std::int16_t> decode_message(const std::string& json) {
    // Exactly one key is allowed, so a message with any extra field fails here.
    const auto parsed = nlohmann::json::parse(json);
    EXPECT_EQ(parsed.size(), 1U);
    const std::string pcm = parsed.at("pcm").get<std::string>();
    std::vector<unsigned char> bytes(pcm.size());
    std::size_t length = 0;
    // Decodes standard base64 with padding, not the URL-safe alphabet; a nonzero return marks text
    // that is not valid base64.
    EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), pcm.c_str(), pcm.size(), nullptr,
                                &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0)
        << pcm;
    std::vector<std::int16_t> samples;
    // Pairs the bytes low byte first, so the wire order is little-endian; a lone trailing byte is
    // skipped by the i + 1 < length bound.
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        samples.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return samples;
}

// Repeats every 200 samples, rising from -1.0 in steps of 0.01; i = 150 gives 0.5. Lost or
// reordered samples therefore show up in the comparison.
std::vector<float> ramp(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(i % 200) / 100.0F - 1.0F;
    }
    return samples;
}

class AudioMessagesTest : public ::testing::Test {
  protected:
    // The handler's channel and the fixture share one Record, so everything sent is read back
    // through record, under its mutex.
    AudioMessagesTest()
        : record(std::make_shared<FakeChannel::Record>()),
          handler{std::make_shared<FakeChannel>(record)} {}

    std::unique_ptr<FakeSampleBuffer> sample_buffer(std::vector<std::vector<std::byte>> buffers) {
        return std::make_unique<FakeSampleBuffer>(log, std::move(buffers));
    }
    void handle(std::unique_ptr<FakeSampleBuffer> samples,
                platform::StreamOutputType type = platform::StreamOutputType::Audio) {
        on_audio_samples(handler, std::move(samples), type);
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(record->mutex);
        return record->sent;
    }

    EventLog log;
    std::shared_ptr<FakeChannel::Record> record;
    AudioHandler handler;
};

// The sample is clamped to [-1, 1], multiplied by 32767 and truncated toward zero: 0.5 gives
// 16383.5 and so 16383, and 0.25 gives 8191. The range is symmetric, so -1 maps to -32767, never
// -32768, and NaN of either sign maps to 0.
TEST(AudioConversion, ClampsScalesAndTruncates) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const struct {
        float input;
        std::int16_t output;
    } cases[] = {
        {1.0F, 32767},
        {2.0F, 32767},
        {kInf, 32767},
        {-1.0F, -32767},
        {-3.0F, -32767},
        {-kInf, -32767},
        {0.5F, 16383},
        {-0.5F, -16383},
        {0.25F, 8191},
        {0.00001F, 0},
        {-0.00001F, 0},
        {0.0F, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {-std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::denorm_min(), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_pcm16(c.input), c.output) << c.input;
    }
}

TEST_F(AudioMessagesTest, ConvertedSamplesReachThePageLittleEndianInOrder) {
    handle(sample_buffer({float_bytes({1.0F, -1.0F, 0.5F, -0.5F, 0.25F, NAN, -3.0F})}));
    const auto sent = messages();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(decode_message(sent[0]),
              (std::vector<std::int16_t>{32767, -32767, 16383, -16383, 8191, 0, -32767}));
    // {"pcm":"…"} without white space: ten bytes around the base64 text.
    EXPECT_TRUE(sent[0].starts_with(R"({"pcm":")"));
    EXPECT_TRUE(sent[0].ends_with(R"("})"));
}

// Chunks hold at most 2250 samples, so 4501 gives 2250, 2250 and 1, and zero samples send nothing.
// sent is cleared first because the fixture lives across the cases.
TEST_F(AudioMessagesTest, BuffersAreCutIntoChunksOfAtMost2250Samples) {
    const struct {
        std::size_t samples;
        std::vector<std::size_t> chunk_sizes;
    } cases[] = {
        {0, {}},
        {1, {1}},
        {2250, {2250}},
        {2251, {2250, 1}},
        {4500, {2250, 2250}},
        {4501, {2250, 2250, 1}},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(record->mutex);
            record->sent.clear();
        }
        const auto input = ramp(c.samples);
        handle(sample_buffer({float_bytes(input)}));
        const auto sent = messages();
        ASSERT_EQ(sent.size(), c.chunk_sizes.size()) << c.samples;
        std::vector<std::int16_t> all;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const auto samples = decode_message(sent[i]);
            EXPECT_EQ(samples.size(), c.chunk_sizes[i]) << c.samples << " chunk " << i;
            all.insert(all.end(), samples.begin(), samples.end());
        }
        ASSERT_EQ(all.size(), input.size());
        for (std::size_t i = 0; i < input.size(); ++i) {
            // Every sample is compared, so nothing is lost, duplicated or reordered across chunk
            // boundaries.
            ASSERT_EQ(all[i], to_pcm16(input[i])) << "sample " << i;
        }
    }
}

// 2250 samples are 4500 bytes. 4500 is a multiple of 3, so base64 gives 4500 / 3 × 4 = 6000
// characters without padding, and 6010 with the ten bytes of JSON around them. One sample is 2
// bytes, which encode to 4 characters ending in a single =.
TEST_F(AudioMessagesTest, AFullChunkIs6000Base64CharactersAndOneSampleIsFour) {
    handle(sample_buffer({float_bytes(ramp(2251))}));
    const auto sent = messages();
    ASSERT_EQ(sent.size(), 2U);
    const std::string full = nlohmann::json::parse(sent[0]).at("pcm");
    const std::string last = nlohmann::json::parse(sent[1]).at("pcm");
    EXPECT_EQ(full.size(), 6000U);
    EXPECT_EQ(full.find('='), std::string::npos);
    EXPECT_EQ(sent[0].size(), 6010U);
    EXPECT_EQ(last.size(), 4U);
    EXPECT_TRUE(last.ends_with("=") && !last.ends_with("=="));
}

// Two floats take 8 bytes; the 2 extra bytes are less than a whole sample and send nothing.
TEST_F(AudioMessagesTest, BytesBeyondTheLastWholeSampleAreIgnored) {
    auto bytes = float_bytes({0.5F, -0.5F});
    bytes.push_back(std::byte{0x12});
    bytes.push_back(std::byte{0x34});
    ASSERT_EQ(bytes.size(), 10U);
    handle(sample_buffer({bytes}));
    const auto sent = messages();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(decode_message(sent[0]), (std::vector<std::int16_t>{16383, -16383}));
}

// The 1 sample left over from the first buffer is sent alone rather than joined with the second
// buffer's 3, so a chunk never spans buffers.
TEST_F(AudioMessagesTest, EveryMessageOfTheFirstBufferGoesBeforeTheSecondBuffer) {
    handle(sample_buffer(
        {float_bytes(std::vector<float>(2251, 0.5F)), float_bytes(std::vector<float>(3, -0.5F))}));
    const auto sent = messages();
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_EQ(decode_message(sent[0]), std::vector<std::int16_t>(2250, 16383));
    EXPECT_EQ(decode_message(sent[1]), std::vector<std::int16_t>(1, 16383));
    EXPECT_EQ(decode_message(sent[2]), std::vector<std::int16_t>(3, -16383));
}

// Of the four buffers, the first is empty, the second reports no data through null_data_at, and
// the last holds a single byte, less than one float. Only the 0.25 buffer sends, giving 8191.
TEST_F(AudioMessagesTest, EmptyBuffersAndBuffersWithoutDataSendNothingForThemselves) {
    auto samples = sample_buffer({{}, float_bytes({0.5F}), float_bytes({0.25F}), {std::byte{1}}});
    samples->null_data_at = 1;
    handle(std::move(samples));
    const auto sent = messages();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(decode_message(sent[0]), (std::vector<std::int16_t>{8191}));
}

// With page_gone set, every send fails. The first failure ends that sample buffer, so its
// remaining chunk and its second buffer are never tried. The next call starts fresh and sends all
// three messages once the page is back.
TEST_F(AudioMessagesTest, AFailedSendDropsTheRestOfThatSampleBufferOnly) {
    {
        std::lock_guard lock(record->mutex);
        record->page_gone = true;
    }
    handle(sample_buffer({float_bytes(ramp(4500)), float_bytes({0.5F})}));
    {
        std::lock_guard lock(record->mutex);
        // One attempt, the first; nothing after it of that sample buffer.
        EXPECT_EQ(record->attempts, 1U);
        record->page_gone = false;
    }
    EXPECT_TRUE(messages().empty());
    handle(sample_buffer({float_bytes(ramp(4500)), float_bytes({0.5F})}));
    EXPECT_EQ(messages().size(), 3U);
}

TEST_F(AudioMessagesTest, ASampleBufferOfAnotherOutputTypeIsReleasedUnread) {
    // Only the Audio output type is read; Screen and Microphone buffers are released without their
    // data being touched.
    for (auto type : {platform::StreamOutputType::Screen, platform::StreamOutputType::Microphone}) {
        log.clear();
        handle(sample_buffer({float_bytes({0.5F})}), type);
        EXPECT_TRUE(messages().empty());
        // The list was never asked for, so no block buffer was made.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"release sample buffer"}));
    }
}

TEST_F(AudioMessagesTest, AListThatDoesNotAddUpIsDroppedAndEverythingReleased) {
    // Each spoiler breaks one part: a nonzero status, no list, no block buffer, or a stated buffer
    // count other than the one buffer present. Any of these drops the whole sample buffer.
    const std::vector<std::function<void(FakeSampleBuffer&)>> spoilers = {
        [](FakeSampleBuffer& s) { s.status = -12737; },
        [](FakeSampleBuffer& s) { s.omit_list = true; },
        [](FakeSampleBuffer& s) { s.omit_block_buffer = true; },
        [](FakeSampleBuffer& s) { s.stated_buffers = 2; },
        [](FakeSampleBuffer& s) { s.stated_buffers = 0; },
    };
    for (std::size_t i = 0; i < spoilers.size(); ++i) {
        log.clear();
        auto samples = sample_buffer({float_bytes({0.5F})});
        spoilers[i](*samples);
        handle(std::move(samples));
        EXPECT_TRUE(messages().empty()) << i;
        // The sample buffer is released exactly once, and last, whatever went wrong.
        EXPECT_EQ(log.lines_of("release sample buffer").size(), 1U) << i;
        EXPECT_EQ(log.lines().back(), "release sample buffer") << i;
    }
}

TEST_F(AudioMessagesTest, TheListGoesBeforeTheSampleBufferOnEveryPath) {
    // The block buffer is released before the sample buffer, both after a normal send and when the
    // send fails.
    handle(sample_buffer({float_bytes({0.5F})}));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"release block buffer", "release sample buffer"}));
    log.clear();
    {
        std::lock_guard lock(record->mutex);
        record->page_gone = true;
    }
    handle(sample_buffer({float_bytes({0.5F})}));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"release block buffer", "release sample buffer"}));
}

}  // namespace
}  // namespace pellany::call_audio
