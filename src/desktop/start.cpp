// Start-up: the process preparation, `run` with its fixed order, the context thread,
// and the application's run-event callback.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "desktop/desktop.h"
#include "platform/diagnostics.h"

namespace pellany::desktop {
namespace {

using ContextResult = std::expected<config::CompiledContext, config::ContextError>;

// Shared between `create_context` and its thread. The creating thread waits for the
// join, so nothing here is touched by both at once.
struct ContextJob {
    const ContextFactory* build;
    std::optional<ContextResult> result;
};

void* context_thread_main(void* argument) {
    auto* job = static_cast<ContextJob*>(argument);
    pthread_setname_np(pthread_self(), "pellany-context");
    // Exhausted memory is the one way building can throw; it counts as a failed build.
    try {
        job->result = (*job->build)();
    } catch (...) {
        job->result.reset();
    }
    return nullptr;
}

[[noreturn]] void context_thread_failed(int error) {
    platform::fatal("unable to create thread with 8MiB stack: " +
                    std::system_category().message(error));
}

void register_facilities(platform::Builder& builder, std::string_view updater_key) {
    if (!base::trim_white_space(updater_key).empty()) {
        builder.register_updater({std::string(updater_key)});
    }
    builder.register_single_instance({on_second_instance});
    builder.register_deep_link();
    builder.register_opener();
    builder.register_notifications();
    builder.register_autostart({platform::LauncherKind::PerUserLaunchAgent, {}});
    builder.register_global_shortcut({{}, on_ask_shortcut});
}

void register_managed_state(platform::StateRegistry& state) {
    state.register_before_build(std::make_shared<PendingSignIn>());
    state.register_before_build(std::make_shared<ReadyHandoff>());
    state.register_before_build(std::make_shared<CallAudio>());
}

}  // namespace

void prepare_process() {
    ::signal(SIGPIPE, SIG_IGN);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open(2) takes the lowest free descriptor, which is this one. Should it
            // fail, there is nothing to report it on; the process carries on.
            static_cast<void>(::open("/dev/null", O_RDWR));
        }
    }
}

config::CompiledContext create_context(const StartOptions& options) {
    ContextJob job{&options.build_context, std::nullopt};
    pthread_attr_t attributes;
    if (int error = ::pthread_attr_init(&attributes); error != 0) {
        context_thread_failed(error);
    }
    if (int error = ::pthread_attr_setstacksize(&attributes, kContextThreadStack); error != 0) {
        ::pthread_attr_destroy(&attributes);
        context_thread_failed(error);
    }
    pthread_t thread;
    const int created = options.create_thread(&thread, &attributes, context_thread_main, &job);
    ::pthread_attr_destroy(&attributes);
    if (created != 0) {
        context_thread_failed(created);
    }
    ::pthread_join(thread, nullptr);
    if (!job.result || !job.result->has_value()) {
        platform::fatal("the generated application context failed during creation");
    }
    return std::move(**job.result);
}

void run(const BuilderFactory& make_builder, const StartOptions& options) {
    std::unique_ptr<platform::Builder> builder = make_builder();
    register_facilities(*builder, options.updater_public_key);
    register_managed_state(builder->state());
    builder->set_command_handler(options.handle_command
                                     ? options.handle_command
                                     : platform::CommandHandler(dispatch_command));
    builder->set_setup_hook(run_setup);

    auto runner = builder->build(create_context(options));
    if (!runner) {
        platform::fatal("pellany-desktop failed to start: " + runner.error().message);
    }
    (*runner)->run(on_run_event);
    // The compiler cannot see through the virtual call that the loop never returns.
    platform::fatal("the event loop returned");
}

void on_run_event(platform::App& app, const platform::RunEvent& event) {
    if (const auto* reopen = std::get_if<platform::Reopen>(&event)) {
        if (!reopen->has_visible_windows) {
            show_main(app, std::nullopt);
        }
    }
}

}  // namespace pellany::desktop
