// A monotonic clock that moves only when the test says so.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/clock.h"

namespace pellany::testing {

class ManualClock final : public platform::Clock {
  public:
    [[nodiscard]] TimePoint now() const override;
    // Blocks until the test has advanced the clock by `duration` from now.
    void sleep_for(Duration duration) override;

    void advance(Duration duration);
    // Blocks until `count` threads are inside `sleep_for`.
    void wait_for_sleepers(std::size_t count);
    [[nodiscard]] std::size_t sleepers() const;

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    TimePoint m_now{};
    std::size_t m_sleepers = 0;
};

}  // namespace pellany::testing
