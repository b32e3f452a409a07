// Running a system program, giving it bytes and reading what it prints, as a seam: the
// call-audio gate asks the system's version this way, the updater hands a release to its
// install helper, and tests give it any output, exit status or failure to start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace pellany::platform {

struct ProgramOutput {
    // Everything the program wrote on its standard output, as bytes.
    std::string standard_output;
    // The exit status, or 128 plus the signal number when a signal ended it.
    int exit_status = 0;
};

class ProgramRunner {
  public:
    virtual ~ProgramRunner() = default;
    // Runs `program` (an absolute path, not searched for) with `arguments` and
    // `standard_input` as its standard input, waits for it to end and gives its output.
    // Fails only when the program cannot be run or waited for; a program that runs and
    // fails still gives its output, also one that ends without reading all its input.
    [[nodiscard]] virtual Result<ProgramOutput> run(std::string_view program,
                                                    const std::vector<std::string>& arguments,
                                                    std::string_view standard_input = {}) = 0;
};

// The system's: the child gets a socket that carries the input (the null device when
// there is none) as standard input, this process's standard error, and the default
// action for SIGPIPE. Lives as long as the process.
[[nodiscard]] ProgramRunner& system_program_runner();

}  // namespace pellany::platform
