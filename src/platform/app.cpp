/*
 * Runs the application's setup hook and implements the part of `Builder` that every shell shares.
 * The constructor makes the command key, ending the process when the entropy source fails. Each
 * `register_` call appends one settings value to the registration list. The list keeps the order
 * of the calls, and a facility registered twice appears twice.
 */
#include "platform/app.h"

#include "platform/diagnostics.h"

namespace pellany::platform {

void run_setup_hook(App& app, SetupHook hook) {
    if (!hook) {
        return;
    }
    // A null hook was skipped above. A hook that returns an error ends the process through
    // `fatal`, with the hook's message appended.
    if (auto done = hook(app); !done) {
        fatal("Failed to setup app: error encountered during setup hook: " + done.error().message);
    }
}

Builder::Builder(EntropySource& entropy) {
    auto key = make_command_key(entropy);
    if (!key) {
        fatal("could not make the command key: " + key.error().message);
    }
    m_command_key = std::move(*key);
}

void Builder::register_updater(UpdaterSettings settings) {
    m_registrations.emplace_back(std::move(settings));
}

void Builder::register_single_instance(SingleInstanceSettings settings) {
    m_registrations.emplace_back(std::move(settings));
}

void Builder::register_deep_link() {
    // The facilities that take no settings are registered by an empty marker value of their own
    // type.
    m_registrations.emplace_back(DeepLinkSettings{});
}

void Builder::register_opener() {
    m_registrations.emplace_back(OpenerSettings{});
}

void Builder::register_notifications() {
    m_registrations.emplace_back(NotificationSettings{});
}

void Builder::register_autostart(AutostartSettings settings) {
    m_registrations.emplace_back(std::move(settings));
}

void Builder::register_global_shortcut(GlobalShortcutSettings settings) {
    m_registrations.emplace_back(std::move(settings));
}

}  // namespace pellany::platform
