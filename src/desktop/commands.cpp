// The page-command handler: the dispatch by name, the argument reading of each command,
// and the bodies of notify, set_badge and toggle_quick_ask. The sign-in commands' bodies
// live in sign_in.cpp, and capture_call_audio's in the call-audio module.
#include <array>
#include <string>
#include <utility>

#include "base/text.h"
#include "desktop/desktop.h"

namespace pellany::desktop {
namespace {

using platform::ArgumentReader;
using platform::PageCommand;

// The commands a page may send. Each enumerator needs an entry in kCommands and a case in
// dispatch_command; a name without a case falls through to the final false, unanswered.
enum class CommandName {
    Notify,
    SetBadge,
    TakeHandoff,
    ToggleQuickAsk,
    CaptureCallAudio,
    BeginBrowserSignIn,
};

struct NamedCommand {
    std::string_view name;
    CommandName command;
};

// The six lengths differ, so the length alone picks the one candidate.
constexpr std::array<NamedCommand, 6> kCommands{{
    {"notify", CommandName::Notify},
    {"set_badge", CommandName::SetBadge},
    {"take_handoff", CommandName::TakeHandoff},
    {"toggle_quick_ask", CommandName::ToggleQuickAsk},
    {"capture_call_audio", CommandName::CaptureCallAudio},
    {"begin_browser_sign_in", CommandName::BeginBrowserSignIn},
}};

// A linear scan of the six entries; any name not listed gives nothing, including the empty name
// and one that differs only in letter case.
std::optional<CommandName> command_named(std::string_view name) {
    for (const NamedCommand& known : kCommands) {
        if (known.name == name) {
            return known.command;
        }
    }
    return std::nullopt;
}

// Commands that produce no value answer the page with the JSON text null.
void answer_null(PageCommand& command) {
    command.responder->resolve("null");
}

// Only the error's message reaches the page.
void reject(PageCommand& command, platform::Error error) {
    command.responder->reject(std::move(error.message));
}

void run_notify(platform::App& app, PageCommand& command) {
    const ArgumentReader arguments(command);
    // "body" is not looked at when "title" fails.
    auto title = arguments.text("title");
    if (!title) {
        return reject(command, std::move(title.error()));
    }
    auto body = arguments.optional_text("body");
    if (!body) {
        return reject(command, std::move(body.error()));
    }
    // An absent body passes nothing, but a present one, even an empty string, is passed on and
    // shown.
    notify(app, *title, *body ? std::optional<std::string_view>(**body) : std::nullopt);
    answer_null(command);
}

void run_set_badge(platform::App& app, PageCommand& command) {
    // The count may be missing from the payload, which gives an empty optional and clears the
    // badge; only a malformed count rejects.
    auto count = ArgumentReader(command).optional_u32("count");
    if (!count) {
        return reject(command, std::move(count.error()));
    }
    set_badge(app, *count);
    answer_null(command);
}

void run_take_handoff(platform::App& app, PageCommand& command) {
    // The slot is emptied by take_handoff, so a second call answers null. A missing or expired
    // hand-off also answers null rather than rejecting.
    auto handoff = take_handoff(app, app.state().get<ReadyHandoff>());
    if (!handoff) {
        return answer_null(command);
    }
    // nlohmann's object keeps its keys in order, and "code" comes before "verifier".
    command.responder->resolve(
        nlohmann::json{{"code", handoff->code}, {"verifier", handoff->verifier}}.dump());
}

void run_begin_browser_sign_in(platform::App& app, PageCommand& command) {
    auto begun = begin_browser_sign_in(app, app.state().get<PendingSignIn>());
    if (!begun) {
        // This error is already the page's text ("no randomness" or "busy"), so it goes to the
        // responder directly instead of through reject.
        return command.responder->reject(std::move(begun.error()));
    }
    answer_null(command);
}

void run_capture_call_audio(platform::App& app, PageCommand& command) {
    call_audio::CallAudio& state = app.state().get<CallAudio>();
    auto request = call_audio::read_capture_request(ArgumentReader(command));
    // The request is read first: a bad payload rejects before the capture system is built or the
    // shared CallAudio state is touched.
    if (!request) {
        return reject(command, std::move(request.error()));
    }
    auto answer = call_audio::capture_call_audio(
        state, std::move(*request),
        call_audio::capture_system(app.programs(), app.screen_capture()));
    if (!answer) {
        return command.responder->reject(std::move(answer.error()));
    }
    command.responder->resolve(std::move(*answer));
}

}  // namespace

// Every run_ helper answers the command itself, resolving or rejecting, so true here means the
// page has its answer.
bool dispatch_command(platform::App& app, PageCommand& command) {
    const std::optional<CommandName> name = command_named(command.name);
    if (!name) {
        return false;
    }
    switch (*name) {
        case CommandName::Notify:
            run_notify(app, command);
            return true;
        case CommandName::SetBadge:
            run_set_badge(app, command);
            return true;
        case CommandName::TakeHandoff:
            run_take_handoff(app, command);
            return true;
        case CommandName::ToggleQuickAsk:
            // The payload is not read: any payload, bytes included, toggles.
            toggle_quick_window(app);
            answer_null(command);
            return true;
        case CommandName::BeginBrowserSignIn:
            run_begin_browser_sign_in(app, command);
            return true;
        case CommandName::CaptureCallAudio:
            run_capture_call_audio(app, command);
            return true;
    }
    // Reached only by a value outside the six enumerators.
    return false;
}

bool dispatch_command_once(platform::App& app, PageCommand command) {
    // The command is owned by this call's parameter and destroyed when the dispatch returns.
    return dispatch_command(app, command);
}

std::shared_ptr<platform::TrayIcon> find_app_tray(platform::App& app) {
    // Null entries in the shell's list are skipped; the first icon with the id wins.
    for (auto& tray : app.tray_icons()) {
        if (tray && tray->id() == kTrayId) {
            return tray;
        }
    }
    return nullptr;
}

void notify(platform::App& app, std::string_view title, std::optional<std::string_view> body) {
    // The body starts absent, so a notification without a body argument shows the title alone.
    platform::Notification notification{base::take_chars(title, kNotifyTitleChars), std::nullopt};
    if (body) {
        notification.body = base::take_chars(*body, kNotifyBodyChars);
    }
    // The show result is dropped: the page is answered null whether or not the notification
    // appeared.
    static_cast<void>(app.notifications().show(std::move(notification)));
}

void set_badge(platform::App& app, std::optional<std::uint32_t> count) {
    // A count of 3 shows "3" on the badge and as the tray title; none or 0 sends nothing to both,
    // clearing them. The dereferences below happen only when show is true, so the count always has
    // a value there.
    const bool show = count.value_or(0) > 0;
    // The dock badge first, always through the main window, whichever window asked.
    if (auto main = app.get_window(kMainLabel)) {
        static_cast<void>(
            main->set_badge_count(show ? std::optional<std::uint64_t>(*count) : std::nullopt));
    }
    if (auto tray = find_app_tray(app)) {
        static_cast<void>(tray->set_title(show ? std::optional<std::string>(std::to_string(*count))
                                               : std::nullopt));
    }
}

}  // namespace pellany::desktop
