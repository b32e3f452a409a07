// Test helpers around the diagnostics sinks: capture diagnostic lines, and turn a fatal
// error into an exception so that the fatal paths can be tested in-process.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/diagnostics.h"

namespace pellany::testing {

// Thrown by the fatal handler that `CapturedOutput` installs.
struct FatalCalled {
    std::string message;
};

// While alive: diagnostic lines are collected instead of written (and passed to
// `on_line` when one is given), and `fatal` throws `FatalCalled`. Restores the previous
// sinks when destroyed.
class CapturedOutput {
  public:
    using LineObserver = std::function<void(std::string_view line)>;

    explicit CapturedOutput(LineObserver on_line = {});
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // Whole lines, prefix and newline included, in the order written.
    [[nodiscard]] std::vector<std::string> lines() const;
    void clear();

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    platform::DiagnosticSink m_previous_sink;
    platform::FatalHandler m_previous_handler;
};

}  // namespace pellany::testing
