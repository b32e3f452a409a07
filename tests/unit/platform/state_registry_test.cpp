/*
 * Tests StateRegistry, which keeps one shared value per type and looks it up by that type. A
 * second value through register_before_build is fatal, while register_value reports AlreadyManaged
 * and keeps the first. get is fatal for a missing type, and try_get returns null. Each test type's
 * kTypeName is what the fatal messages must name.
 */
#include "platform/state_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/capture.h"

namespace pellany::platform {
namespace {

using testing::CapturedOutput;
using testing::FatalCalled;

struct Counter {
    static constexpr std::string_view kTypeName = "test::Counter";
    int value = 0;
};

struct Other {
    static constexpr std::string_view kTypeName = "test::Other";
};

TEST(StateRegistry, GivesBackTheRegisteredValueByType) {
    StateRegistry registry;
    auto counter = std::make_shared<Counter>(Counter{7});
    registry.register_before_build(counter);

    // get and try_get hand back the very object that was registered, hence the address comparison.
    EXPECT_EQ(&registry.get<Counter>(), counter.get());
    EXPECT_EQ(registry.try_get<Counter>(), counter.get());
    EXPECT_EQ(registry.try_get<Other>(), nullptr);
}

TEST(StateRegistry, DuplicateBeforeBuildIsFatalAndNamesTheType) {
    // CapturedOutput turns fatal into a FatalCalled exception, so the test can read its message.
    CapturedOutput output;
    StateRegistry registry;
    registry.register_before_build(std::make_shared<Counter>());
    try {
        registry.register_before_build(std::make_shared<Counter>());
        FAIL() << "a duplicate registration must be fatal";
    } catch (const FatalCalled& fatal) {
        EXPECT_NE(fatal.message.find("test::Counter"), std::string::npos) << fatal.message;
    }
}

TEST(StateRegistry, LookingUpAMissingTypeIsFatalAndNamesTheType) {
    CapturedOutput output;
    StateRegistry registry;
    try {
        static_cast<void>(registry.get<Other>());
        FAIL() << "a missing type must be fatal";
    } catch (const FatalCalled& fatal) {
        EXPECT_NE(fatal.message.find("test::Other"), std::string::npos) << fatal.message;
    }
}

TEST(StateRegistry, RefusedValueIsReleasedAndTheFirstStays) {
    StateRegistry registry;
    auto first = std::make_shared<Counter>(Counter{1});
    ASSERT_EQ(registry.register_value(first), Registration::Registered);

    auto second = std::make_shared<Counter>(Counter{2});
    // After the move the weak_ptr is the only observer left. It expires only if the registry kept
    // no reference to the refused value.
    std::weak_ptr<Counter> watch = second;
    EXPECT_EQ(registry.register_value(std::move(second)), Registration::AlreadyManaged);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(registry.get<Counter>().value, 1);
}

TEST(StateRegistry, ConcurrentRegistrationsLetExactlyOneIn) {
    StateRegistry registry;
    std::atomic<int> registered = 0;
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            if (registry.register_value(std::make_shared<Counter>(Counter{i})) ==
                Registration::Registered) {
                ++registered;
            }
        });
    }
    // Clearing the vector joins all eight jthreads, so every registration has finished before the
    // count is read.
    threads.clear();
    EXPECT_EQ(registered.load(), 1);
}

}  // namespace
}  // namespace pellany::platform
