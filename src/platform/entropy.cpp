#include "platform/entropy.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace pellany::platform {
namespace {

// getentropy(3) answers at most this many bytes per call.
constexpr std::size_t kEntropyStep = 256;

class SystemEntropy final : public EntropySource {
  public:
    [[nodiscard]] Result<void> fill(std::span<std::byte> out) override {
        while (!out.empty()) {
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
    if (auto filled = entropy.fill(bytes); !filled) {
        return std::unexpected(filled.error());
    }
    constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string key(sodium_base64_ENCODED_LEN(kCommandKeyBytes, kVariant), '\0');
    sodium_bin2base64(key.data(), key.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), kVariant);
    // The encoder writes a terminating zero, which the text does not keep.
    key.resize(std::strlen(key.c_str()));
    return key;
}

}  // namespace pellany::platform
