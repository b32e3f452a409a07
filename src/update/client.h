// The updater of the program, with the settings that tests change.
#pragma once

#include <string>
#include <vector>

#include "update/http.h"
#include "update/install.h"
#include "update/update.h"

namespace pellany::update {

inline constexpr std::size_t kMaxManifestSize = std::size_t{1} << 20;
inline constexpr std::size_t kMaxArchiveSize = std::size_t{512} << 20;

struct ClientOptions {
    HttpOptions http;
    InstallOptions install;
    // The running version, as the application's compiled-in version.
    std::string current_version;
    // The target keys looked up in a per-target manifest.
    std::vector<std::string> target_keys;
};

[[nodiscard]] ClientOptions default_client_options();
[[nodiscard]] ClientFactory make_client_factory(ClientOptions options);

}  // namespace pellany::update
