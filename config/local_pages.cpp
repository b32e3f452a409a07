/*
 * Builds the table of embedded local pages and decompresses pages on request. `embedded()` maps
 * the one index path to the compiled-in brotli bytes and to an empty hash list. `compressed()`
 * looks a path up, and `decoded()` adds decompression through one streaming brotli decoder.
 * Equality compares page bytes by content.
 */
#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "config/context.h"
#include "config/embedded.h"

namespace pellany::config {
namespace {

constexpr std::string_view kIndexPath = "/index.html";

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Streams the whole input through one decoder; the output grows as the decoder asks.
std::expected<std::string, LocalPageError> decompress(std::span<const std::uint8_t> input) {
    // The deleter frees the decoder state on every return path, including errors.
    const std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    // Failing to create a decoder is reported as `Corrupt`, since `LocalPageError` has no other
    // code for it.
    if (!decoder) {
        return std::unexpected(LocalPageError::Corrupt);
    }
    std::string out;
    const std::uint8_t* next_in = input.data();
    std::size_t available_in = input.size();
    while (true) {
        std::uint8_t buffer[4096];
        std::uint8_t* next_out = buffer;
        std::size_t available_out = sizeof buffer;
        const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
        // Appends only what this round wrote, even on success or error. For example, 1000 bytes
        // written leaves `available_out` at 3096, so 1000 bytes are appended.
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes left over after the end of the brotli stream make the page `Corrupt`.
                if (available_in != 0) {
                    return std::unexpected(LocalPageError::Corrupt);
                }
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            // All input was handed over at once, so a request for more means the stream is
            // truncated.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            case BROTLI_DECODER_RESULT_ERROR:
                return std::unexpected(LocalPageError::Corrupt);
        }
    }
}

}  // namespace

LocalPages LocalPages::embedded() {
    LocalPages pages;
    pages.m_pages.emplace(kIndexPath, embedded::kIndexPage);
    // With an empty list stored, `page_hashes` gives an empty span for the index rather than
    // nothing.
    pages.m_page_hashes.emplace(kIndexPath, std::vector<std::string>{});
    return pages;
}

std::optional<std::span<const std::uint8_t>> LocalPages::compressed(std::string_view path) const {
    const auto it = m_pages.find(path);
    if (it == m_pages.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::expected<std::string, LocalPageError> LocalPages::decoded(std::string_view path) const {
    // An unknown path becomes `NotFound`, and only a known path reaches the decoder.
    const auto bytes = compressed(path);
    if (!bytes) {
        return std::unexpected(LocalPageError::NotFound);
    }
    return decompress(*bytes);
}

std::vector<std::string> LocalPages::paths() const {
    std::vector<std::string> keys;
    for (const auto& [path, bytes] : m_pages) {
        keys.push_back(path);
    }
    return keys;
}

std::optional<std::span<const std::string>> LocalPages::page_hashes(std::string_view path) const {
    const auto it = m_page_hashes.find(path);
    if (it == m_page_hashes.end()) {
        return std::nullopt;
    }
    return std::span<const std::string>(it->second);
}

bool operator==(const LocalPages& a, const LocalPages& b) {
    // `std::span` has no `==`, so each page's bytes are compared element by element, alongside the
    // paths.
    return std::ranges::equal(a.m_pages, b.m_pages,
                              [](const auto& x, const auto& y) {
                                  return x.first == y.first &&
                                         std::ranges::equal(x.second, y.second);
                              }) &&
           a.m_global_hashes == b.m_global_hashes && a.m_page_hashes == b.m_page_hashes;
}

}  // namespace pellany::config
