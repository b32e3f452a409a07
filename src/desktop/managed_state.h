// The application's managed state: the four records kept in the window shell's state
// registry, each behind its own mutex. No code holds two of these mutexes at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/poisonable_mutex.h"
#include "call_audio/call_audio.h"
#include "platform/clock.h"
#include "platform/menu.h"
#include "update/status.h"

namespace pellany::desktop {

// A browser sign-in waiting for its link.
struct SignInRecord {
    std::string verifier;
    std::string state;
    platform::Clock::TimePoint started;
};

// A completed sign-in waiting for the page to take it.
struct HandoffRecord {
    std::string code;
    std::string verifier;
    platform::Clock::TimePoint received;
};

struct PendingSignIn {
    static constexpr std::string_view kTypeName = "pellany_desktop::PendingSignIn";
    base::PoisonableMutex<std::optional<SignInRecord>> slot;
};

struct ReadyHandoff {
    static constexpr std::string_view kTypeName = "pellany_desktop::ReadyHandoff";
    base::PoisonableMutex<std::optional<HandoffRecord>> slot;
};

// The running call-audio capture belongs to the call-audio module, which must not
// depend on this one.
using call_audio::CallAudio;

// Shared with the update flow, which defines it.
using update::UpdateStatus;

}  // namespace pellany::desktop
