/*
 * Installs, for the lifetime of a CapturedOutput, a diagnostic sink that stores each line under a
 * mutex and then hands it to the observer, and a fatal handler that throws FatalCalled. The
 * destructor puts back the sink and handler that were replaced.
 */
#include "support/capture.h"

#include <string_view>

namespace pellany::testing {

CapturedOutput::CapturedOutput(LineObserver on_line) {
    m_previous_sink =
        platform::set_diagnostic_sink([this, on_line = std::move(on_line)](std::string_view line) {
            {
                std::lock_guard lock(m_mutex);
                m_lines.emplace_back(line);
            }
            // Called after the lock is released, so the observer can call lines() or clear()
            // without deadlocking.
            if (on_line) {
                on_line(line);
            }
        });
    m_previous_handler = platform::set_fatal_handler(
        [](std::string_view message) { throw FatalCalled{std::string(message)}; });
}

CapturedOutput::~CapturedOutput() {
    platform::set_diagnostic_sink(std::move(m_previous_sink));
    platform::set_fatal_handler(std::move(m_previous_handler));
}

std::vector<std::string> CapturedOutput::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

void CapturedOutput::clear() {
    std::lock_guard lock(m_mutex);
    m_lines.clear();
}

}  // namespace pellany::testing
