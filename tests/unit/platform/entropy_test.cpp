/*
 * Tests make_command_key with injected EntropySource implementations. A constant source pins the
 * exact encoding, and a failing one shows its error message passing through unchanged. The system
 * source shows that two keys differ and that a large fill is served in several steps.
 */
#include "platform/entropy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace pellany::platform {
namespace {

// Fills every requested byte with one value, so the resulting key is fully predictable.
class FixedEntropy final : public EntropySource {
  public:
    explicit FixedEntropy(std::byte value) : m_value(value) {}
    [[nodiscard]] Result<void> fill(std::span<std::byte> out) override {
        std::ranges::fill(out, m_value);
        return {};
    }

  private:
    std::byte m_value;
};

class FailingEntropy final : public EntropySource {
  public:
    [[nodiscard]] Result<void> fill(std::span<std::byte>) override {
        return fail("getentropy failed: Function not implemented");
    }
};

TEST(CommandKey, IsThirtyTwoBytesOfUrlSafeBase64WithoutPadding) {
    // 0xfb bytes encode to the two characters that differ between the alphabets.
    FixedEntropy entropy(std::byte{0xfb});
    auto key = make_command_key(entropy);
    ASSERT_TRUE(key.has_value());
    // Worked: three 0xfb bytes encode to -_v7. Thirty-two bytes are ten such groups (40
    // characters) plus two bytes giving -_s, 43 characters in all with no = padding.
    EXPECT_EQ(*key, "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s");
}

TEST(CommandKey, ComesFromTheSystemAndDiffersEachTime) {
    auto first = make_command_key(system_entropy());
    auto second = make_command_key(system_entropy());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 43u);
    EXPECT_NE(*first, *second);
}

TEST(CommandKey, AFailingSourceIsAnError) {
    FailingEntropy entropy;
    auto key = make_command_key(entropy);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message, "getentropy failed: Function not implemented");
}

// 1000 bytes exceed three 256-byte steps (768), so a source that stopped early would leave the
// checked tail zero.
TEST(SystemEntropy, FillsMoreThanOneStep) {
    std::vector<std::byte> bytes(1000, std::byte{0});
    ASSERT_TRUE(system_entropy().fill(bytes).has_value());
    // The chance that the last 256-byte step is all zero is nil.
    EXPECT_TRUE(
        std::any_of(bytes.end() - 256, bytes.end(), [](std::byte b) { return b != std::byte{0}; }));
}

}  // namespace
}  // namespace pellany::platform
