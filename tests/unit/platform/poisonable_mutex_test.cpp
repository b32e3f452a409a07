/*
 * Exercises PoisonableMutex, whose lock() returns either a guard or, once a holder has left by an
 * exception, an error that still yields the guard through into_guard(). The first * opens the
 * result of lock() and the second the guard, reaching the protected optional.
 */
#include "base/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace pellany::base {
namespace {

using Slot = PoisonableMutex<std::optional<std::string>>;

TEST(PoisonableMutex, ChangesMadeUnderTheLockStay) {
    Slot slot;
    {
        auto guard = slot.lock();
        ASSERT_TRUE(guard.has_value());
        EXPECT_FALSE((**guard).has_value());
        **guard = "1.4.0";
    }
    auto guard = slot.lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, "1.4.0");
    EXPECT_FALSE(slot.is_poisoned());
}

TEST(PoisonableMutex, ExceptionInsideTheCriticalSectionPoisons) {
    Slot slot;
    try {
        auto guard = slot.lock();
        **guard = "half";
        // The guard is still alive when the exception leaves its scope; that marks the mutex
        // poisoned while the half-written value stays.
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(slot.is_poisoned());

    // Every later attempt reports the poison, and still hands over the lock.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto result = slot.lock();
        ASSERT_FALSE(result.has_value());
        // into_guard is called on an rvalue error. The lock it hands over is released at the end
        // of each iteration, which lets the second attempt lock again.
        auto guard = std::move(result.error()).into_guard();
        EXPECT_EQ(*guard, "half");
    }
}

TEST(PoisonableMutex, UnwindingThatBeganBeforeTheLockDoesNotPoison) {
    Slot slot;
    struct LocksWhileUnwinding {
        Slot& slot;
        // Runs while the unrelated exception is already unwinding. Its guard ends normally inside
        // that unwinding, so it must not count as a failed holder.
        ~LocksWhileUnwinding() {
            auto guard = slot.lock();
            if (guard) {
                **guard = "cleaned up";
            }
        }
    };
    try {
        LocksWhileUnwinding cleanup{slot};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(slot.is_poisoned());
    EXPECT_EQ(**slot.lock(), "cleaned up");
}

TEST(PoisonableMutex, ExcludesOtherHolders) {
    PoisonableMutex<int> counter(0);
    auto add = [&] {
        for (int i = 0; i < 10000; ++i) {
            auto guard = counter.lock();
            ++**guard;
        }
    };
    {
        std::jthread a(add);
        std::jthread b(add);
    }
    // Both jthreads joined when their block closed. Two threads of 10000 increments give 20000
    // only if no increment was lost.
    EXPECT_EQ(**counter.lock(), 20000);
}

}  // namespace
}  // namespace pellany::base
