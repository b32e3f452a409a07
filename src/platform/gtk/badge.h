// The application badge. Linux has no dock; the closest is the launcher entry count
// that docks and task bars of current desktops read from the session bus.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error.h"

namespace pellany::platform::gtk {

// Announces `count` (none clears it) for the application's desktop entry
// "<app_identifier>.desktop". Main thread.
[[nodiscard]] Result<void> publish_badge_count(std::string_view app_identifier,
                                               std::optional<std::uint64_t> count);

}  // namespace pellany::platform::gtk
