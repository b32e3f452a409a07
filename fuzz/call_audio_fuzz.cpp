// What call-audio capture reads from outside: the page's arguments of
// capture_call_audio, the text the system-version program prints, and the float samples
// of captured audio. The same input is tried as each. What comes out must keep its
// promises: an accepted request names one of the three actions with a channel, a
// version gate answers without touching anything else, and every audio message is
// {"pcm": base64 of 1 to 2250 samples}.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "call_audio/call_audio.h"
#include "platform/arguments.h"

namespace {

using namespace pellany;

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

class PrintingRunner final : public platform::ProgramRunner {
  public:
    explicit PrintingRunner(std::string output) : m_output(std::move(output)) {}
    platform::Result<platform::ProgramOutput> run(std::string_view, const std::vector<std::string>&,
                                                  std::string_view = {}) override {
        return platform::ProgramOutput{m_output, 0};
    }

  private:
    std::string m_output;
};

void try_arguments(const std::string& text) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        return;
    }
    auto page = platform::PageConnection::create([](std::function<void()>) {},
                                                 [](std::uint32_t, const std::string&) {});
    const platform::PageCommand command{"capture_call_audio", std::move(parsed), "main", nullptr,
                                        page};
    const auto request = call_audio::read_capture_request(platform::ArgumentReader(command));
    if (!request) {
        check(request.error().message.starts_with("invalid args `"));
        return;
    }
    check(request->on_audio != nullptr);
    if (request->app && call_audio::is_valid_bundle_id(*request->app)) {
        check(!request->app->empty() && request->app->size() <= 255);
    }
}

void try_audio(const std::uint8_t* data, std::size_t size) {
    const auto chunks =
        call_audio::encode_audio_chunks(std::span(reinterpret_cast<const std::byte*>(data), size));
    std::size_t samples = 0;
    for (const auto& chunk : chunks) {
        std::array<unsigned char, call_audio::kChunkSamples * 2 + 3> bytes{};
        std::size_t length = 0;
        check(sodium_base642bin(bytes.data(), bytes.size(), chunk.pcm.c_str(), chunk.pcm.size(),
                                nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0);
        check(length % 2 == 0 && length >= 2 && length <= call_audio::kChunkSamples * 2);
        for (std::size_t i = 0; i < length; i += 2) {
            const auto sample = static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8));
            // The clamp comes first, so nothing reaches -32768.
            check(sample != -32768);
        }
        samples += length / 2;
        check(chunk.to_json() == R"({"pcm":")" + chunk.pcm + R"("})");
    }
    check(samples == size / sizeof(float));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try_arguments(text);
    PrintingRunner runner(text);
    static_cast<void>(call_audio::is_call_audio_supported(runner, "/usr/bin/sw_vers"));
    try_audio(data, size);
    return 0;
}
