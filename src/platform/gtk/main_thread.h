// Getting work onto the GTK main thread, and keeping exceptions out of C callbacks.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace pellany::platform::gtk {

// Marks the calling thread as the one that runs the GTK main loop. Called once, by the
// builder, before anything is posted.
void adopt_main_thread();
[[nodiscard]] bool on_main_thread();

// Queues `job` to the main loop and returns at once; jobs run in the order posted.
void post_to_main(std::function<void()> job);

// For setters: on the main thread `job` runs at once, so that what the caller asks next
// sees its effect; elsewhere it is queued and the caller does not wait.
void run_or_post(std::function<void()> job);

// Ends the process with a fatal message naming `where` and the exception. For the
// catch block of every callback that C code calls.
[[noreturn]] void fatal_from_exception(std::string_view where, std::exception_ptr error);

// Runs `body` and turns an escaping exception into a fatal error: C frames below a
// callback cannot unwind.
template <class F>
auto guarded(std::string_view where, F&& body) noexcept -> std::invoke_result_t<F> {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        fatal_from_exception(where, std::current_exception());
    }
}

// Runs `job` on the main thread and gives its answer. On the main thread it runs at
// once (waiting there for the loop would never end); elsewhere the caller waits.
template <class F>
auto call_on_main(F job) -> std::invoke_result_t<F> {
    using T = std::invoke_result_t<F>;
    if (on_main_thread()) {
        return job();
    }
    std::promise<T> answer;
    auto future = answer.get_future();
    post_to_main([&answer, &job] {
        if constexpr (std::is_void_v<T>) {
            job();
            answer.set_value();
        } else {
            answer.set_value(job());
        }
    });
    return future.get();
}

}  // namespace pellany::platform::gtk
