/*
 * Verifies a minisign signature over downloaded bytes and ties its signed trusted comment to the
 * announced release version. file_lines splits the base64 public-key and signature files into
 * lines. read_public_key and read_signature decode those lines into fixed-size records.
 * verify_minisign then checks the key ids, the Ed25519 signature over the data or its BLAKE2b
 * digest, and the global signature over signature plus comment. verify_release runs the
 * newer-version check, then verify_minisign, then check_signed_version on the resulting comment,
 * in that order.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/semver.h"
#include "update/manifest.h"

namespace pellany::update {
namespace {

using platform::fail;
using platform::Result;

// An 8-byte key id follows the two algorithm bytes in both key and signature lines; the layouts
// below index by it.
constexpr std::size_t kKeyIdSize = 8;
// Both prefixes are only checked for presence; the untrusted comment's text is never used.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The lines of a minisign file carried as base64 (`what` names it for the error); the
// last line break is optional, and "\r\n" counts as one line break as the tool writes
// on some systems.
Result<std::vector<std::string>> file_lines(std::string_view file_base64, std::string_view what) {
    auto file = base::decode_base64(file_base64);
    if (!file) {
        return fail(std::string(what) + " is not valid base64");
    }
    std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    std::vector<std::string> lines;
    // A trailing line break adds no empty line: "a\nb\n" and "a\nb" both give two lines, while
    // "a\n\nb" gives three with an empty middle.
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

struct PublicKey {
    std::array<unsigned char, kKeyIdSize> key_id;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

Result<PublicKey> read_public_key(std::string_view file_base64) {
    auto lines = file_lines(file_base64, "the updater's public key");
    if (!lines) {
        return std::unexpected(lines.error());
    }
    // Exactly two lines, the comment and the key; an extra blank line makes three and fails.
    if (lines->size() != 2 || !(*lines)[0].starts_with(kUntrustedPrefix)) {
        return fail("the updater's public key is not a minisign public-key file");
    }
    auto raw = base::decode_base64((*lines)[1]);
    // 2 algorithm bytes, 8 key-id bytes and 32 key bytes make 42 bytes; any other length or
    // algorithm is refused.
    if (!raw || raw->size() != 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES ||
        std::memcmp(raw->data(), "Ed", 2) != 0) {
        return fail("the updater's public key is not an Ed25519 minisign key");
    }
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, kKeyIdSize);
    std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdSize, key.key.size());
    return key;
}

struct Signature {
    // Set for "ED" signatures, which sign the BLAKE2b digest of the data rather than the data.
    bool prehashed = false;
    std::array<unsigned char, kKeyIdSize> key_id;
    std::array<unsigned char, crypto_sign_BYTES> signature;
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_signature;
};

Result<Signature> read_signature(std::string_view file_base64) {
    auto lines = file_lines(file_base64, "the signature");
    if (!lines) {
        return std::unexpected(lines.error());
    }
    // Four lines in fixed roles: untrusted comment, signature, trusted comment, global signature.
    if (lines->size() != 4 || !(*lines)[0].starts_with(kUntrustedPrefix) ||
        !(*lines)[2].starts_with(kTrustedPrefix)) {
        return fail("the signature is not a minisign signature file");
    }
    auto raw = base::decode_base64((*lines)[1]);
    // 2 + 8 + 64 = 74 bytes.
    if (!raw || raw->size() != 2 + kKeyIdSize + crypto_sign_BYTES) {
        return fail("the signature line of the signature file is malformed");
    }
    Signature signature;
    // The two markers differ only in case; any other pair is refused.
    if (std::memcmp(raw->data(), "ED", 2) == 0) {
        signature.prehashed = true;
    } else if (std::memcmp(raw->data(), "Ed", 2) != 0) {
        return fail("the signature uses an unsupported algorithm");
    }
    std::memcpy(signature.key_id.data(), raw->data() + 2, kKeyIdSize);
    std::memcpy(signature.signature.data(), raw->data() + 2 + kKeyIdSize, crypto_sign_BYTES);
    // Kept without its prefix, exactly as the global signature covers it.
    signature.trusted_comment = std::string((*lines)[2].substr(kTrustedPrefix.size()));
    auto global = base::decode_base64((*lines)[3]);
    if (!global || global->size() != crypto_sign_BYTES) {
        return fail("the global signature of the signature file is malformed");
    }
    std::memcpy(signature.global_signature.data(), global->data(), crypto_sign_BYTES);
    return signature;
}

}  // namespace

Result<VerifiedSignature> verify_minisign(std::span<const unsigned char> data,
                                          std::string_view signature_base64,
                                          std::string_view public_key_base64) {
    // Only a negative result is a failure; a repeat call returns 1 and passes.
    if (sodium_init() < 0) {
        return fail("the signature library could not start");
    }
    auto key = read_public_key(public_key_base64);
    if (!key) {
        return std::unexpected(key.error());
    }
    auto signature = read_signature(signature_base64);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    // Compared before any cryptography, so a signature from another key gets its own error.
    if (signature->key_id != key->key_id) {
        return fail("the signature was made with another key than the updater's");
    }
    int verified = -1;
    if (signature->prehashed) {
        // 64-byte unkeyed digest (null key, length 0), the form prehashed signatures are made
        // over.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, digest.size());
        crypto_generichash_update(&state, data.data(), data.size());
        crypto_generichash_final(&state, digest.data(), digest.size());
        verified = crypto_sign_verify_detached(signature->signature.data(), digest.data(),
                                               digest.size(), key->key.data());
    } else {
        verified = crypto_sign_verify_detached(signature->signature.data(), data.data(),
                                               data.size(), key->key.data());
    }
    if (verified != 0) {
        return fail("the signature does not match the downloaded file");
    }
    // The global signature covers the 64 signature bytes followed by the comment, so an edited
    // comment, or one moved to another signature, fails.
    std::vector<unsigned char> signed_comment(signature->signature.begin(),
                                              signature->signature.end());
    signed_comment.insert(signed_comment.end(), signature->trusted_comment.begin(),
                          signature->trusted_comment.end());
    if (crypto_sign_verify_detached(signature->global_signature.data(), signed_comment.data(),
                                    signed_comment.size(), key->key.data()) != 0) {
        return fail("the trusted comment of the signature has been tampered with");
    }
    return VerifiedSignature{std::move(signature->trusted_comment)};
}

Result<void> check_signed_version(std::string_view trusted_comment, std::string_view announced,
                                  SignedVersion signed_version) {
    constexpr std::string_view kVersionPrefix = "version:";
    std::string_view rest = trusted_comment;
    for (;;) {
        const std::size_t tab = rest.find('\t');
        // With no tab, substr takes the rest, so the last entry is handled like any other.
        std::string_view entry = rest.substr(0, tab);
        // Only the first "version:" entry decides; later ones are never read.
        if (entry.starts_with(kVersionPrefix)) {
            std::string_view signed_version = strip_leading_v(entry.substr(kVersionPrefix.size()));
            auto a = base::parse_semver(signed_version);
            auto b = base::parse_semver(strip_leading_v(announced));
            // Signed "v1.2.0" and announced "1.2.0" both parse and match. When either fails to
            // parse, only the signed side has lost its "v"s, so signed "v1.2.x" against announced
            // "v1.2.x" differs.
            const bool same = a && b ? *a == *b : signed_version == announced;
            if (!same) {
                return fail("The update was signed for version " + std::string(signed_version) +
                            " but the update endpoint announced version " + std::string(announced) +
                            ". The endpoint response may have been tampered with to force "
                            "installing a different release.");
            }
            return {};
        }
        if (tab == std::string_view::npos) {
            // Reached only after the last entry, with no "version:" entry seen.
            if (signed_version == SignedVersion::Required) {
                return fail("the signature does not name the release's version");
            }
            return {};
        }
        rest.remove_prefix(tab + 1);
    }
}

Result<void> verify_release(std::span<const unsigned char> archive, std::string_view signature,
                            std::string_view version, const base::SemVer& current,
                            std::string_view public_key, SignedVersion signed_version) {
    // Both version checks come before any signature work, so an old or malformed announcement
    // fails without decoding the signature.
    auto announced = base::parse_semver(version);
    if (!announced) {
        return fail("the release's version " + std::string(version) + " is not a semantic version");
    }
    // Strictly newer only: an announced version equal to `current` is refused.
    if (!(*announced > current)) {
        return fail("the release's version " + std::string(version) +
                    " is not newer than the installed " + current.to_string());
    }
    auto verified = verify_minisign(archive, signature, public_key);
    if (!verified) {
        return std::unexpected(verified.error());
    }
    // The announced text goes on unchanged; check_signed_version strips it itself for parsing.
    return check_signed_version(verified->trusted_comment, version, signed_version);
}

}  // namespace pellany::update
