// The update manifest is outside input. Whatever the body, reading it gives a manifest
// or an error; a manifest it gives always has an asset to offer, or the error that
// names the target keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto manifest = pellany::update::parse_manifest(body);
    if (!manifest) {
        return 0;
    }
    const auto asset = pellany::update::select_asset(*manifest, {"darwin-aarch64-app", "x"});
    if (asset && (asset->url.empty() || !pellany::update::parse_manifest(body))) {
        std::abort();
    }
    static_cast<void>(pellany::update::is_rfc3339_date_time(body));
    return 0;
}
