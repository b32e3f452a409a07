// A record of effects as lines of text, in the order they happened, from any thread:
// what the fakes of the platform write and tests read back.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pellany::testing {

// Lines from any thread, in the order recorded.
class EventLog {
  public:
    void record(std::string line);
    [[nodiscard]] std::vector<std::string> lines() const;
    // The lines that begin with `prefix`.
    [[nodiscard]] std::vector<std::string> lines_of(std::string_view prefix) const;
    void clear();

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace pellany::testing
