/*
 * Runs tasks on a fixed set of worker threads that take them in order from one shared queue, and
 * delays tasks on a single timer thread that moves each due task into that same queue. The queue,
 * the timer map and the stopping flag share one mutex; m_wake wakes workers and m_timer_wake wakes
 * the timer thread. spawn and spawn_after may come before start, and their tasks then wait in the
 * queue until start creates the workers.
 */
#include "platform/runtime.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "platform/diagnostics.h"

namespace pellany::platform {

WorkerPool::WorkerPool(std::size_t workers)
    : m_worker_count(workers != 0 ? workers : std::max(1u, std::thread::hardware_concurrency())) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(m_mutex);
        // Set before the notifications so every woken thread sees it. Clearing the queue means no
        // queued task runs after this, while a task already running is waited for by the join
        // below.
        m_stopping = true;
        m_queue.clear();
        m_timers.clear();
    }
    m_wake.notify_all();
    m_timer_wake.notify_all();
    for (std::thread& worker : m_workers) {
        worker.join();
    }
    // The timer thread exists only if spawn_after was ever called.
    if (m_timer_thread.joinable()) {
        m_timer_thread.join();
    }
}

void WorkerPool::start() {
    std::lock_guard lock(m_mutex);
    if (!m_workers.empty() || m_stopping) {
        return;
    }
    m_workers.reserve(m_worker_count);
    for (std::size_t i = 0; i < m_worker_count; ++i) {
        m_workers.emplace_back([this] { work(); });
    }
}

void WorkerPool::spawn(Task task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_queue.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void WorkerPool::spawn_after(Clock::Duration delay, Task task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_timers.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
        if (!m_timer_thread.joinable()) {
            m_timer_thread = std::thread([this] { run_timers(); });
        }
    }
    m_timer_wake.notify_one();
}

void WorkerPool::run_timers() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_timers.empty()) {
            m_timer_wake.wait(lock);
            continue;
        }
        auto first = m_timers.begin();
        // A copy: the wait lets go of the lock, and the timer may be dropped meanwhile.
        const auto due = first->first;
        if (std::chrono::steady_clock::now() < due) {
            // A timer added meanwhile with an earlier due time wakes this wait.
            m_timer_wake.wait_until(lock, due);
            continue;
        }
        // A due task joins the same queue as spawn's, so before start it waits there like any
        // task.
        m_queue.push_back(std::move(first->second));
        m_timers.erase(first);
        m_wake.notify_one();
    }
}

void WorkerPool::work() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) {
                return;
            }
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // A task is the end of the line for its exceptions: nothing above a worker
        // could handle one.
        try {
            task();
        } catch (const std::exception& error) {
            fatal(std::string("a background task failed: ") + error.what());
        } catch (...) {
            fatal("a background task failed");
        }
    }
}

}  // namespace pellany::platform
