// Signatures come with the manifest, outside input. The first bytes of the input are the
// signed data's length; the rest splits into data and signature text. Checking must
// answer with a value whatever they hold, and the trusted comment's version rule too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/minisign.h"

namespace {
// A real public key (of a throwaway key pair), so that inputs get past the key.
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTE1Qjc0RDkxM0MzNDk1MgpSV1JTU2NN"
    "VDJYUmJrVEUvWVpaa1hIek0wWk9LZHo3VjkvUmd4eUhPOXpTUElsUVB3UmV3Vkd0Mgo=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t split = data[0] < size - 1 ? data[0] : size - 1;
    std::span<const unsigned char> signed_bytes(data + 1, split);
    const std::string_view signature(reinterpret_cast<const char*>(data) + 1 + split,
                                     size - 1 - split);
    const auto verified = pellany::update::verify_minisign(signed_bytes, signature, kPublicKey);
    static_cast<void>(pellany::update::check_signed_version(signature, "1.2.3"));
    if (verified) {
        static_cast<void>(
            pellany::update::check_signed_version(verified->trusted_comment, "1.2.3"));
    }
    return 0;
}
