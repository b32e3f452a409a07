#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "config/context.h"
#include "platform/gtk/app.h"
#include "platform/gtk/autostart.h"
#include "platform/gtk/bridge.h"
#include "platform/gtk/deep_link.h"
#include "platform/gtk/global_shortcut.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/notifications.h"
#include "platform/gtk/opener.h"
#include "platform/gtk/process.h"
#include "platform/gtk/single_instance.h"
#include "platform/gtk/web_engine.h"

namespace pellany::platform::gtk {
namespace {

// The application folder follows from the executable's path as recorded at start:
// after an update has swapped the folder, /proc/self/exe names the old, deleted file.
class SettingsUpdater final : public Updater {
  public:
    SettingsUpdater(UpdaterSettings settings, std::string executable)
        : m_settings(std::move(settings)), m_executable(std::move(executable)) {}
    [[nodiscard]] const UpdaterSettings& settings() const override { return m_settings; }
    [[nodiscard]] Result<std::string> application_folder() const override {
        return application_folder_of(m_executable);
    }

  private:
    UpdaterSettings m_settings;
    std::string m_executable;
};

class GtkRunner final : public Runner {
  public:
    GtkRunner(std::unique_ptr<GtkApp> app, SetupHook setup)
        : m_app(std::move(app)), m_setup(std::move(setup)) {}

    [[nodiscard]] App& app() override { return *m_app; }

    void run(RunEventHandler handler) override {
        int status = m_app->run_loop(std::move(handler), std::move(m_setup));
        end_process(status);
    }

  private:
    std::unique_ptr<GtkApp> m_app;
    SetupHook m_setup;
};

// The schemes the link-scheme facility answers for, from the compiled configuration.
std::vector<std::string> link_schemes(const config::CompiledContext& context) {
    std::vector<std::string> schemes;
    auto found = context.config.facilities.find(std::string(config::kLinkSchemeFacility));
    if (found == context.config.facilities.end()) {
        return schemes;
    }
    const auto& desktop = found->second.value("desktop", nlohmann::json::object());
    for (const auto& scheme : desktop.value("schemes", nlohmann::json::array())) {
        if (scheme.is_string()) {
            schemes.push_back(scheme.get<std::string>());
        }
    }
    return schemes;
}

void set_default_icon(const config::Icon& icon) {
    if (icon.width == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
        return;
    }
    // The pixels are compiled in and live as long as the process: no copy needed.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
}

// Initialises the facilities in registration order, each into the application as soon
// as it stands. The single-instance guard ends a second launch here.
class FacilityStarter {
  public:
    explicit FacilityStarter(GtkApp& app) : m_app(app), m_facilities(app.facilities()) {}

    Result<void> operator()(UpdaterSettings& settings) {
        m_facilities.updater =
            std::make_unique<SettingsUpdater>(std::move(settings), m_app.executable());
        return {};
    }

    Result<void> operator()(SingleInstanceSettings& settings) {
        auto directory = socket_directory();
        if (!directory) {
            return std::unexpected(directory.error());
        }
        // Only a hand-over uses the working directory; a deleted one is sent empty
        // rather than keeping even a first launch from starting.
        LaunchMessage message{working_directory().value_or(""), m_app.arguments()};
        auto acquired = SingleInstanceGuard::acquire(
            socket_path(*directory, m_app.context().config.identifier), message);
        if (!acquired) {
            return std::unexpected(acquired.error());
        }
        if (acquired->outcome == SingleInstanceGuard::Outcome::HandedOver) {
            end_process(0);
        }
        m_app.worker_pool().start();
        GtkApp& app = m_app;
        acquired->guard->listen(
            [&app](std::function<void()> job) { app.runtime().spawn(job); },
            [&app, handler = std::move(settings.on_second_instance)](LaunchMessage launch) {
                if (handler) {
                    handler(app, std::move(launch.arguments), std::move(launch.working_directory));
                }
            });
        m_facilities.single_instance = std::move(acquired->guard);
        return {};
    }

    Result<void> operator()(DeepLinkSettings&) {
        m_facilities.deep_link = std::make_unique<LaunchArgumentDeepLink>(
            link_schemes(m_app.context()), m_app.arguments());
        return {};
    }

    Result<void> operator()(OpenerSettings&) {
        m_facilities.opener = std::make_unique<GioOpener>();
        return {};
    }

    Result<void> operator()(NotificationSettings&) {
        m_facilities.notifications = std::make_unique<LibnotifyNotifications>(
            m_app.context().config.product_name, m_app.runtime());
        return {};
    }

    Result<void> operator()(AutostartSettings& settings) {
        auto executable = executable_path();
        if (!executable) {
            return std::unexpected(executable.error());
        }
        m_facilities.autostart = std::make_unique<XdgAutostart>(
            m_app.context().config.identifier, m_app.context().config.product_name,
            std::move(*executable), std::move(settings.extra_arguments));
        return {};
    }

    Result<void> operator()(GlobalShortcutSettings& settings) {
        auto shortcut = std::make_unique<X11GlobalShortcut>(m_app, std::move(settings.handler));
        for (const Shortcut& wanted : settings.shortcuts) {
            if (auto grabbed = shortcut->register_shortcut(wanted); !grabbed) {
                return grabbed;
            }
        }
        m_facilities.global_shortcut = std::move(shortcut);
        return {};
    }

  private:
    GtkApp& m_app;
    Facilities& m_facilities;
};

class GtkShellBuilder final : public Builder {
  public:
    GtkShellBuilder() { adopt_main_thread(); }

    [[nodiscard]] Result<std::unique_ptr<Runner>> build(config::CompiledContext context) override {
        auto executable = executable_path();
        if (!executable) {
            return std::unexpected(executable.error());
        }
        auto app = std::make_unique<GtkApp>(std::move(context), shared_state(), command_key(),
                                            take_command_handler(), command_line(),
                                            std::move(*executable));
        if (auto started = start_facilities_and_engine(*app); !started) {
            // The process ends on this error. The workers and the listener may be
            // running already, and a worker may be waiting for the main thread, which
            // would then wait for it in the pool's destructor: the application is left
            // standing instead.
            static_cast<void>(app.release());
            return std::unexpected(started.error());
        }
        // The single-instance guard starts the workers with its listener; without it
        // they still have to run the application's tasks.
        app->worker_pool().start();
        return std::make_unique<GtkRunner>(std::move(app), take_setup_hook());
    }

  private:
    Result<void> open_display(const GtkApp& app) {
        if (m_display_open) {
            return {};
        }
        // The display is what a second launch never needs: from here on this process is
        // the running instance, and it will start web processes.
        if (!m_sandbox_probe) {
            m_sandbox_probe = SandboxProbe::start(sandbox_probe_command());
        }
        if (!gtk_init_check(nullptr, nullptr)) {
            return fail("could not open the display");
        }
        m_display_open = true;
        set_default_icon(app.context().default_window_icon);
        return {};
    }

    Result<void> start_facilities_and_engine(GtkApp& app) {
        FacilityStarter starter(app);
        auto registrations = this->registrations();
        for (FacilityRegistration& registration : registrations) {
            // The display opens after the facilities that need none (the updater and
            // the single-instance guard, which come first), so that a second launch
            // hands over even where it could not open a window.
            const bool needs_display =
                !std::holds_alternative<UpdaterSettings>(registration) &&
                !std::holds_alternative<SingleInstanceSettings>(registration);
            if (needs_display) {
                if (auto opened = open_display(app); !opened) {
                    return opened;
                }
            }
            if (auto started = std::visit(starter, registration); !started) {
                return started;
            }
        }
        if (auto opened = open_display(app); !opened) {
            return opened;
        }
        // The probe has been running since the display was opened, after the
        // single-instance guard: a launch that only hands over to the running instance
        // never starts it.
        auto engine = WebEngine::start(
            app.context().config.identifier, *m_sandbox_probe,
            PageBridgeSetup{std::filesystem::path(app.executable()).parent_path().string(),
                            app.command_key(), bridge_origin()});
        if (!engine) {
            return std::unexpected(engine.error());
        }
        app.set_web_engine(std::move(*engine));
        return {};
    }

    bool m_display_open = false;
    std::optional<SandboxProbe> m_sandbox_probe;
};

}  // namespace

std::unique_ptr<Builder> make_builder() {
    return std::make_unique<GtkShellBuilder>();
}

}  // namespace pellany::platform::gtk
