// Facts about this process, and its end.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace pellany::platform::gtk {

// The command line, program first, as the kernel keeps it.
[[nodiscard]] std::vector<std::string> command_line();
// The absolute path of the running executable.
[[nodiscard]] Result<std::string> executable_path();
[[nodiscard]] Result<std::string> working_directory();

// Ends the process with `status` without running static destructors: GTK, WebKit and
// the worker threads are still about then, and tearing them down in an arbitrary
// order buys nothing but crashes on the way out.
[[noreturn]] void end_process(int status);

}  // namespace pellany::platform::gtk
