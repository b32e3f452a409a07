/*
 * Builds the updater client. The factory checks the app's updater facility, the endpoint's https
 * scheme and the running version, then yields a SystemClient. check fetches the manifest, treats
 * 204 or a version not above the running one as no update, and picks the asset for the target
 * keys. download_and_install fetches that asset, verifies it against the trimmed public key and
 * current version, and installs it into the application folder. The options are shared read-only
 * by the factory and every client it makes.
 */
#include "update/client.h"

#include <utility>

#include "base/text.h"
#include "config/context.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace pellany::update {
namespace {

using platform::fail;
using platform::Result;

// Any 2xx status passes: 206 does, while 199 and 300 do not.
bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// Views the string's bytes without copying, so the span is valid only while `text` lives
// unchanged.
std::span<const unsigned char> bytes_of(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

class SystemClient final : public UpdateClient {
  public:
    SystemClient(const platform::Updater& facility, std::string endpoint, base::SemVer current,
                 std::shared_ptr<const ClientOptions> options)
        : m_facility(facility),
          m_endpoint(std::move(endpoint)),
          m_public_key(base::trim_white_space(facility.settings().public_key)),
          m_current(std::move(current)),
          m_options(std::move(options)) {}

    Result<std::optional<UpdateOffer>> check() override {
        // Copied, so the per-request size cap never changes the shared options.
        HttpOptions http = m_options->http;
        http.max_body = kMaxManifestSize;
        auto response = http_get(m_endpoint, "application/json", http);
        if (!response) {
            return std::unexpected(response.error());
        }
        // Tested before is_success because 204 is itself a 2xx status; here it means no update and
        // has no body to parse.
        if (response->status == 204) {
            return std::nullopt;
        }
        if (!is_success(response->status)) {
            return fail("Could not fetch a valid release JSON from the remote");
        }
        auto manifest = parse_manifest(response->body);
        if (!manifest) {
            return std::unexpected(manifest.error());
        }
        // An equal version gives no offer either: running 1.2.0 with a manifest of 1.2.0 returns
        // nullopt.
        if (!(manifest->version > m_current)) {
            return std::nullopt;
        }
        auto asset = select_asset(*manifest, m_options->target_keys);
        if (!asset) {
            return std::unexpected(asset.error());
        }
        return UpdateOffer{manifest->version.to_string(), std::move(asset->url),
                           std::move(asset->signature)};
    }

    Result<void> download_and_install(const UpdateOffer& offer) override {
        // Where it would go is known before anything is fetched: a copy that is not
        // installed has nothing to replace.
        auto folder = m_facility.application_folder();
        if (!folder) {
            return std::unexpected(folder.error());
        }
        HttpOptions http = m_options->http;
        http.max_body = kMaxArchiveSize;
        auto response = http_get(offer.url, "application/octet-stream", http);
        if (!response) {
            return std::unexpected(response.error());
        }
        if (!is_success(response->status)) {
            return fail("Download request failed with status: " + std::to_string(response->status));
        }
        // The release's archive points into response->body, which stays alive through
        // install_release below.
        const Release release{bytes_of(response->body), offer.signature, offer.version};
        if (auto verified = verify_release(release.archive, release.signature, release.version,
                                           m_current, m_public_key);
            !verified) {
            return verified;
        }
        return install_release(release, *folder, m_options->install);
    }

  private:
    // Held by reference: the Updater from app.updater() must outlive the client.
    const platform::Updater& m_facility;
    std::string m_endpoint;
    std::string m_public_key;
    base::SemVer m_current;
    std::shared_ptr<const ClientOptions> m_options;
};

}  // namespace

ClientOptions default_client_options() {
    ClientOptions options;
    options.current_version = std::string(config::kVersion);
    options.target_keys = target_keys();
    return options;
}

ClientFactory make_client_factory(ClientOptions options) {
    // Shared, so each client keeps the options alive after the factory itself is gone.
    auto shared = std::make_shared<const ClientOptions>(std::move(options));
    return [shared](platform::App& app,
                    const url::Url& endpoint) -> Result<std::unique_ptr<UpdateClient>> {
        const platform::Updater* facility = app.updater();
        if (facility == nullptr) {
            return fail("no updater is registered");
        }
        // Refused before any client exists, so check never fetches the manifest over another
        // scheme.
        if (endpoint.scheme() != "https") {
            return fail("The configured updater endpoint must use a secure protocol like `https`.");
        }
        // Parsed on every call, so a current_version that is not semantic makes each call fail
        // rather than any one client.
        auto current = base::parse_semver(shared->current_version);
        if (!current) {
            return fail("the running version " + shared->current_version +
                        " is not a semantic version");
        }
        return std::make_unique<SystemClient>(*facility, endpoint.href(), std::move(*current),
                                              shared);
    };
}

ClientFactory system_client_factory() {
    return make_client_factory(default_client_options());
}

}  // namespace pellany::update
