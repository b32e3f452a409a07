// The monotonic clock as a seam: the system's in the program, a driven one in tests.
#pragma once

#include <chrono>

namespace pellany::platform {

class Clock {
  public:
    using Duration = std::chrono::nanoseconds;
    // Monotonic time that stops while the machine sleeps (CLOCK_MONOTONIC on Linux).
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    [[nodiscard]] virtual TimePoint now() const = 0;
    // Blocks the calling thread until `duration` has passed on this clock.
    virtual void sleep_for(Duration duration) = 0;
};

// The system's monotonic clock; lives as long as the process.
[[nodiscard]] Clock& system_clock();

}  // namespace pellany::platform
