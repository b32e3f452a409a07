/*
 * Wraps libsodium's base64 and SHA-256 routines. The two encoders share one helper that differs
 * only in the alphabet variant. Decoding takes the standard padded alphabet and rejects any
 * leftover character. The digest fills a fixed 32-byte array.
 */
#include "base/encoding.h"

#include <sodium.h>

#include <cstring>

namespace pellany::base {

namespace {

std::string encode_base64(std::span<const std::byte> bytes, int variant) {
    // The length includes the terminator. For example, 5 bytes in the original variant give 8
    // characters plus one zero, so 9 are allocated and 8 are kept.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), variant);
    // The encoder writes a terminating zero, which the text does not keep.
    text.resize(std::strlen(text.c_str()));
    return text;
}

}  // namespace

std::string base64(std::span<const std::byte> bytes) {
    return encode_base64(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::string base64url(std::span<const std::byte> bytes) {
    return encode_base64(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<std::vector<std::byte>> decode_base64(std::string_view text) {
    // This allows 3 bytes per 4 characters plus slack. For example, 8 characters get 9 bytes of
    // room for at most 6 decoded bytes, and the resize below trims to the real length.
    std::vector<std::byte> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // With `end` requested, the decoder can stop at a character it does not take. Requiring `end`
    // to reach the text's end makes such leftovers fail the whole text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

std::array<std::byte, kSha256Bytes> sha256(std::string_view text) {
    // This guarantees the array is exactly as large as what libsodium writes.
    static_assert(kSha256Bytes == crypto_hash_sha256_BYTES);
    std::array<std::byte, kSha256Bytes> digest{};
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                       reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return digest;
}

}  // namespace pellany::base
