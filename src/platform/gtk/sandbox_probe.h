// Whether WebKit's sandbox for web content can start on this system.
//
// WebKit runs each web process, and the D-Bus proxy that filters its messages, under
// bubblewrap. When bubblewrap cannot make its namespaces (most often because the
// system allows no unprivileged user namespaces), WebKit aborts the whole process with
// an engine error at the first page. The probe asks bubblewrap the same question first,
// so that start-up can end with a clear message instead.
#pragma once

#include <future>
#include <string>
#include <vector>

#include "platform/error.h"

namespace pellany::platform::gtk {

// The programs WebKit runs for the sandbox, at the paths it was built with.
inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";
inline constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";

// The probe WebKit's sandbox stands for: bubblewrap making the namespaces it makes for
// a web process, and running the D-Bus proxy inside them.
[[nodiscard]] std::vector<std::string> sandbox_probe_command();

// Runs `command` and waits for it. Succeeds when it exits with status 0; otherwise the
// error names the sandbox and carries the first line the command wrote on standard
// error, or why it could not run at all.
[[nodiscard]] Result<void> probe_sandbox(const std::vector<std::string>& command);

// `probe_sandbox` run beside the rest of start-up: it takes some milliseconds that the
// display and the facilities can use, and its answer is only needed before the first web
// process starts.
class SandboxProbe {
  public:
    // Starts `command` on a thread of its own; where no thread can be made, `answer` runs
    // it.
    [[nodiscard]] static SandboxProbe start(std::vector<std::string> command);

    // What `probe_sandbox` says of the command, once it has finished. Once only.
    [[nodiscard]] Result<void> answer();

  private:
    explicit SandboxProbe(std::future<Result<void>> answer) : m_answer(std::move(answer)) {}

    std::future<Result<void>> m_answer;
};

}  // namespace pellany::platform::gtk
