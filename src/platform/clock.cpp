/*
 * Implements the Clock seam over std::chrono::steady_clock and std::this_thread::sleep_for;
 * system_clock hands every caller the same function-local static instance.
 */
#include "platform/clock.h"

#include <thread>

namespace pellany::platform {
namespace {

class SystemClock final : public Clock {
  public:
    [[nodiscard]] TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(Duration duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

}  // namespace pellany::platform
