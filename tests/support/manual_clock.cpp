/*
 * A test clock whose time moves only through advance(). Each sleep_for counts itself as a sleeper
 * and waits on one condition variable for its deadline, and wait_for_sleepers lets a test hold
 * until enough threads sleep before it advances.
 */
#include "support/manual_clock.h"

namespace pellany::testing {

platform::Clock::TimePoint ManualClock::now() const {
    std::lock_guard lock(m_mutex);
    return m_now;
}

void ManualClock::sleep_for(Duration duration) {
    std::unique_lock lock(m_mutex);
    const TimePoint until = m_now + duration;
    ++m_sleepers;
    // Wakes wait_for_sleepers once this thread has been counted.
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_now >= until; });
    --m_sleepers;
    m_changed.notify_all();
}

void ManualClock::advance(Duration duration) {
    {
        std::lock_guard lock(m_mutex);
        m_now += duration;
    }
    m_changed.notify_all();
}

void ManualClock::wait_for_sleepers(std::size_t count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_sleepers >= count; });
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(m_mutex);
    return m_sleepers;
}

}  // namespace pellany::testing
