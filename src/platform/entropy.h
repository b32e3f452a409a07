// The system's entropy source as a seam, and the per-process command key made from it.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "platform/error.h"

namespace pellany::platform {

class EntropySource {
  public:
    virtual ~EntropySource() = default;
    // Fills all of `out` with random bytes, or fails naming the system error.
    [[nodiscard]] virtual Result<void> fill(std::span<std::byte> out) = 0;
};

// getentropy(3), asked in steps of at most 256 bytes (its limit); lives as long as the
// process.
[[nodiscard]] EntropySource& system_entropy();

inline constexpr std::size_t kCommandKeyBytes = 32;

// A new command key: 32 random bytes as URL-safe base64 without padding (43 characters).
[[nodiscard]] Result<std::string> make_command_key(EntropySource& entropy);

}  // namespace pellany::platform
