// The system-version gate of call-audio capture: the screen-capture framework's audio
// capture needs major version 13 or later.
#include "base/text.h"
#include "call_audio/call_audio.h"

namespace pellany::call_audio {
namespace {

// An unsigned 32-bit decimal number with at most one leading "+", and nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

bool is_call_audio_supported(platform::ProgramRunner& runner, std::string_view program) {
    // The exit status is not consulted: the printed version is what counts.
    const auto output = runner.run(program, {"-productVersion"});
    if (!output || !base::is_valid_utf8(output->standard_output)) {
        return false;
    }
    const std::string_view version = base::trim_white_space(output->standard_output);
    const auto major = parse_u32(version.substr(0, version.find('.')));
    return major && *major > 12;
}

}  // namespace pellany::call_audio
