// The list of applications whose audio can be captured: which qualify, their order,
// and the text the page receives.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "call_audio/call_audio.h"
#include "call_audio/internal.h"

namespace pellany::call_audio {
namespace {

// Absent text becomes "", which fails is_valid_bundle_id for an id, and ill-formed bytes become
// U+FFFD, so later checks and the JSON dump only see well-formed UTF-8.
std::string decoded(const std::optional<std::string>& text) {
    return text ? base::utf8_decode_lossy(*text) : std::string();
}

}  // namespace

bool is_valid_bundle_id(std::string_view text) {
    if (text.empty() || text.size() > 255) {
        return false;
    }
    // Any byte of 0x80 or above fails, so a decoded U+FFFD or any non-ASCII character rejects the
    // id.
    return std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-';
    });
}

namespace detail {

std::string bundle_identifier_of(const platform::RunningApplication& application) {
    return decoded(application.bundle_identifier());
}

}  // namespace detail

std::optional<AppEntry> next_capturable_app(const Applications& applications, std::size_t& position,
                                            std::int32_t own_process_id) {
    while (position < applications.size()) {
        // The position advances before the checks, so rejected entries are consumed too and the
        // next call resumes after them.
        const platform::RunningApplication& application = *applications[position++];
        if (application.process_id() == own_process_id) {
            continue;
        }
        AppEntry entry{detail::bundle_identifier_of(application),
                       decoded(application.application_name())};
        // Only the blank test trims; the name is returned with its white space.
        if (is_valid_bundle_id(entry.id) && !base::trim_white_space(entry.name).empty()) {
            return entry;
        }
    }
    return std::nullopt;
}

std::vector<AppEntry> collect_capturable_apps(const Applications& applications,
                                              std::int32_t own_process_id) {
    std::vector<AppEntry> apps;
    std::size_t position = 0;
    // The shared position carries each call on from where the previous one stopped.
    while (auto entry = next_capturable_app(applications, position, own_process_id)) {
        apps.push_back(std::move(*entry));
    }
    return apps;
}

void sort_apps_by_name(std::vector<AppEntry>& apps) {
    // Lower-casing goes through ICU, so each name is lower-cased once, not per comparison.
    std::vector<std::pair<std::string, AppEntry>> keyed;
    keyed.reserve(apps.size());
    for (AppEntry& entry : apps) {
        // Entries are moved into the pairs and stay moved-from in `apps` until they are assigned
        // back below.
        keyed.emplace_back(base::to_lower(entry.name), std::move(entry));
    }
    // std::string compares its chars as unsigned bytes, so UTF-8 texts sort by bytes.
    std::ranges::stable_sort(keyed, {}, &std::pair<std::string, AppEntry>::first);
    for (std::size_t i = 0; i < apps.size(); ++i) {
        apps[i] = std::move(keyed[i].second);
    }
}

void dedup_apps_by_id(std::vector<AppEntry>& apps) {
    // Only adjacent equal ids go, the first of each run kept: ids a, a, b, a become a, b, a.
    const auto removed = std::ranges::unique(apps, {}, &AppEntry::id);
    apps.erase(removed.begin(), removed.end());
}

std::string apps_to_json(const std::vector<AppEntry>& apps) {
    // ordered_json keeps "id" before "name" in each object.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const AppEntry& entry : apps) {
        array.push_back({{"id", entry.id}, {"name", entry.name}});
    }
    return array.dump();
}

}  // namespace pellany::call_audio
