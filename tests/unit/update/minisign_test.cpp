/*
 * Tests minisign verification, with error messages compared word for word. verify_minisign takes
 * the file bytes, a base64-encoded signature file and the updater's base64 public key. It returns
 * the trusted comment or an error. The fixture holds two SigningKey objects, each over its own
 * scratch directory. Tests reread signed.minisig from a key's directory after signing it and
 * tamper with its text or bytes. check_signed_version compares the `version:` entry of a trusted
 * comment with the version the endpoint announced.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "fixtures.h"

namespace pellany::update {
namespace {

using testing::bytes;
using testing::SigningKey;

// Two scratch directories keep the two keys' files apart, so scratch's signed.minisig holds only
// `key`'s latest signature.
class MinisignTest : public ::testing::Test {
  protected:
    testing::ScratchDirectory scratch;
    testing::ScratchDirectory other_scratch;
    // The keys are declared after the directories, and members initialise in declaration order, so
    // each path exists when its key is built.
    SigningKey key{scratch.path()};
    SigningKey other_key{other_scratch.path()};
    const std::string data = "the release archive's bytes\n";
};

TEST_F(MinisignTest, BothAlgorithmsOfTheRealToolVerify) {
    // Both algorithms must verify and return the trusted comment exactly, tab included.
    for (auto algorithm : {SigningKey::Algorithm::Prehashed, SigningKey::Algorithm::Legacy}) {
        auto verified = verify_minisign(
            bytes(data), key.sign(data, "timestamp:1\tfile:a", algorithm), key.public_key_base64());
        ASSERT_TRUE(verified.has_value()) << verified.error().message;
        EXPECT_EQ(verified->trusted_comment, "timestamp:1\tfile:a");
    }
}

// Three failures, each with its own message: a signature by another key, data with one byte
// appended, and a trusted comment edited after signing.
TEST_F(MinisignTest, AnotherKeyOtherBytesOrATamperedCommentFail) {
    const std::string signature = key.sign(data, "version:1.0.0");
    EXPECT_EQ(verify_minisign(bytes(data), other_key.sign(data, "c"), key.public_key_base64())
                  .error()
                  .message,
              "the signature was made with another key than the updater's");
    EXPECT_EQ(
        verify_minisign(bytes(data + "x"), signature, key.public_key_base64()).error().message,
        "the signature does not match the downloaded file");

    // The same signature line with another trusted comment: the global signature no
    // longer holds.
    std::string file = testing::read_file(scratch.path() + "/signed.minisig");
    // 13 is the length of "version:1.0.0"; the same-length replacement changes only the comment's
    // content.
    file.replace(file.find("version:1.0.0"), 13, "version:9.0.0");
    EXPECT_EQ(verify_minisign(bytes(data), testing::base64(file), key.public_key_base64())
                  .error()
                  .message,
              "the trusted comment of the signature has been tampered with");
}

// Messages are not checked here. Rejected inputs are: a trailing space after the base64, an empty
// signature, a file with only an untrusted comment, a public key that is not base64, and a key
// with a trailing newline.
TEST_F(MinisignTest, MalformedInputIsAnError) {
    const std::string good = key.sign(data, "c");
    EXPECT_FALSE(verify_minisign(bytes(data), good + " ", key.public_key_base64()));
    EXPECT_FALSE(verify_minisign(bytes(data), "", key.public_key_base64()));
    EXPECT_FALSE(verify_minisign(bytes(data), testing::base64("untrusted comment: x\n"),
                                 key.public_key_base64()));
    EXPECT_FALSE(verify_minisign(bytes(data), good, "not a key"));
    EXPECT_FALSE(verify_minisign(bytes(data), good, key.public_key_base64() + "\n"));
    // An algorithm of neither kind.
    std::string file = testing::read_file(scratch.path() + "/signed.minisig");
    // The signature is the file's second line: skip past the first newline, then cut at the next
    // one.
    std::string sig_line = file.substr(file.find('\n') + 1);
    sig_line = sig_line.substr(0, sig_line.find('\n'));
    // 100 bytes is the decode buffer; `length` receives the decoded size and the resize drops the
    // unused tail.
    std::string raw(100, '\0');
    size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), sig_line.data(),
                      sig_line.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    raw.resize(length);
    // Per the expected message, overwriting byte 1 with 'X' leaves an algorithm of neither
    // supported kind.
    raw[1] = 'X';
    file.replace(file.find(sig_line), sig_line.size(), testing::base64(raw));
    EXPECT_EQ(verify_minisign(bytes(data), testing::base64(file), key.public_key_base64())
                  .error()
                  .message,
              "the signature uses an unsupported algorithm");
}

// Only a lowercase "version:" entry counts, and only the first one. "Version:1.3.0" passes in the
// default mode but fails when Required. Every leading "v" is stripped before comparing. A
// non-semver value passes when it equals the announced text.
TEST(SignedVersion, TheFirstVersionEntryDecides) {
    const std::string mismatch =
        "The update was signed for version 1.3.0 but the update endpoint announced version "
        "1.4.0. The endpoint response may have been tampered with to force installing a "
        "different release.";
    // Where the entry is required (the install helper), only a comment that names the
    // announced version passes.
    struct Case {
        const char* comment;
        const char* announced;
        // The result in the default mode; passes_required is the result with
        // SignedVersion::Required.
        bool passes;
        bool passes_required;
    } cases[] = {
        {"timestamp:1\tfile:x", "1.4.0", true, false},
        {"", "1.4.0", true, false},
        {"Version:1.4.0", "1.4.0", true, false},
        {"version:1.4.0", "1.4.0", true, true},
        {"version:vv1.4.0", "1.4.0", true, true},
        {"file:x\tversion:1.4.0\tversion:1.3.0", "1.4.0", true, true},
        {"version:1.3.0\tversion:1.4.0", "1.4.0", false, false},
        {"version:1.3.0", "1.4.0", false, false},
        {"version:not-semver", "not-semver", true, true},
        {"Version:1.3.0", "1.4.0", true, false},
    };
    for (const Case& c : cases) {
        auto checked = check_signed_version(c.comment, c.announced);
        EXPECT_EQ(checked.has_value(), c.passes) << c.comment;
        auto required = check_signed_version(c.comment, c.announced, SignedVersion::Required);
        EXPECT_EQ(required.has_value(), c.passes_required) << c.comment;
    }
    EXPECT_EQ(check_signed_version("file:x", "1.4.0", SignedVersion::Required).error().message,
              "the signature does not name the release's version");
    // The message shows the signed version with its "v" stripped: "v1.3.0" appears as 1.3.0.
    EXPECT_EQ(check_signed_version("version:v1.3.0", "1.4.0").error().message, mismatch);
}

}  // namespace
}  // namespace pellany::update
