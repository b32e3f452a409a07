// The compiled-in application context: identity, the local page's security policy, the
// packaging settings, the facilities' configurations, the package description, the
// embedded placeholder page, the default window icon, the permission manifests and the
// resolved access rules. Every value is a constant of the build; nothing is read from
// disk, the environment or the command line.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/semver.h"
#include "config/access.h"

namespace pellany::config {

// Facts the build was configured with (see the top-level CMakeLists.txt).
extern const std::string_view kProductName;
extern const std::string_view kVersion;
// The production web origin, "https://pellany.ai" unless a test build chose another.
extern const std::string_view kProductionOrigin;
extern const std::string_view kAppIdentifier;
// The updater's minisign public key, base64 of the key file; empty disables updates.
extern const std::string_view kUpdaterPublicKey;

// The names of the two facility configurations in `CompiledConfig::facilities`.
inline constexpr std::string_view kLinkSchemeFacility = "link-scheme";
inline constexpr std::string_view kUpdaterFacility = "updater";

// A window the shell would create at start; the application lists none.
struct WindowConfig {
    std::string label;

    friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const Size&, const Size&) = default;
};

struct Position {
    std::int32_t x = 0;
    std::int32_t y = 0;

    friend bool operator==(const Position&, const Position&) = default;
};

// Settings used only when the application bundle and installers are made.
struct Packaging {
    std::vector<std::string> icon_files;
    std::string macos_minimum_system_version;
    Size disk_image_window;
    Position disk_image_app;
    Position disk_image_applications_link;
    std::string linux_package_release;
    std::string ios_minimum_system_version;
    std::uint32_t android_minimum_sdk = 0;

    friend bool operator==(const Packaging&, const Packaging&) = default;
};

// The facility configurations are JSON values:
//   "link-scheme": {"desktop": {"schemes": ["pellany"]}}
//   "updater":     {"endpoints": [], "pubkey": "<kUpdaterPublicKey>"}
struct CompiledConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    // One policy text, handed out with the local pages only.
    std::string content_security_policy;
    // Capability identifiers; their grants live in `ResolvedAccess`.
    std::vector<std::string> capabilities;
    // Where the local page came from, relative to config/; it is embedded at build time.
    std::string local_page_directory;
    Packaging packaging;
    std::unordered_map<std::string, nlohmann::json> facilities;

    friend bool operator==(const CompiledConfig&, const CompiledConfig&) = default;
};

struct PackageDescription {
    std::string name;
    base::SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;

    friend bool operator==(const PackageDescription&, const PackageDescription&) = default;
};

// An image of `width` × `height` pixels, four bytes a pixel (red, green, blue, alpha,
// not premultiplied), rows from the top. The pixels are compiled in and never copied:
// `rgba` views static storage and stays valid for the life of the process.
struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba;

    friend bool operator==(const Icon& a, const Icon& b);
};

enum class LocalPageError { NotFound, Corrupt };

// The pages the window shell serves itself, stored brotli-compressed, with the
// content-security hashes (of inline scripts and styles) handed out with them. The
// stored bytes are compiled in; the table only views them.
class LocalPages {
  public:
    // The one embedded page, "/index.html".
    [[nodiscard]] static LocalPages embedded();

    // The stored (compressed) bytes of a page, or nothing for an unknown path.
    [[nodiscard]] std::optional<std::span<const std::uint8_t>> compressed(
        std::string_view path) const;
    // The page's bytes, decompressed.
    [[nodiscard]] std::expected<std::string, LocalPageError> decoded(std::string_view path) const;
    [[nodiscard]] std::vector<std::string> paths() const;

    [[nodiscard]] const std::vector<std::string>& global_hashes() const { return m_global_hashes; }
    // The hashes of one page, or nothing for an unknown path.
    [[nodiscard]] std::optional<std::span<const std::string>> page_hashes(
        std::string_view path) const;

    friend bool operator==(const LocalPages& a, const LocalPages& b);

  private:
    std::map<std::string, std::span<const std::uint8_t>, std::less<>> m_pages;
    std::vector<std::string> m_global_hashes;
    std::map<std::string, std::vector<std::string>, std::less<>> m_page_hashes;
};

struct CompiledContext {
    CompiledConfig config;
    LocalPages local_pages;
    Icon default_window_icon;
    // Always absent: the setup hook builds the tray at run time.
    std::optional<Icon> tray_icon;
    PackageDescription package;
    // Manifest key to manifest; only the application's own, under `kAppManifestKey`.
    std::map<std::string, PermissionManifest> permission_manifests;
    AccessCheck access;

    friend bool operator==(const CompiledContext&, const CompiledContext&) = default;
};

struct ContextError {
    std::string message;
};

// The 32 × 32 default window icon.
[[nodiscard]] Icon default_window_icon();

// Builds the context from the compiled-in constants. It fails only when the version does
// not parse, a remote pattern does not compile or memory runs out, all of which a
// correct build never sees; the caller ends the process then.
[[nodiscard]] std::expected<CompiledContext, ContextError> build_compiled_context();

}  // namespace pellany::config
