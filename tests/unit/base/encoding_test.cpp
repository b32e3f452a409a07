#include "base/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pellany::base {
namespace {

std::vector<std::byte> bytes_of(std::string_view text) {
    std::vector<std::byte> out;
    for (char c : text) {
        out.push_back(static_cast<std::byte>(c));
    }
    return out;
}

// RFC 4648 section 10's vectors, without their padding, and the two characters that
// differ from the standard alphabet.
TEST(Base64url, MatchesTheRfcVectorsWithoutPadding) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(base64url(bytes_of(input)), expected) << input;
    }
}

// RFC 4648 section 10's vectors, padding and all, and the two characters that differ
// from the URL-safe alphabet.
TEST(Base64, MatchesTheRfcVectorsWithPadding) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(base64(bytes_of(input)), expected) << input;
    }
}

TEST(DecodeBase64, ReadsTheRfcVectorsAndNothingLoose) {
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9vYmFy", "foobar"},
        {"+/8=", "\xfb\xff"},
        // Padding left out, or where it cannot be.
        {"Zg", std::nullopt},
        {"Zg=", std::nullopt},
        {"Zm9v=", std::nullopt},
        // The URL-safe alphabet is another one.
        {"-_8=", std::nullopt},
        // White space, inside or around, and anything after the padding.
        {"Zm9v YmFy", std::nullopt},
        {"Zm9vYmFy\n", std::nullopt},
        {" Zm9vYmFy", std::nullopt},
        {"Zg==Zg==", std::nullopt},
        {"Zg==x", std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        const auto decoded = decode_base64(input);
        if (!expected) {
            EXPECT_FALSE(decoded.has_value()) << input;
        } else {
            ASSERT_TRUE(decoded.has_value()) << input;
            EXPECT_EQ(*decoded, bytes_of(*expected)) << input;
        }
    }
}

TEST(Sha256, MatchesTheFipsExample) {
    const auto digest = sha256("abc");
    std::string hex;
    for (std::byte b : digest) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[std::to_integer<unsigned>(b) >> 4];
        hex += kDigits[std::to_integer<unsigned>(b) & 0xf];
    }
    EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace pellany::base
