/*
 * Builds the application's compiled context in one pass: fixed configuration values, a package
 * description whose version must parse as a semantic version, the application's permission
 * manifest under its reserved key, and the resolved access rules wrapped in an `AccessCheck`.
 * `build_compiled_context` is the only way in; it turns any standard exception thrown while
 * building into a `ContextError`.
 */
#include "config/context.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "config/embedded.h"

namespace pellany::config {
namespace {

// The default window icon is square: this many pixels each way over the embedded RGBA bytes.
constexpr std::uint32_t kIconSide = 32;

CompiledConfig compiled_config() {
    CompiledConfig config;
    config.product_name = kProductName;
    config.version = kVersion;
    config.identifier = kAppIdentifier;
    config.content_security_policy = "default-src 'self'";
    config.capabilities = {"site", "call-audio"};
    config.local_page_directory = "../frontend";
    config.packaging = Packaging{
        .icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                       "icons/icon.icns", "icons/icon.ico"},
        .macos_minimum_system_version = "10.13",
        .disk_image_window = {660, 400},
        .disk_image_app = {180, 170},
        .disk_image_applications_link = {480, 170},
        .linux_package_release = "1",
        .ios_minimum_system_version = "15.0",
        .android_minimum_sdk = 24,
    };
    config.facilities.emplace(kLinkSchemeFacility,
                              nlohmann::json{{"desktop", {{"schemes", {"pellany"}}}}});
    config.facilities.emplace(kUpdaterFacility,
                              nlohmann::json{{"endpoints", nlohmann::json::array()},
                                             {"pubkey", std::string(kUpdaterPublicKey)}});
    return config;
}

std::expected<CompiledContext, ContextError> build() {
    CompiledConfig config = compiled_config();

    // A version that is not semantic stops the build here, before any manifest or rule is made.
    auto version = base::parse_semver(config.version);
    if (!version) {
        return std::unexpected(
            ContextError{"the version \"" + config.version + "\" is not a semantic version"});
    }
    PackageDescription package{
        .name = config.product_name,
        .version = std::move(*version),
        .authors = "",
        .description = "",
        .package_name = "pellany-desktop",
    };

    std::map<std::string, PermissionManifest> manifests;
    manifests.emplace(kAppManifestKey, app_permission_manifest());

    // Each of the six commands compiles the origin pattern anew, so one failing compile fails the
    // whole context, with the pattern error's reason in the text.
    auto access = resolve_access();
    if (!access) {
        return std::unexpected(ContextError{"the pattern of the production web origin \"" +
                                            std::string(kProductionOrigin) +
                                            "/*\" does not compile: " + access.error().reason});
    }

    // The access check starts with no kept decisions; they fill as page commands are checked.
    return CompiledContext{
        .config = std::move(config),
        .local_pages = LocalPages::embedded(),
        .default_window_icon = default_window_icon(),
        .tray_icon = std::nullopt,
        .package = std::move(package),
        .permission_manifests = std::move(manifests),
        .access = AccessCheck(std::move(*access)),
    };
}

}  // namespace

// Equal only with the same width, height and every RGBA byte alike.
bool operator==(const Icon& a, const Icon& b) {
    return a.width == b.width && a.height == b.height && std::ranges::equal(a.rgba, b.rgba);
}

Icon default_window_icon() {
    return Icon{kIconSide, kIconSide, embedded::kDefaultIcon};
}

std::expected<CompiledContext, ContextError> build_compiled_context() {
    try {
        return build();
    } catch (const std::bad_alloc&) {
        return std::unexpected(ContextError{"out of memory while building the context"});
    } catch (const std::exception& e) {
        return std::unexpected(ContextError{e.what()});
    }
}

}  // namespace pellany::config
