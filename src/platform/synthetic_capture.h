// A synthetic screen-capture binding: the source of audio of the end-to-end test build,
// which has no screen-capture framework to capture from. Its content holds one display
// and a few applications, this process among them; its streams make a 440 Hz tone in
// real time on a thread of their own and hand it to the audio output in buffers of 320
// samples on the output's serial capture queue, with one video frame a second besides.
#pragma once

#include <cstdint>

#include "platform/screen_capture.h"

namespace pellany::platform {

// Lives as long as the process.
[[nodiscard]] ScreenCapture& synthetic_screen_capture();

// Sample `index` of the tone, counted from the stream's start: the float nearest to
// 0.5 sin(2 pi 440 index / rate).
[[nodiscard]] float synthetic_audio_sample(std::uint64_t index, std::int64_t rate);

}  // namespace pellany::platform
