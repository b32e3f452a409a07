// The update runs and the tray's "updates" entry.
#include <exception>
#include <utility>

#include "config/context.h"
#include "platform/diagnostics.h"
#include "update/update.h"

namespace pellany::update {
namespace {

using platform::App;

// The stored version; a poisoned lock counts as none. The lock is released before
// this returns, so no caller can hold it across a wait for the main thread.
std::optional<std::string> stored_version(UpdateStatus& status) {
    if (auto guard = status.ready_version.lock()) {
        return **guard;
    }
    return std::nullopt;
}

void store_version(UpdateStatus& status, const std::string& version) {
    // A poisoned lock is released unwritten.
    if (auto guard = status.ready_version.lock()) {
        **guard = version;
    }
}

// The entry's setters wait for the main thread; their failures change nothing here.
void set_entry(UpdateStatus& status, std::string_view text, bool enabled) {
    static_cast<void>(status.updates_item->set_text(text));
    static_cast<void>(status.updates_item->set_enabled(enabled));
}

// Holds the status's installing flag for one run's download and install.
class InstallClaim {
  public:
    explicit InstallClaim(UpdateStatus& status) : m_status(status) {
        bool expected = false;
        m_held = m_status.installing.compare_exchange_strong(expected, true);
    }
    ~InstallClaim() {
        if (m_held) {
            m_status.installing.store(false);
        }
    }
    InstallClaim(const InstallClaim&) = delete;
    InstallClaim& operator=(const InstallClaim&) = delete;
    [[nodiscard]] bool held() const { return m_held; }

  private:
    UpdateStatus& m_status;
    bool m_held = false;
};

// The updater reports its failures as values. An exception from one of its steps (no
// memory, a file-system call that throws) becomes that step's failure, reported like any
// other: an update run never ends the application.
template <class Step>
auto guarded(Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const std::exception& error) {
        return platform::fail(error.what());
    }
}

void run_steps(App& app, const url::Url& origin, Initiated initiated,
               const ClientFactory& make_client) {
    const bool user_initiated = initiated == Initiated::ByUser;
    // Without the record, or with a version already waiting, there is nothing to
    // do and nothing to say.
    UpdateStatus* status = try_update_status(app);
    if (status == nullptr || stored_version(*status)) {
        return;
    }
    auto endpoint = url::join(origin, kManifestPath);
    if (!endpoint) {
        platform::fatal("path joins");
    }
    auto client = guarded([&] { return make_client(app, *endpoint); });
    if (!client) {
        platform::diagnostic("the updater is unavailable: " + client.error().message);
        return;
    }
    auto offer = guarded([&] { return (*client)->check(); });
    if (!offer) {
        platform::diagnostic("could not check for updates: " + offer.error().message);
        if (user_initiated) {
            notify_user(app, "Pellany couldn't check for updates", "Try again later.");
        }
        return;
    }
    if (!*offer) {
        if (user_initiated) {
            notify_user(app, "Pellany is up to date",
                        "You have version " + std::string(config::kVersion) + ".");
        }
        return;
    }
    // Only one run downloads and installs at a time. A run that finds another one
    // installing ends silently, since the entry already shows that run's progress;
    // so does one that finds the version stored by a run that ended meanwhile.
    InstallClaim claim(*status);
    if (!claim.held() || stored_version(*status)) {
        return;
    }
    const std::string version = (*offer)->version;
    set_entry(*status, "Updating to " + version + "\u2026", false);
    auto installed = guarded([&] { return (*client)->download_and_install(**offer); });
    if (installed) {
        store_version(*status, version);
        set_entry(*status, "Restart to update to " + version, true);
        notify_user(app, "Pellany update ready",
                    "Restart Pellany from the menu bar when it suits you.");
        return;
    }
    platform::diagnostic("the update did not install: " + installed.error().message);
    set_entry(*status, kCheckText, true);
    if (user_initiated) {
        notify_user(app, "Pellany couldn't update", "Try again later.");
    }
}

void periodic_run(App& app, std::shared_ptr<const url::Url> origin,
                  std::shared_ptr<const ClientFactory> make_client) {
    run_update(app, *origin, Initiated::Periodically, *make_client);
    // The interval counts from the end of this run, and the wait is a timer: no worker
    // sleeps through the six hours.
    app.runtime().spawn_after(
        kCheckInterval, [&app, origin, make_client] { periodic_run(app, origin, make_client); });
}

}  // namespace

UpdateStatus* try_update_status(App& app) {
    return app.state().try_get<UpdateStatus>();
}

void notify_user(App& app, std::string_view title, std::string_view body) {
    static_cast<void>(app.notifications().show({std::string(title), std::string(body)}));
}

void run_update(App& app, const url::Url& origin, Initiated initiated,
                const ClientFactory& make_client) {
    // Whatever the steps' own guards miss still ends here, as one line.
    try {
        run_steps(app, origin, initiated, make_client);
    } catch (const std::exception& error) {
        platform::diagnostic(std::string("the update run failed: ") + error.what());
    }
}

void update_loop(App& app, url::Url origin, ClientFactory make_client) {
    auto shared_origin = std::make_shared<const url::Url>(std::move(origin));
    auto shared_factory = std::make_shared<const ClientFactory>(std::move(make_client));
    app.runtime().spawn_after(kFirstCheckDelay, [&app, shared_origin, shared_factory] {
        periodic_run(app, shared_origin, shared_factory);
    });
}

void on_updates_entry(App& app, const url::Url& origin, ClientFactory make_client) {
    UpdateStatus* status = try_update_status(app);
    if (status != nullptr && stored_version(*status)) {
        app.restart();
    }
    app.runtime().spawn([&app, origin, make_client = std::move(make_client)] {
        run_update(app, origin, Initiated::ByUser, make_client);
    });
}

}  // namespace pellany::update
