// Bytes that the build embeds from files of the source tree (see CMakeLists.txt). Each
// span views static storage, valid for the life of the process.
#pragma once

#include <cstdint>
#include <span>

namespace pellany::config::embedded {

// frontend/index.html, brotli-compressed.
extern const std::span<const std::uint8_t> kIndexPage;
// icons/32x32.rgba: 32 × 32 RGBA pixels as scripts/make-icons draws them.
extern const std::span<const std::uint8_t> kDefaultIcon;

}  // namespace pellany::config::embedded
