// A program runner that answers every run with what the test set: an output and exit
// status, or a failure to start. It remembers each command line it was asked to run.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/program.h"

namespace pellany::testing {

class FakeProgramRunner final : public platform::ProgramRunner {
  public:
    platform::Result<platform::ProgramOutput> run(
        std::string_view program, const std::vector<std::string>& arguments,
        std::string_view /*standard_input*/ = {}) override {
        std::lock_guard lock(m_mutex);
        std::string line(program);
        for (const std::string& argument : arguments) {
            line += " " + argument;
        }
        m_runs.push_back(std::move(line));
        if (!output) {
            return platform::fail("cannot run " + std::string(program));
        }
        return *output;
    }

    [[nodiscard]] std::vector<std::string> runs() const {
        std::lock_guard lock(m_mutex);
        return m_runs;
    }

    // No output means the program cannot be started.
    std::optional<platform::ProgramOutput> output = platform::ProgramOutput{"14.2\n", 0};

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_runs;
};

}  // namespace pellany::testing
