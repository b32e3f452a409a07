// Byte encodings and digests that the sign-in hand-off, the command key and the audio
// messages share.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellany::base {

// RFC 4648 section 4: the standard alphabet, written with padding.
[[nodiscard]] std::string base64(std::span<const std::byte> bytes);
// RFC 4648 section 5: the URL-safe alphabet, written without padding.
[[nodiscard]] std::string base64url(std::span<const std::byte> bytes);
// RFC 4648 section 4, read strictly: the standard alphabet with its padding, and nothing
// else; a character left over, white space included, makes the whole text invalid.
[[nodiscard]] std::optional<std::vector<std::byte>> decode_base64(std::string_view text);

inline constexpr std::size_t kSha256Bytes = 32;

// The SHA-256 digest of `text`'s bytes.
[[nodiscard]] std::array<std::byte, kSha256Bytes> sha256(std::string_view text);

}  // namespace pellany::base
