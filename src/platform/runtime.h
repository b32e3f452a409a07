// The async runtime: a pool of worker threads for work that must not hold the main
// thread (update runs, the single-instance listener and its callback, notification
// delivery), and timers that hold no worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace pellany::platform {

using Task = std::function<void()>;

class Runtime {
  public:
    virtual ~Runtime() = default;
    // Queues `task` for a worker and returns at once; the task runs detached.
    virtual void spawn(Task task) = 0;
    // Queues `task` for a worker once `delay` has passed and returns at once. No worker
    // is held while the timer runs, so a long delay cannot starve the pool.
    virtual void spawn_after(Clock::Duration delay, Task task) = 0;
};

// The runtime of the program: one worker per processor, started on demand (the shell
// starts it when the single-instance guard starts its listener). Tasks spawned before
// the start wait in the queue. An exception that escapes a task is a fatal error.
class WorkerPool final : public Runtime {
  public:
    // No worker count, or zero: one worker per processor.
    explicit WorkerPool(std::size_t workers = 0);
    // Lets the running tasks finish, drops the queued ones and joins the workers.
    ~WorkerPool() override;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts the workers; later calls do nothing.
    void start();
    void spawn(Task task) override;
    // Timers run on the system's monotonic clock, on one timer thread of the pool,
    // started with the first timer; a timer that falls due before `start` waits in
    // the queue like any task.
    void spawn_after(Clock::Duration delay, Task task) override;
    [[nodiscard]] std::size_t worker_count() const { return m_worker_count; }

  private:
    void work();
    void run_timers();

    std::size_t m_worker_count;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
    // Due time to task, earliest first; guarded by m_mutex like the queue.
    std::multimap<std::chrono::steady_clock::time_point, Task> m_timers;
    std::condition_variable m_timer_wake;
    std::thread m_timer_thread;
};

}  // namespace pellany::platform
