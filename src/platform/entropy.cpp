/*
 * Backs the EntropySource seam with getentropy(3) and turns 32 random bytes from any source into
 * the command key. SystemEntropy fills the caller's buffer chunk by chunk; make_command_key passes
 * a fill failure on unchanged and otherwise base64url-encodes the bytes.
 */
#include "platform/entropy.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "base/encoding.h"

namespace pellany::platform {
namespace {

// getentropy(3) answers at most this many bytes per call.
constexpr std::size_t kEntropyStep = 256;

class SystemEntropy final : public EntropySource {
  public:
    [[nodiscard]] Result<void> fill(std::span<std::byte> out) override {
        while (!out.empty()) {
            // A 600-byte buffer takes three calls: 256, 256, then 88 bytes.
            std::size_t step = std::min(out.size(), kEntropyStep);
            if (::getentropy(out.data(), step) != 0) {
                return fail("getentropy failed: " + std::generic_category().message(errno));
            }
            out = out.subspan(step);
        }
        return {};
    }
};

}  // namespace

EntropySource& system_entropy() {
    static SystemEntropy source;
    return source;
}

Result<std::string> make_command_key(EntropySource& entropy) {
    std::array<std::byte, kCommandKeyBytes> bytes{};
    // On failure no key is made and the bytes are discarded.
    if (auto filled = entropy.fill(bytes); !filled) {
        return std::unexpected(filled.error());
    }
    return base::base64url(bytes);
}

}  // namespace pellany::platform
