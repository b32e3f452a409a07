#include "update/helper.h"

#include "update/minisign.h"

namespace pellany::update {

using platform::fail;
using platform::Result;

std::string encode_helper_request(const Release& release) {
    std::string request;
    request.reserve(release.version.size() + release.signature.size() + 2 + release.archive.size());
    request.append(release.version).push_back('\n');
    request.append(release.signature).push_back('\n');
    request.append(reinterpret_cast<const char*>(release.archive.data()), release.archive.size());
    return request;
}

Result<Release> decode_helper_request(std::string_view request) {
    const std::size_t version_end = request.find('\n');
    const std::size_t signature_end =
        version_end == std::string_view::npos ? version_end : request.find('\n', version_end + 1);
    if (signature_end == std::string_view::npos) {
        return fail("the install request is incomplete");
    }
    const std::string_view archive = request.substr(signature_end + 1);
    return Release{{reinterpret_cast<const unsigned char*>(archive.data()), archive.size()},
                   request.substr(version_end + 1, signature_end - version_end - 1),
                   request.substr(0, version_end)};
}

Result<void> install_from_request(std::string_view request, const std::string& app_folder,
                                  std::string_view public_key, const base::SemVer& current,
                                  const InstallOptions& options) {
    auto release = decode_helper_request(request);
    if (!release) {
        return std::unexpected(release.error());
    }
    if (auto verified = verify_release(release->archive, release->signature, release->version,
                                       current, public_key, SignedVersion::Required);
        !verified) {
        return verified;
    }
    return replace_folder(release->archive, app_folder, options);
}

}  // namespace pellany::update
