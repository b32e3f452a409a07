/*
 * Keeps the lines in one vector guarded by a mutex. Every method takes the lock, and lines and
 * lines_of return copies, so callers can read while other threads keep recording.
 */
#include "support/event_log.h"

namespace pellany::testing {

void EventLog::record(std::string line) {
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(line));
}

std::vector<std::string> EventLog::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::vector<std::string> EventLog::lines_of(std::string_view prefix) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const std::string& line : m_lines) {
        // An empty prefix matches every line.
        if (line.starts_with(prefix)) {
            out.push_back(line);
        }
    }
    return out;
}

void EventLog::clear() {
    std::lock_guard lock(m_mutex);
    m_lines.clear();
}

}  // namespace pellany::testing
