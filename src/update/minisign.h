// Minisign signatures (https://jedisct1.github.io/minisign/), as release archives are
// signed: checking one against the compiled-in public key.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/semver.h"
#include "platform/error.h"

namespace pellany::update {

// What a good signature vouches for beyond the bytes.
struct VerifiedSignature {
    std::string trusted_comment;
};

// Checks `signature_base64` (the standard base64 of a whole minisign signature file)
// over `data` with `public_key_base64` (the standard base64 of a whole public-key
// file). Both algorithms count: "Ed" over the bytes and "ED" over their BLAKE2b-512
// digest. The key ids must be equal and the global signature over the signature and
// the trusted comment must hold.
[[nodiscard]] platform::Result<VerifiedSignature> verify_minisign(
    std::span<const unsigned char> data, std::string_view signature_base64,
    std::string_view public_key_base64);

// The "version:" rule of the trusted comment: of its tab-separated entries, the first
// that begins with "version:" must name `announced` (after the signed text loses its
// leading "v"s; compared as semantic versions when both parse, else as texts). A
// comment without such an entry passes, unless `signed_version` requires one.
enum class SignedVersion { Optional, Required };
[[nodiscard]] platform::Result<void> check_signed_version(
    std::string_view trusted_comment, std::string_view announced,
    SignedVersion signed_version = SignedVersion::Optional);

// What a downloaded release must pass before it is installed, checked by the
// application and again by the install helper: `version` (the announced one, in its
// usual form) is a semantic version newer than `current`, `signature` verifies over
// `archive` with `public_key`, and its trusted comment passes the "version:" rule for
// `version`. The install helper requires the "version:" entry: the version it is told
// comes from whoever started it, so only a signed one shows that the release is newer
// (an older archive, signed without the entry, would pass as any version).
[[nodiscard]] platform::Result<void> verify_release(
    std::span<const unsigned char> archive, std::string_view signature, std::string_view version,
    const base::SemVer& current, std::string_view public_key,
    SignedVersion signed_version = SignedVersion::Optional);

}  // namespace pellany::update
