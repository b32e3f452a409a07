/*
 * Turns an updater response body into a Manifest and picks the asset meant for this build.
 * parse_manifest parses the JSON with a callback that rejects repeated keys, then reads the
 * version (falling back to "name"), the notes and pub_date. It then fills either the per-target
 * list from a "platforms" object or, when that is absent or null, one flat asset from the top
 * level. target_keys builds lookup keys from the compile-time operating system, architecture and
 * installer kind, and select_asset tries them in order against the manifest.
 */
#include "update/manifest.h"

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "url/url.h"

namespace pellany::update {
namespace {

using nlohmann::json;
using platform::fail;
using platform::Result;

// Appended only to the most specific key, so target_keys yields "os-arch-app" before plain
// "os-arch".
constexpr std::string_view kInstallerKind = "app";

#if defined(__APPLE__)
// Picked at compile time; any other system stops the build at the #error, so every built key names
// an operating system.
constexpr std::string_view kOperatingSystem = "darwin";
#elif defined(__linux__)
constexpr std::string_view kOperatingSystem = "linux";
#else
#error "no target key for this operating system"
#endif

#if defined(__aarch64__)
// Likewise for the processor: an unlisted architecture does not compile.
constexpr std::string_view kArchitecture = "aarch64";
#elif defined(__x86_64__)
constexpr std::string_view kArchitecture = "x86_64";
#else
#error "no target key for this processor architecture"
#endif

// Parses the body as JSON, refusing a key given twice in any one object: the DOM
// parser would silently keep the last, and a manifest that says two things about its
// release is no manifest.
Result<json> parse_json(std::string_view body) {
    // One set of seen keys per object still open. A nested object pushes a fresh set, so the same
    // key in a parent and its child is not a duplicate.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    // Returns true for every event, so the parse keeps everything and the callback only records.
    auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case json::parse_event_t::object_end:
                // Closing an object forgets its keys, so sibling objects may reuse them.
                open_objects.pop_back();
                break;
            case json::parse_event_t::key:
                // Only the first repeat is kept for the message: {"a":1,"a":2,"b":3,"b":4} reports
                // `a`.
                if (!open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
                    duplicate = parsed.get<std::string>();
                }
                break;
            default:
                break;
        }
        return true;
    };
    // With exceptions off, a syntax error yields a discarded value instead of throwing. Validity
    // is checked before duplicates, so malformed JSON is reported as such even if a repeat was
    // seen earlier.
    json document = json::parse(body.begin(), body.end(), callback, /*allow_exceptions=*/false);
    if (document.is_discarded()) {
        return fail("the updater response is not valid JSON");
    }
    if (duplicate) {
        return fail("the updater response gives the key `" + *duplicate + "` twice");
    }
    return document;
}

// A member that may be absent or null; anything but a string is an error.
Result<std::optional<std::string>> optional_string(const json& object, const std::string& key) {
    auto found = object.find(key);
    // Absent and null are treated alike: {} and {"notes": null} both give nullopt.
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        return fail("invalid type for `" + key + "`: expected a string");
    }
    return found->get<std::string>();
}

// Takes the text by value so the accepted string moves out unchanged; url::parse only vets it.
Result<std::string> absolute_url(std::string text) {
    if (!url::parse(text)) {
        return fail("invalid value for `url`: " + text + " is not an absolute URL");
    }
    return text;
}

// `where` ends the error message, e.g. "for the platform `linux-x86_64`" or "on the updater
// response". The signature's presence is checked before the URL's form, so a missing signature is
// reported ahead of a bad URL.
Result<ReleaseAsset> read_asset(const json& object, std::string_view where) {
    auto url = optional_string(object, "url");
    if (!url) {
        return std::unexpected(url.error());
    }
    if (!*url) {
        return fail("the `url` field was not set " + std::string(where));
    }
    auto signature = optional_string(object, "signature");
    if (!signature) {
        return std::unexpected(signature.error());
    }
    if (!*signature) {
        return fail("the `signature` field was not set " + std::string(where));
    }
    auto checked = absolute_url(std::move(**url));
    if (!checked) {
        return std::unexpected(checked.error());
    }
    return ReleaseAsset{std::move(*checked), std::move(**signature)};
}

Result<base::SemVer> read_version(const json& object) {
    // "name" stands in for "version" only when "version" is missing altogether.
    const char* key = object.contains("version") ? "version" : "name";
    // The fallback depends on presence, not value: {"version": null, "name": "1.0.0"} fails as
    // unset instead of using "name".
    auto text = optional_string(object, key);
    if (!text) {
        return std::unexpected(text.error());
    }
    if (!*text) {
        return fail("the `version` field was not set on the updater response");
    }
    // Leading "v"s are dropped only for parsing, so "v1.2.3" parses while the error message quotes
    // the text as given.
    auto version = base::parse_semver(strip_leading_v(**text));
    if (!version) {
        return fail("invalid value for `version`: " + **text + " is not a semantic version");
    }
    return std::move(*version);
}

// Reads `count` decimal digits at `at` into `value`.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    // Checks bounds before reading: for the text "1234", at 0 with count 4 passes and count 5
    // fails. Callers pass counts of at most 4, so `value` cannot overflow.
    if (at + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        // Builds the number left to right: "07" gives 0 and then 0*10+7 = 7.
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

int days_in_month(int year, int month) {
    // Indexed by month - 1, so callers must check that the month is in 1..12 first.
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A year divisible by 100 but not by 400 is no leap year, so its February has 28 days.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// Removes every leading "v", not just one: "vv1.0" gives "1.0", and an all-"v" text gives an empty
// view.
std::string_view strip_leading_v(std::string_view text) {
    while (text.starts_with('v')) {
        text.remove_prefix(1);
    }
    return text;
}

// RFC 3339, section 5.6: full-date "T" full-time, where full-time is partial-time
// (with optional fraction) followed by "Z" or a numeric offset. "T" and "Z" may be
// lower case (section 5.6, note); the leap second 60 is allowed.
bool is_rfc3339_date_time(std::string_view text) {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // 1. full-date: date-fullyear "-" date-month "-" date-mday.
    if (!digits(text, 0, 4, year) || text.size() < 5 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text.size() < 8 || text[7] != '-' ||
        !digits(text, 8, 2, day)) {
        return false;
    }
    // The month range is checked before days_in_month so its table lookup stays in bounds. Day 29
    // of month 02 passes only in leap years.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
        return false;
    }
    // 2. The separator.
    if (text.size() < 11 || (text[10] != 'T' && text[10] != 't')) {
        return false;
    }
    // 3. partial-time: time-hour ":" time-minute ":" time-second.
    if (!digits(text, 11, 2, hour) || text.size() < 14 || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text.size() < 17 || text[16] != ':' ||
        !digits(text, 17, 2, second)) {
        return false;
    }
    // No lower bounds are needed, since digits yields only non-negative values.
    if (hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    // Index 19 is the first character after "HH:MM:SS".
    std::size_t at = 19;
    // 4. time-secfrac: "." followed by one or more digits.
    if (at < text.size() && text[at] == '.') {
        const std::size_t start = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
        // A dot with no digit after it, as in ":00.Z", is refused.
        if (at == start) {
            return false;
        }
    }
    // 5. time-offset: "Z" or ("+" / "-") time-hour ":" time-minute.
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        // "Z" must be the last character; anything after it fails.
        return at + 1 == text.size();
    }
    int offset_hour = 0;
    int offset_minute = 0;
    // The offset needs a sign, two digits, ":" and two digits. The at + 3 test keeps the colon
    // read in bounds, because digits has only checked up to at + 2.
    if (at >= text.size() || (text[at] != '+' && text[at] != '-') ||
        !digits(text, at + 1, 2, offset_hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, offset_minute)) {
        return false;
    }
    // Nothing may follow the offset: "+05:30" passes, "+24:00" fails on the hour and "+05:30x" on
    // the length.
    return at + 6 == text.size() && offset_hour <= 23 && offset_minute <= 59;
}

// Fields are read in a fixed order (version, notes, pub_date, then assets), so the first failing
// one names the error.
Result<Manifest> parse_manifest(std::string_view body) {
    auto document = parse_json(body);
    if (!document) {
        return std::unexpected(document.error());
    }
    if (!document->is_object()) {
        return fail("the updater response is not a JSON object");
    }
    const json& object = *document;
    Manifest manifest;

    auto version = read_version(object);
    if (!version) {
        return std::unexpected(version.error());
    }
    manifest.version = std::move(*version);

    auto notes = optional_string(object, "notes");
    if (!notes) {
        return std::unexpected(notes.error());
    }
    manifest.notes = std::move(*notes);

    auto pub_date = optional_string(object, "pub_date");
    if (!pub_date) {
        return std::unexpected(pub_date.error());
    }
    if (*pub_date && !is_rfc3339_date_time(**pub_date)) {
        return fail("invalid value for `pub_date`: " + **pub_date +
                    " is not an RFC 3339 date-time");
    }
    manifest.pub_date = std::move(*pub_date);

    auto platforms = object.find("platforms");
    // A present, non-null "platforms" selects the per-target form, and a top-level url or
    // signature is then not read at all.
    if (platforms != object.end() && !platforms->is_null()) {
        if (!platforms->is_object()) {
            return fail("invalid type for `platforms`: expected an object");
        }
        for (const auto& [key, entry] : platforms->items()) {
            if (!entry.is_object()) {
                return fail("invalid type for the platform `" + key + "`: expected an object");
            }
            auto asset = read_asset(entry, "for the platform `" + key + "`");
            if (!asset) {
                return std::unexpected(asset.error());
            }
            // An empty "platforms" object yields a manifest with no assets and no flat asset;
            // select_asset then reports none found.
            manifest.platforms.emplace_back(key, std::move(*asset));
        }
        return manifest;
    }
    // Flat form: url and signature are required at the top level.
    auto asset = read_asset(object, "on the updater response");
    if (!asset) {
        return std::unexpected(asset.error());
    }
    manifest.everywhere = std::move(*asset);
    return manifest;
}

// Most specific first, because select_asset returns at the first key it finds.
std::vector<std::string> target_keys() {
    const std::string base = std::string(kOperatingSystem) + "-" + std::string(kArchitecture);
    return {base + "-" + std::string(kInstallerKind), base};
}

Result<ReleaseAsset> select_asset(const Manifest& manifest, const std::vector<std::string>& keys) {
    // The flat form wins whatever the keys, even an empty list.
    if (manifest.everywhere) {
        return *manifest.everywhere;
    }
    // Keys form the outer loop, so key priority beats manifest order: an "-app" entry listed after
    // the short key is still the one returned.
    for (const std::string& key : keys) {
        for (const auto& [offered, asset] : manifest.platforms) {
            if (offered == key) {
                return asset;
            }
        }
    }
    // Keys a and b give the text "a", "b", each quoted, for the message.
    std::string names;
    for (const std::string& key : keys) {
        names += (names.empty() ? "\"" : ", \"") + key + "\"";
    }
    return fail("None of the fallback platforms `[" + names +
                "]` were found in the response `platforms` object");
}

}  // namespace pellany::update
