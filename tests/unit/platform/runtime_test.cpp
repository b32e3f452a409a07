#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/diagnostics.h"

namespace pellany::platform {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, OneWorkerPerProcessorByDefault) {
    WorkerPool pool;
    EXPECT_EQ(pool.worker_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(WorkerPool, TasksSpawnedBeforeTheStartWaitAndThenRunOnAWorker) {
    WorkerPool pool(2);
    std::promise<std::thread::id> ran_on;
    pool.spawn([&] { ran_on.set_value(std::this_thread::get_id()); });
    auto result = ran_on.get_future();
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);

    pool.start();
    pool.start();  // a second start changes nothing
    EXPECT_NE(result.get(), std::this_thread::get_id());
}

TEST(WorkerPool, WorkersRunTasksSideBySide) {
    // Each task waits for the other: a pool that ran them one at a time would never
    // finish this test.
    WorkerPool pool(2);
    pool.start();
    std::latch both(2);
    std::promise<void> first_done;
    std::promise<void> second_done;
    pool.spawn([&] {
        both.arrive_and_wait();
        first_done.set_value();
    });
    pool.spawn([&] {
        both.arrive_and_wait();
        second_done.set_value();
    });
    first_done.get_future().get();
    second_done.get_future().get();
}

TEST(WorkerPool, DestructionDropsQueuedTasksAndWaitsForRunningOnes) {
    // The running task is released only when the queued task is destroyed unrun, so
    // this finishes only when the pool drops its queue and then waits for the worker.
    struct ReleaseWhenDropped {
        std::promise<void> release;
        ~ReleaseWhenDropped() { release.set_value(); }
    };
    auto dropped = std::make_shared<ReleaseWhenDropped>();
    auto released = dropped->release.get_future();
    std::atomic<bool> finished = false;
    std::atomic<bool> queued_ran = false;
    {
        WorkerPool pool(1);
        pool.start();
        std::latch started(1);
        pool.spawn([&] {
            started.count_down();
            released.wait();
            finished = true;
        });
        started.wait();
        pool.spawn([&queued_ran, dropped = std::move(dropped)] { queued_ran = true; });
    }
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(queued_ran.load());
}

TEST(WorkerPoolDeathTest, AnExceptionEscapingATaskIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            WorkerPool pool(1);
            pool.start();
            pool.spawn([] { throw std::runtime_error("boom"); });
            for (;;) {
                std::this_thread::sleep_for(1s);
            }
        },
        ::testing::ExitedWithCode(kFatalStatus), "a background task failed: boom");
}

TEST(WorkerPoolTimers, APendingTimerHoldsNoWorker) {
    // One worker and a six-hour timer: a task spawned meanwhile still runs, and the
    // pool is destroyed without waiting for the timer.
    auto pool = std::make_unique<WorkerPool>(1);
    pool->start();
    auto timer_ran = std::make_shared<std::atomic<bool>>(false);
    pool->spawn_after(std::chrono::hours(6), [timer_ran] { *timer_ran = true; });
    auto ran = std::make_shared<std::promise<void>>();
    pool->spawn([ran] { ran->set_value(); });
    if (ran->get_future().wait_for(30s) != std::future_status::ready) {
        // A worker held by the timer would hold the pool's destructor as well: the pool
        // is left behind so that the test fails instead of hanging.
        static_cast<void>(pool.release());
        FAIL() << "the task spawned behind a pending timer did not run";
    }
    EXPECT_FALSE(timer_ran->load());
}

TEST(WorkerPoolTimers, TimersRunInDueOrderOnAWorker) {
    WorkerPool pool(1);
    const auto main_thread = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> both;
    auto record = [&](int which) {
        std::lock_guard lock(mutex);
        order.push_back(which);
        EXPECT_NE(std::this_thread::get_id(), main_thread);
        if (order.size() == 2) {
            both.set_value();
        }
    };
    // The later timer is added first; the timer thread runs before the workers start.
    pool.spawn_after(20ms, [&] { record(2); });
    pool.spawn_after(1ms, [&] { record(1); });
    pool.start();
    both.get_future().get();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace pellany::platform
