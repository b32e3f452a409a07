/*
 * Builds the compiled context and checks it from several sides. Two builds must compare equal
 * member by member and share the icon's pixel storage. Equality must notice a change in each kind
 * of member. The config, package, local pages, window icon and permission manifests must hold
 * their compiled-in values. build() ends the test binary when building fails, because every test
 * dereferences the context it returns. change_rules swaps in a new access check rather than
 * editing rules in place.
 */
#include "config/context.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

namespace pellany::config {
namespace {

// Unwraps the build result. On an error it records the message as a failure and then aborts,
// because no test could go on without a context.
CompiledContext build() {
    auto context = build_compiled_context();
    if (!context) {
        ADD_FAILURE() << context.error().message;
        std::abort();
    }
    // Moves the context out of the result instead of copying it.
    return std::move(*context);
}

TEST(CompiledContext, TwoBuildsAreEqualMemberForMember) {
    const CompiledContext a = build();
    const CompiledContext b = build();
    // Each member is compared on its own first, so a failure names the member before the
    // whole-object comparison at the end.
    EXPECT_EQ(a.config, b.config);
    EXPECT_EQ(a.local_pages, b.local_pages);
    EXPECT_EQ(a.default_window_icon, b.default_window_icon);
    EXPECT_EQ(a.tray_icon, b.tray_icon);
    EXPECT_EQ(a.package, b.package);
    EXPECT_EQ(a.permission_manifests, b.permission_manifests);
    EXPECT_EQ(a.access, b.access);
    EXPECT_EQ(a, b);
    // The icon's pixels are used where they are compiled, never copied.
    EXPECT_EQ(a.default_window_icon.rgba.data(), b.default_window_icon.rgba.data());
}

// The checked rules never change; changed rules are checked by an access check of their
// own.
void change_rules(CompiledContext& context, const std::function<void(ResolvedAccess&)>& change) {
    // The rules are copied into a local value and changed there. A new AccessCheck built from them
    // then replaces the context's check, so a context copied beforehand keeps its original check.
    ResolvedAccess rules = context.access.rules();
    change(rules);
    context.access = AccessCheck(std::move(rules));
}

// Equality must see a change in any member, or "equal member for member" proves nothing.
TEST(CompiledContext, EqualityNoticesEveryKindOfChange) {
    // Built once. Each change is applied to a fresh copy inside the loop, so the changes never
    // stack.
    const CompiledContext original = build();
    // 4096 bytes is the size of the 32 by 32 RGBA icon (32 × 32 × 4). The replacement therefore
    // differs only in content, not in length.
    const std::vector<std::uint8_t> other_pixels(4096, 0);
    const std::vector<std::pair<std::string, std::function<void(CompiledContext&)>>> changes = {
        {"policy", [](auto& c) { c.config.content_security_policy += ";"; }},
        {"facility", [](auto& c) { c.config.facilities.at("updater")["pubkey"] = "x"; }},
        {"packaging", [](auto& c) { c.config.packaging.disk_image_app.x = 0; }},
        {"icon", [&](auto& c) { c.default_window_icon.rgba = other_pixels; }},
        {"tray icon", [](auto& c) { c.tray_icon = c.default_window_icon; }},
        {"build metadata", [](auto& c) { c.package.version.build = "1"; }},
        {"permission",
         [](auto& c) {
             // Gives the first permission of the first manifest a description, where the compiled
             // permissions have none (see the checks below).
             c.permission_manifests.begin()->second.permissions.begin()->second.description = "";
         }},
        {"window",
         [](auto& c) {
             // Removes the last window from the second grant of notify.
             change_rules(c,
                          [](auto& r) { r.allowed_commands.at("notify")[1].windows.pop_back(); });
         }},
        {"remote pattern",
         [](auto& c) {
             change_rules(c, [](auto& r) {
                 auto& pages = r.allowed_commands.at("notify")[1].pages;
                 // Reuses an equal copy of the compiled pattern but pairs it with different source
                 // text. Equality must therefore compare that text, not only the pattern.
                 const auto& pattern = std::get<RemotePattern>(pages).pattern();
                 pages = RemotePattern(std::make_shared<const url::UrlPattern>(pattern),
                                       "https://example.com/*");
             });
         }},
        {"local grant",
         [](auto& c) {
             // Switches the grant from a remote pattern to the local-origin alternative of the
             // variant.
             change_rules(
                 c, [](auto& r) { r.allowed_commands.at("notify")[1].pages = LocalOrigin{}; });
         }},
        {"local pages", [](auto& c) { c.local_pages = LocalPages(); }},
    };
    // The change's name is streamed with each failure, so it shows which change equality missed.
    for (const auto& [name, change] : changes) {
        CompiledContext changed = original;
        change(changed);
        EXPECT_NE(changed, original) << name;
    }
}

TEST(CompiledConfig, HoldsTheCompiledInValues) {
    const CompiledConfig config = build().config;
    EXPECT_EQ(config.product_name, "Pellany");
    EXPECT_EQ(config.version, "0.1.1");
    EXPECT_EQ(config.identifier, kAppIdentifier);
    EXPECT_TRUE(config.windows.empty());
    EXPECT_EQ(config.content_security_policy, "default-src 'self'");
    EXPECT_EQ(config.content_security_policy.size(), 18U);
    // Vector equality, so the order of the capabilities matters as well as their names.
    EXPECT_EQ(config.capabilities, (std::vector<std::string>{"site", "call-audio"}));
    EXPECT_EQ(config.local_page_directory, "../frontend");

    const Packaging& packaging = config.packaging;
    EXPECT_EQ(
        packaging.icon_files,
        (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                  "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(packaging.macos_minimum_system_version, "10.13");
    EXPECT_EQ(packaging.disk_image_window, (Size{660, 400}));
    EXPECT_EQ(packaging.disk_image_app, (Position{180, 170}));
    EXPECT_EQ(packaging.disk_image_applications_link, (Position{480, 170}));
    EXPECT_EQ(packaging.linux_package_release, "1");
    EXPECT_EQ(packaging.ios_minimum_system_version, "15.0");
    EXPECT_EQ(packaging.android_minimum_sdk, 24U);

    // Exactly two facilities exist, the link scheme and the updater, and each is checked by key
    // below.
    ASSERT_EQ(config.facilities.size(), 2U);
    EXPECT_EQ(config.facilities.at(std::string(kLinkSchemeFacility)),
              nlohmann::json::parse(R"({"desktop": {"schemes": ["pellany"]}})"));
    const nlohmann::json& updater = config.facilities.at(std::string(kUpdaterFacility));
    // The updater object holds only endpoints and pubkey, and its endpoint list is empty.
    EXPECT_EQ(updater.size(), 2U);
    EXPECT_EQ(updater.at("endpoints"), nlohmann::json::array());
    EXPECT_EQ(updater.at("pubkey"), std::string(kUpdaterPublicKey));
}

// The identifier's form: three lower-case labels, the web domain reversed, then "desktop".
TEST(CompiledConfig, IdentifierIsReverseDomainOfTheProduct) {
    const std::string id(kAppIdentifier);
    // Two dots make three labels.
    EXPECT_EQ(std::ranges::count(id, '.'), 2);
    EXPECT_TRUE(id.ends_with(".desktop")) << id;
    // Only lower-case letters and dots pass, so digits, hyphens and upper case all fail.
    EXPECT_TRUE(
        std::ranges::all_of(id, [](unsigned char c) { return std::islower(c) != 0 || c == '.'; }));
    // The exact identifier is checked only for this one production origin; other builds get just
    // the form checks above.
    if (kProductionOrigin == "https://pellany.ai") {
        EXPECT_EQ(id, "ai.pellany.desktop");
        EXPECT_EQ(id.size(), 18U);
    }
}

// The key is the standard base64 of a minisign public-key file: a comment line and the
// key line. A test build may leave it empty to build without the updater.
TEST(CompiledConfig, UpdaterKeyIsAMinisignPublicKeyFile) {
    // An empty key means the build has no updater, so the decode checks below do not apply.
    if (kUpdaterPublicKey.empty()) {
        GTEST_SKIP() << "this build has no updater key";
    }
    ASSERT_EQ(kUpdaterPublicKey.size(), 152U);
    // Base64 decoding never yields more bytes than its input, so a buffer as long as the encoded
    // text is always large enough.
    std::string decoded(kUpdaterPublicKey.size(), '\0');
    std::size_t length = 0;
    // The standard alphabet with padding is used, and no characters are ignored. Zero means the
    // decode succeeded.
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                                kUpdaterPublicKey.data(), kUpdaterPublicKey.size(), nullptr,
                                &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    // Trims the buffer to the number of bytes actually decoded.
    decoded.resize(length);
    EXPECT_TRUE(decoded.starts_with("untrusted comment: minisign public key ")) << decoded;
    // Two newlines: one ends the comment line and one ends the key line.
    EXPECT_EQ(std::ranges::count(decoded, '\n'), 2);
}

TEST(PackageDescription, VersionParsesAndOrdersAsSemVer) {
    const PackageDescription package = build().package;
    EXPECT_EQ(package.name, "Pellany");
    // Major, minor and patch, followed by an empty pre-release and empty build metadata.
    EXPECT_EQ(package.version, (base::SemVer{0, 1, 1, "", ""}));
    EXPECT_EQ(package.authors, "");
    EXPECT_EQ(package.description, "");
    EXPECT_EQ(package.package_name, "pellany-desktop");
    EXPECT_LT(package.version, base::parse_semver("0.1.10").value());
    EXPECT_GT(package.version, base::parse_semver("0.1.0").value());
    // A release ranks above its own pre-release, so 0.1.1 beats 0.1.1-rc.1.
    EXPECT_GT(package.version, base::parse_semver("0.1.1-rc.1").value());
}

TEST(LocalPages, ServeTheOnePlaceholderPage) {
    const LocalPages pages = build().local_pages;
    // Exactly one page path is stored, and no page or global hashes are set for it.
    EXPECT_EQ(pages.paths(), std::vector<std::string>{"/index.html"});
    EXPECT_TRUE(pages.global_hashes().empty());
    ASSERT_TRUE(pages.page_hashes("/index.html").has_value());
    EXPECT_TRUE(pages.page_hashes("/index.html")->empty());

    const auto stored = pages.compressed("/index.html");
    ASSERT_TRUE(stored.has_value());
    // The stored form is smaller than the 220-byte page, which shows the lookup returns the
    // compressed bytes.
    EXPECT_LT(stored->size(), 220U);
    const auto page = pages.decoded("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->size(), 220U);
    EXPECT_TRUE(page->starts_with("<!DOCTYPE html>\n<!-- ")) << *page;
    for (const std::string part :
         {"https://pellany.ai", "<html lang=\"en\">", "<meta charset=\"utf-8\">",
          "<title>Pellany</title>", "<body><br></body>"}) {
        EXPECT_NE(page->find(part), std::string::npos) << part;
    }
    // A lower-cased copy lets the absence checks catch the tags in any casing.
    std::string lower = *page;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The page carries no script, style sheet, link or inline style, only plain markup.
    for (const std::string absent : {"<script", "<style", "<link", "style="}) {
        EXPECT_EQ(lower.find(absent), std::string::npos) << absent;
    }
}

TEST(LocalPages, AnswerNoOtherKey) {
    const LocalPages pages = build().local_pages;
    // Near misses: empty, root, no leading slash, wrong extension, other case, trailing slash,
    // query and doubled slash. Lookup is exact and does no normalizing.
    for (const std::string path : {"", "/", "index.html", "/index.htm", "/INDEX.HTML",
                                   "/index.html/", "/index.html?x", "//index.html"}) {
        EXPECT_FALSE(pages.compressed(path).has_value()) << path;
        // decoded reports the miss as NotFound, while the other two lookups just come back empty.
        EXPECT_EQ(pages.decoded(path), std::unexpected(LocalPageError::NotFound)) << path;
        EXPECT_FALSE(pages.page_hashes(path).has_value()) << path;
    }
}

TEST(DefaultWindowIcon, IsTheRoundedPurpleSquare) {
    const Icon icon = build().default_window_icon;
    ASSERT_EQ(icon.width, 32U);
    ASSERT_EQ(icon.height, 32U);
    ASSERT_EQ(icon.rgba.size(), 4096U);
    const auto pixel = [&](int x, int y) {
        // Row-major, four bytes per pixel. For example, (3, 16) starts at (16 × 32 + 3) × 4 =
        // 2060.
        const auto at = icon.rgba.subspan(static_cast<std::size_t>(y * 32 + x) * 4, 4);
        return std::vector<int>(at.begin(), at.end());
    };
    // All four corner pixels are fully transparent, so the square's corners are rounded off.
    for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
        EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y;
    }
    // Points three pixels in from the left and top edges are already fully opaque fill.
    EXPECT_EQ(pixel(3, 16), (std::vector<int>{99, 49, 251, 255}));
    EXPECT_EQ(pixel(16, 3), (std::vector<int>{99, 49, 251, 255}));
    EXPECT_EQ(pixel(10, 21), (std::vector<int>{255, 255, 255, 255}));  // the larger dot
    // Smoothed corners: some edge pixels are partly covered.
    int partial = 0;
    // Starting at 3 and stepping by 4 reads only the alpha byte of each pixel.
    for (std::size_t i = 3; i < icon.rgba.size(); i += 4) {
        partial += icon.rgba[i] > 0 && icon.rgba[i] < 255 ? 1 : 0;
    }
    EXPECT_GT(partial, 0);
}

TEST(PermissionManifests, HoldTheApplicationsTwelvePermissions) {
    const auto manifests = build().permission_manifests;
    ASSERT_EQ(manifests.size(), 1U);
    const PermissionManifest& app = manifests.at(std::string(kAppManifestKey));
    EXPECT_FALSE(app.default_permissions.has_value());
    EXPECT_TRUE(app.permission_sets.empty());
    EXPECT_FALSE(app.global_scope_schema.has_value());

    // Listed in the order the test expects the map to iterate: sorted by identifier, so every
    // allow- entry comes before every deny- entry.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"allow-begin-browser-sign-in", "begin_browser_sign_in"},
        {"allow-capture-call-audio", "capture_call_audio"},
        {"allow-notify", "notify"},
        {"allow-set-badge", "set_badge"},
        {"allow-take-handoff", "take_handoff"},
        {"allow-toggle-quick-ask", "toggle_quick_ask"},
        {"deny-begin-browser-sign-in", "begin_browser_sign_in"},
        {"deny-capture-call-audio", "capture_call_audio"},
        {"deny-notify", "notify"},
        {"deny-set-badge", "set_badge"},
        {"deny-take-handoff", "take_handoff"},
        {"deny-toggle-quick-ask", "toggle_quick_ask"},
    };
    ASSERT_EQ(app.permissions.size(), names.size());
    auto it = app.permissions.begin();
    for (const auto& [identifier, command] : names) {
        const Permission& permission = it->second;
        EXPECT_EQ(it->first, identifier);
        EXPECT_EQ(permission.identifier, identifier);
        const std::vector<std::string> one = {command};
        // An allow- permission lists its one command as allowed and a deny- permission lists it as
        // denied. The other list is empty in both cases.
        const bool allow = identifier.starts_with("allow-");
        EXPECT_EQ(permission.commands_allowed, allow ? one : std::vector<std::string>{});
        EXPECT_EQ(permission.commands_denied, allow ? std::vector<std::string>{} : one);
        EXPECT_FALSE(permission.description.has_value());
        EXPECT_FALSE(permission.scope_allowed.has_value());
        EXPECT_FALSE(permission.scope_denied.has_value());
        ++it;
    }
}

}  // namespace
}  // namespace pellany::config
