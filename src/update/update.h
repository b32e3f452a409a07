// Updates: the periodic and on-demand update runs, the tray's "updates" entry, and the
// updater they drive (manifest, download, signature check, install).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "update/status.h"
#include "url/url.h"

namespace pellany::update {

inline constexpr std::chrono::seconds kFirstCheckDelay{60};
inline constexpr std::chrono::seconds kCheckInterval{21600};
inline constexpr std::string_view kManifestPath = "/desktop/latest.json";

// A newer release that the manifest offers this system.
struct UpdateOffer {
    // The manifest's version in its usual dotted form, without a leading "v".
    std::string version;
    std::string url;
    std::string signature;
};

// The updater as one run configures it: one endpoint, the compiled-in key and the
// running version.
class UpdateClient {
  public:
    virtual ~UpdateClient() = default;
    // No offer when the endpoint has nothing newer.
    [[nodiscard]] virtual platform::Result<std::optional<UpdateOffer>> check() = 0;
    [[nodiscard]] virtual platform::Result<void> download_and_install(const UpdateOffer& offer) = 0;
};

// Builds the updater for a run, given the manifest URL.
using ClientFactory = std::function<platform::Result<std::unique_ptr<UpdateClient>>(
    platform::App& app, const url::Url& endpoint)>;

// The updater of the program: HTTPS through libcurl, minisign through libsodium, the
// archive through libarchive, installed over the facility's application folder.
[[nodiscard]] ClientFactory system_client_factory();

enum class Initiated { Periodically, ByUser };

// The managed UpdateStatus, or null when none is managed.
[[nodiscard]] UpdateStatus* try_update_status(platform::App& app);

// Shows one notification and returns at once; whether it was shown is not looked at.
void notify_user(platform::App& app, std::string_view title, std::string_view body);

// One complete update run; every outcome is handled inside. Runs on a worker.
void run_update(platform::App& app, const url::Url& origin, Initiated initiated,
                const ClientFactory& make_client);

// Starts the periodic task: a first run after kFirstCheckDelay, then each next one
// kCheckInterval after the end of the one before. Between runs it holds no worker.
void update_loop(platform::App& app, url::Url origin, ClientFactory make_client);

// The tray's "updates" entry (main thread): restarts into an installed update, or
// spawns one run on the worker pool and returns at once.
void on_updates_entry(platform::App& app, const url::Url& origin, ClientFactory make_client);

}  // namespace pellany::update
