// One sample buffer of 2250 samples (one full message) and one of 10 seconds at the
// stream's 16000 Hz, each converted and encoded as the audio handler does, and beside
// it the limit: the same number of PCM bytes copied as they are and base64-encoded by
// libsodium in the same chunks. Items are samples; bytes are PCM bytes (two a sample).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "call_audio/call_audio.h"

namespace {

using pellany::call_audio::kChunkSamples;
using pellany::call_audio::kSampleRate;

std::vector<std::byte> sine_bytes(std::size_t samples) {
    std::vector<float> wave(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        wave[i] = 0.8F * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 *
                                                     static_cast<double>(i) / kSampleRate));
    }
    std::vector<std::byte> bytes(samples * sizeof(float));
    std::memcpy(bytes.data(), wave.data(), bytes.size());
    return bytes;
}

void report(benchmark::State& state, std::size_t samples) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * samples * 2));
}

// What the handler does for one buffer before its sends: convert, chunk, encode, and
// write each message's JSON text.
void convert_and_encode(benchmark::State& state) {
    const auto samples = static_cast<std::size_t>(state.range(0));
    const auto bytes = sine_bytes(samples);
    for (auto _ : state) {
        const auto chunks = pellany::call_audio::encode_audio_chunks(bytes);
        for (const auto& chunk : chunks) {
            auto json = chunk.to_json();
            benchmark::DoNotOptimize(json);
        }
    }
    report(state, samples);
}

// The limit: the PCM bytes are already there and only copied, then base64-encoded in
// the same chunks, with no conversion and no JSON text.
void copy_and_base64(benchmark::State& state) {
    const auto samples = static_cast<std::size_t>(state.range(0));
    const std::vector<unsigned char> source(samples * 2, 0x5A);
    std::vector<unsigned char> copy(source.size());
    constexpr std::size_t kChunkBytes = kChunkSamples * 2;
    std::string text(sodium_base64_ENCODED_LEN(kChunkBytes, sodium_base64_VARIANT_ORIGINAL), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), source.data(), source.size());
        for (std::size_t first = 0; first < copy.size(); first += kChunkBytes) {
            const std::size_t size = std::min(kChunkBytes, copy.size() - first);
            sodium_bin2base64(text.data(), text.size(), copy.data() + first, size,
                              sodium_base64_VARIANT_ORIGINAL);
            benchmark::DoNotOptimize(text.data());
        }
        benchmark::ClobberMemory();
    }
    report(state, samples);
}

constexpr std::int64_t kOneMessage = kChunkSamples;
constexpr std::int64_t kTenSeconds = 10 * kSampleRate;

BENCHMARK(convert_and_encode)->Arg(kOneMessage)->Arg(kTenSeconds)->Unit(benchmark::kMicrosecond);
BENCHMARK(copy_and_base64)->Arg(kOneMessage)->Arg(kTenSeconds)->Unit(benchmark::kMicrosecond);

}  // namespace
