// The managed record that the tray menu and the update flow share.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/poisonable_mutex.h"
#include "platform/menu.h"

namespace pellany::update {

// The "updates" entry's text while no run downloads and no version waits: what setup
// shows first and what a failed install returns to.
inline constexpr std::string_view kCheckText = "Check for updates";

struct UpdateStatus {
    static constexpr std::string_view kTypeName = "pellany_desktop::UpdateStatus";
    // The very "updates" entry that the tray menu shows.
    std::shared_ptr<platform::MenuItem> updates_item;
    // The version installed and waiting for a restart; set at most by successful
    // installs, never cleared.
    base::PoisonableMutex<std::optional<std::string>> ready_version;
    // Set while one run downloads and installs. Runs do not queue: a run that finds an
    // offer while another installs ends silently, so two never write the application
    // folder at once. An atomic flag, not a lock: it is never waited for.
    std::atomic<bool> installing = false;
};

}  // namespace pellany::update
