// The update manifest: reading it, and picking the release offered to this system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.h"
#include "platform/error.h"

namespace pellany::update {

// Where to fetch one target's archive and its signature.
struct ReleaseAsset {
    std::string url;
    std::string signature;
};

struct Manifest {
    base::SemVer version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // Flat form: one asset for every target; absent in the per-target form, and only there.
    std::optional<ReleaseAsset> everywhere;
    // Per-target form: target key to asset, in the order the manifest gives them.
    std::vector<std::pair<std::string, ReleaseAsset>> platforms;
};

// Reads one manifest body. A body that is no JSON, a key given twice anywhere, a
// required member missing or of the wrong type, a version that is no semantic version
// (after its leading "v"s) or a "pub_date" that is no RFC 3339 date-time is an error.
[[nodiscard]] platform::Result<Manifest> parse_manifest(std::string_view body);

// The target keys this build looks up, most specific first: the operating system, the
// processor architecture and the installer kind joined by hyphens, then the same
// without the installer kind ("linux-x86_64-app", "linux-x86_64" on this machine).
[[nodiscard]] std::vector<std::string> target_keys();

// The asset for the first of `keys` that the manifest offers; in the flat form its
// one asset. An error naming the keys when the per-target form has none of them.
[[nodiscard]] platform::Result<ReleaseAsset> select_asset(const Manifest& manifest,
                                                          const std::vector<std::string>& keys);

// Whether `text` is an RFC 3339 date-time (https://www.rfc-editor.org/rfc/rfc3339#section-5.6).
[[nodiscard]] bool is_rfc3339_date_time(std::string_view text);

// `text` without all of its leading "v"s.
[[nodiscard]] std::string_view strip_leading_v(std::string_view text);

}  // namespace pellany::update
