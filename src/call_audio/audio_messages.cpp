// The audio handler of a capture stream and the conversion of float samples into the
// page's PCM messages.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/encoding.h"
#include "call_audio/call_audio.h"

namespace pellany::call_audio {
namespace {

constexpr std::size_t kFloatBytes = sizeof(float);
static_assert(kFloatBytes == 4 && std::numeric_limits<float>::is_iec559);

}  // namespace

std::string AudioChunk::to_json() const {
    // Base64 text needs no JSON escaping.
    std::string json;
    json.reserve(pcm.size() + 10);
    json += R"({"pcm":")";
    json += pcm;
    json += R"("})";
    return json;
}

std::int16_t to_pcm16(float sample) {
    // Comparisons with NaN are false, so NaN passes the clamp unchanged.
    if (sample < -1.0F) {
        sample = -1.0F;
    } else if (sample > 1.0F) {
        sample = 1.0F;
    }
    const float scaled = sample * 32767.0F;
    if (std::isnan(scaled)) {
        return 0;
    }
    // After the clamp the product lies within [-32767, 32767], so truncation toward
    // zero cannot leave the 16-bit range.
    return static_cast<std::int16_t>(scaled);
}

std::vector<AudioChunk> encode_audio_chunks(std::span<const std::byte> float_bytes) {
    const std::size_t samples = float_bytes.size() / kFloatBytes;
    std::vector<AudioChunk> chunks;
    chunks.reserve((samples + kChunkSamples - 1) / kChunkSamples);
    std::array<unsigned char, kChunkSamples * 2> pcm{};
    for (std::size_t first = 0; first < samples; first += kChunkSamples) {
        const std::size_t count = std::min(kChunkSamples, samples - first);
        for (std::size_t i = 0; i < count; ++i) {
            float sample = 0;
            std::memcpy(&sample, float_bytes.data() + (first + i) * kFloatBytes, kFloatBytes);
            const auto bits = static_cast<std::uint16_t>(to_pcm16(sample));
            pcm[2 * i] = static_cast<unsigned char>(bits & 0xFF);
            pcm[2 * i + 1] = static_cast<unsigned char>(bits >> 8);
        }
        chunks.push_back(AudioChunk{base::base64(std::as_bytes(std::span(pcm).first(count * 2)))});
    }
    return chunks;
}

namespace {

// Sends what one sample buffer holds; gives up on this sample buffer at the first
// failed send. The list and its block buffer are released on the way out.
void send_sample_buffer(const AudioHandler& handler, platform::SampleBuffer& samples) {
    const platform::AudioBufferListAnswer answer = samples.audio_buffer_list();
    if (answer.status != 0 || !answer.list || !answer.block_buffer ||
        answer.list->number_buffers != answer.list->buffers.size()) {
        return;
    }
    for (const platform::AudioBuffer& buffer : answer.list->buffers) {
        if (buffer.data == nullptr) {
            continue;
        }
        const std::size_t usable = buffer.byte_size - buffer.byte_size % kFloatBytes;
        const auto chunks =
            encode_audio_chunks(std::span(static_cast<const std::byte*>(buffer.data), usable));
        for (const AudioChunk& chunk : chunks) {
            if (!handler.channel->send(chunk.to_json())) {
                return;
            }
        }
    }
}

}  // namespace

void on_audio_samples(const AudioHandler& handler, std::unique_ptr<platform::SampleBuffer> samples,
                      platform::StreamOutputType type) {
    if (samples && type == platform::StreamOutputType::Audio) {
        send_sample_buffer(handler, *samples);
    }
    samples.reset();
}

}  // namespace pellany::call_audio
