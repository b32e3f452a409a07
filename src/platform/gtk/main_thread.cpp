/*
 * Records which thread runs the GTK main loop and moves jobs onto it through GLib idle sources.
 * post_to_main boxes each job on the heap, run_posted_cb runs it inside guarded so an escaping
 * exception ends the process, and free_posted_cb deletes the box once GLib removes the source.
 * adopt_main_thread must run before on_main_thread can answer true.
 */
#include "platform/gtk/main_thread.h"

#include <glib.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/diagnostics.h"

namespace pellany::platform::gtk {
namespace {

// A default-constructed id equals no running thread's id, so until adopt_main_thread runs,
// on_main_thread is false everywhere and run_or_post always posts.
std::thread::id g_main_thread_id;

gboolean run_posted_cb(gpointer data) {
    auto* job = static_cast<std::function<void()>*>(data);
    guarded("a job posted to the main thread", [job] { (*job)(); });
    return G_SOURCE_REMOVE;
}

void free_posted_cb(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void adopt_main_thread() {
    g_main_thread_id = std::this_thread::get_id();
}

bool on_main_thread() {
    return std::this_thread::get_id() == g_main_thread_id;
}

void post_to_main(std::function<void()> job) {
    // An idle source of default priority keeps the jobs in posting order and runs them
    // alongside (not after) input and redraws.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_cb, new std::function<void()>(std::move(job)),
                    free_posted_cb);
}

void run_or_post(std::function<void()> job) {
    if (on_main_thread()) {
        job();
    } else {
        post_to_main(std::move(job));
    }
}

void fatal_from_exception(std::string_view where, std::exception_ptr error) {
    std::string message = "unexpected error in " + std::string(where);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message += ": ";
        message += e.what();
    } catch (...) {
        message += ": an exception of unknown type";
    }
    fatal(message);
}

}  // namespace pellany::platform::gtk
