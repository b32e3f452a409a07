// The install helper: what the application hands it, and what it does with that as
// root. The program itself (tools/install_helper.cpp) only reads its input and finds its
// own folder.
#pragma once

#include <string>
#include <string_view>

#include "base/semver.h"
#include "platform/error.h"
#include "update/install.h"

namespace pellany::update {

// The helper reads no more than this from its standard input: the largest archive the
// updater downloads, its version and its signature.
inline constexpr std::size_t kMaxHelperRequestSize = (std::size_t{512} << 20) + (64 << 10);

// The release as the helper's standard input carries it: the version and the signature
// text, each on a line of its own, then the archive's bytes to the end.
[[nodiscard]] std::string encode_helper_request(const Release& release);

// The release read back from a request; it points into `request`.
[[nodiscard]] platform::Result<Release> decode_helper_request(std::string_view request);

// The helper's work: reads the request, checks the release again as the application
// did (verify_release, with `public_key` and the installed version `current`, the
// signed "version:" entry required), since the bytes come from a user who may have
// written anything, and then replaces `app_folder` with it (replace_folder).
[[nodiscard]] platform::Result<void> install_from_request(std::string_view request,
                                                          const std::string& app_folder,
                                                          std::string_view public_key,
                                                          const base::SemVer& current,
                                                          const InstallOptions& options);

}  // namespace pellany::update
