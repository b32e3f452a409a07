// Helpers shared by the call-audio sources. Nothing outside src/call_audio includes this.
#pragma once

#include <string>

#include "platform/screen_capture.h"

namespace pellany::call_audio::detail {

// The application's bundle identifier as the list and the filter compare it: a missing
// text is empty, and each ill-formed UTF-8 sequence becomes U+FFFD.
[[nodiscard]] std::string bundle_identifier_of(const platform::RunningApplication& application);

}  // namespace pellany::call_audio::detail
