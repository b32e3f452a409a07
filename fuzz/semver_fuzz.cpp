// Versions come from the update manifest, which is outside input. A parsed version must
// print back to the very text it came from, and compare equal only to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto version = pellany::base::parse_semver(text);
    if (!version) {
        if (version.error().position > size) {
            std::abort();
        }
        return 0;
    }
    if (version->to_string() != text) {
        std::abort();
    }
    const auto again = pellany::base::parse_semver(version->to_string());
    if (!again || (*again <=> *version) != 0) {
        std::abort();
    }
    return 0;
}
