// The `capture_call_audio` page command: its action argument, and "apps", "start" and
// "stop" against the screen-capture binding.
#include <unistd.h>

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "call_audio/call_audio.h"
#include "call_audio/internal.h"

#ifndef PELLANY_SYSTEM_VERSION_PROGRAM
#define PELLANY_SYSTEM_VERSION_PROGRAM "/usr/bin/sw_vers"
#endif

namespace pellany::call_audio {
namespace {

using platform::CaptureStream;

constexpr std::array<std::pair<std::string_view, CallAudioAction>, 3> kActions{{
    {"apps", CallAudioAction::Apps},
    {"start", CallAudioAction::Start},
    {"stop", CallAudioAction::Stop},
}};

constexpr std::string_view kNull = "null";

std::optional<CallAudioAction> action_named(std::string_view name) {
    for (const auto& [text, action] : kActions) {
        if (text == name) {
            return action;
        }
    }
    return std::nullopt;
}

// A text from the page as the error quotes it: a JSON string, so that quotes and
// control characters in it cannot blur where it ends.
std::string quoted(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string unknown_action(const std::string& name) {
    return "unknown variant " + quoted(name) + R"(, expected one of "apps", "start", "stop")";
}

std::unexpected<std::string> refuse(std::string_view error) {
    return std::unexpected(std::string(error));
}

// The stream configuration, property by property in this order: a 2x2 frame at most
// once a second (the video is never used), and 16 kHz mono audio without this
// process's own sound.
void configure(platform::StreamConfiguration& configuration) {
    configuration.set_width(2);
    configuration.set_height(2);
    configuration.set_minimum_frame_interval({1, 1, platform::MediaTime::kValid, 0});
    configuration.set_captures_audio(true);
    configuration.set_excludes_current_process_audio(true);
    configuration.set_sample_rate(kSampleRate);
    configuration.set_channel_count(1);
}

// The filter of a "start": the whole display, or the display with only the first
// application whose bundle identifier is `app`. None when no application has it.
std::optional<platform::Result<std::shared_ptr<platform::ContentFilter>>> make_filter(
    const CaptureSystem& system, platform::ShareableContent& content,
    const std::shared_ptr<platform::Display>& display, const std::optional<std::string>& app) {
    if (!app) {
        return system.binding.display_filter(display);
    }
    const Applications applications = content.applications();
    for (const auto& application : applications) {
        if (detail::bundle_identifier_of(*application) == *app) {
            return system.binding.applications_filter(display, {application});
        }
    }
    return std::nullopt;
}

CommandAnswer list_apps(const CaptureSystem& system) {
    if (!is_call_audio_supported(system.programs, system.version_program)) {
        return refuse(kUnsupported);
    }
    auto content = system.binding.shareable_content(false, false);
    if (!content) {
        return refuse(kDenied);
    }
    std::vector<AppEntry> apps;
    {
        const Applications applications = (*content)->applications();
        apps = collect_capturable_apps(applications, system.process_id);
    }
    sort_apps_by_name(apps);
    dedup_apps_by_id(apps);
    if (apps.size() > kMaxApps) {
        apps.resize(kMaxApps);
    }
    content->reset();
    return apps_to_json(apps);
}

// Everything obtained here is a local declared in the order obtained, so every return
// releases the stream, the configuration, the filter, the display and the content in
// that order.
CommandAnswer start_capture(CallAudio& state, std::shared_ptr<platform::Channel> channel,
                            const std::optional<std::string>& app, const CaptureSystem& system) {
    if (!is_call_audio_supported(system.programs, system.version_program)) {
        return refuse(kUnsupported);
    }
    const auto content = system.binding.shareable_content(false, false);
    if (!content) {
        return refuse(kDenied);
    }
    std::shared_ptr<platform::Display> display;
    {
        const auto displays = (*content)->displays();
        if (displays.empty()) {
            return refuse(kUnsupported);
        }
        display = displays.front();
    }
    const auto filter = make_filter(system, **content, display, app);
    if (!filter || !*filter) {
        return refuse(kUnsupported);
    }
    const auto configuration = system.binding.new_configuration();
    configure(*configuration);
    auto stream = system.binding.create_stream(**filter, configuration);
    if (!stream) {
        return refuse(kUnsupported);
    }
    const std::shared_ptr<CaptureStream> capture = std::move(*stream);
    auto handler = [handler = AudioHandler{std::move(channel)}](
                       std::unique_ptr<platform::SampleBuffer> samples,
                       platform::StreamOutputType type) {
        on_audio_samples(handler, std::move(samples), type);
    };
    if (auto added = capture->add_audio_output(std::move(handler)); !added) {
        return std::unexpected(map_output_error(added.error()));
    }
    if (auto started = capture->start_capture(); !started) {
        return std::unexpected(map_start_error(started.error()));
    }
    {
        auto guard = state.stream.lock();
        if (!guard) {
            std::string error = map_lock_error(std::move(guard).error());
            // A capture that nothing holds could never be stopped, so it stops before
            // it is released.
            static_cast<void>(capture->stop_capture());
            return std::unexpected(std::move(error));
        }
        // The new capture runs before the old one stops, so the page misses no audio.
        std::shared_ptr<CaptureStream> previous = std::exchange(**guard, capture);
        if (previous) {
            static_cast<void>(previous->stop_capture());
            previous.reset();
        }
    }
    return std::string(kNull);
}

CommandAnswer stop_capture(CallAudio& state) {
    auto guard = state.stream.lock();
    if (!guard) {
        return std::string(kNull);
    }
    std::shared_ptr<CaptureStream> held = std::exchange(**guard, nullptr);
    if (held) {
        static_cast<void>(held->stop_capture());
        held.reset();
    }
    return std::string(kNull);
}

}  // namespace

std::expected<CallAudioAction, std::string> read_call_audio_action(const nlohmann::json& value) {
    if (value.is_string()) {
        const auto& name = value.get_ref<const std::string&>();
        if (auto action = action_named(name)) {
            return *action;
        }
        return std::unexpected(unknown_action(name));
    }
    if (value.is_object()) {
        if (value.size() != 1) {
            return std::unexpected("expected an object with one member, got " +
                                   std::to_string(value.size()) + " members");
        }
        const auto member = value.begin();
        const auto action = action_named(member.key());
        if (!action) {
            return std::unexpected(unknown_action(member.key()));
        }
        if (!member.value().is_null()) {
            return std::unexpected("invalid type: " + std::string(member.value().type_name()) +
                                   ", expected null as the value of " + quoted(member.key()));
        }
        return *action;
    }
    return std::unexpected("invalid type: " + std::string(value.type_name()) +
                           R"(, expected one of "apps", "start", "stop")");
}

std::string map_output_error(const platform::Error& /*error*/) {
    return std::string(kUnsupported);
}

std::string map_start_error(const platform::Error& /*error*/) {
    return std::string(kDenied);
}

std::string map_lock_error(
    base::PoisonableMutex<std::shared_ptr<CaptureStream>>::Poisoned poisoned) {
    // Dropping the guard releases the lock.
    static_cast<void>(std::move(poisoned).into_guard());
    return std::string(kUnsupported);
}

CaptureSystem capture_system(platform::ProgramRunner& programs, platform::ScreenCapture& binding) {
    return {programs, binding, static_cast<std::int32_t>(::getpid()),
            PELLANY_SYSTEM_VERSION_PROGRAM};
}

platform::Result<CaptureRequest> read_capture_request(const platform::ArgumentReader& arguments) {
    CaptureRequest request;
    auto action = arguments.parsed<CallAudioAction>("action", read_call_audio_action);
    if (!action) {
        return std::unexpected(std::move(action.error()));
    }
    request.action = *action;
    auto channel = arguments.channel("onAudio");
    if (!channel) {
        return std::unexpected(std::move(channel.error()));
    }
    request.on_audio = std::move(*channel);
    auto app = arguments.optional_text("app");
    if (!app) {
        return std::unexpected(std::move(app.error()));
    }
    request.app = std::move(*app);
    return request;
}

CommandAnswer capture_call_audio(CallAudio& state, CaptureRequest request,
                                 const CaptureSystem& system) {
    // The channel is a local, so it is released before this returns unless a new
    // capture took it over.
    std::shared_ptr<platform::Channel> channel = std::move(request.on_audio);
    if (request.app && !is_valid_bundle_id(*request.app)) {
        return refuse(kUnsupported);
    }
    switch (request.action) {
        case CallAudioAction::Apps:
            return list_apps(system);
        case CallAudioAction::Start:
            return start_capture(state, std::move(channel), request.app, system);
        case CallAudioAction::Stop:
            return stop_capture(state);
    }
    return refuse(kUnsupported);
}

}  // namespace pellany::call_audio
