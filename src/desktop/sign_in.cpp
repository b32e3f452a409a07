// The browser sign-in hand-off: the page asks for a sign-in in the default browser, the
// result comes back as an auth link, and the page takes the code with its verifier.
// The verifier leaves the application only through `take_handoff`; the browser sees its
// PKCE challenge alone.
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "desktop/desktop.h"
#include "platform/diagnostics.h"

namespace pellany::desktop {
namespace {

// getentropy(3) answers at most this many bytes a call.
constexpr std::size_t kEntropyStep = 256;

bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Limits are inclusive, and an instant in the future has the age zero.
bool within(const platform::Clock& clock, platform::Clock::TimePoint instant,
            platform::Clock::Duration limit) {
    const auto age = std::max(clock.now() - instant, platform::Clock::Duration::zero());
    return age <= limit;
}

// Whether two states are equal, taking as long for a difference in the first byte as
// for one in the last, so that the time of a refusal tells nothing about the state.
// A difference in length shows at once: the length of the state is no secret.
bool same_state(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void stray_sign_in() {
    platform::diagnostic(kStraySignIn);
}

}  // namespace

std::optional<std::string> random_token(platform::EntropySource& entropy, std::size_t n) {
    std::vector<std::byte> bytes(n);
    std::span<std::byte> left(bytes);
    while (!left.empty()) {
        const std::size_t step = std::min(left.size(), kEntropyStep);
        if (!entropy.fill(left.first(step))) {
            return std::nullopt;
        }
        left = left.subspan(step);
    }
    return base::base64url(bytes);
}

bool is_token(std::string_view text, std::size_t min, std::size_t max) {
    return text.size() >= min && text.size() <= max && std::ranges::all_of(text, is_token_char);
}

bool passes_auth_link_rules(std::string_view code, std::string_view state) {
    return is_token(code, 43, 43) && is_token(state, 16, 64);
}

// RFC 7636 section 4.2, the S256 method:
// https://www.rfc-editor.org/rfc/rfc7636#section-4.2
std::string pkce_challenge(std::string_view verifier) {
    return base::base64url(base::sha256(verifier));
}

std::expected<void, std::string> begin_browser_sign_in(platform::App& app, PendingSignIn& pending) {
    // Both tokens are drawn before either is tested.
    auto verifier = random_token(app.entropy(), kVerifierBytes);
    auto state = random_token(app.entropy(), kStateBytes);
    if (!verifier || !state) {
        return std::unexpected(std::string(kNoRandomness));
    }
    // The challenge and the state need no escaping: both are base64url.
    const std::string url = join_path(production_origin(), "/app/desktop").href() +
                            "?challenge=" + pkce_challenge(*verifier) + "&state=" + *state;
    const platform::Clock::TimePoint started = app.clock().now();
    // A poisoned slot keeps whatever it holds; the new record is dropped.
    {
        auto slot = pending.slot.lock();
        if (!slot) {
            return std::unexpected(std::string(kBusy));
        }
        **slot = SignInRecord{std::move(*verifier), std::move(*state), started};
    }
    // The lock is released before the browser opens; a browser that does not open
    // has written its own line and the sign-in stays pending.
    open_in_browser(app, url);
    return {};
}

std::optional<HandoffResult> take_handoff(platform::App& app, ReadyHandoff& ready) {
    std::optional<HandoffRecord> record;
    {
        auto slot = ready.slot.lock();
        if (!slot) {
            return std::nullopt;
        }
        record = std::exchange(**slot, std::nullopt);
    }
    // An expired hand-off is gone all the same: the first take that finds it drops it.
    if (!record || !within(app.clock(), record->received, kHandoffLimit)) {
        return std::nullopt;
    }
    return HandoffResult{std::move(record->code), std::move(record->verifier)};
}

void complete_sign_in(platform::App& app, std::string_view code, std::string_view state) {
    PendingSignIn& pending = app.state().get<PendingSignIn>();
    ReadyHandoff& ready = app.state().get<ReadyHandoff>();

    // A link that completes nothing leaves the pending sign-in where it was, so
    // that the right link can still arrive within its time.
    std::string verifier;
    {
        auto slot = pending.slot.lock();
        if (!slot) {
            return;
        }
        std::optional<SignInRecord>& record = **slot;
        if (!record || !same_state(state, record->state) ||
            !within(app.clock(), record->started, kSignInLimit)) {
            stray_sign_in();
            return;
        }
        verifier = std::move(record->verifier);
        record.reset();
    }

    // The pending lock is released before this one is taken: never both at once.
    {
        auto slot = ready.slot.lock();
        if (slot) {
            **slot = HandoffRecord{std::string(code), std::move(verifier), app.clock().now()};
        }
    }

    // The page that takes the hand-off, shown whether or not it could be stored.
    show_main(app, join_path(production_origin(), "/desktop/handoff"));
}

}  // namespace pellany::desktop
