// The two ways the program talks on standard error: a diagnostic line for trouble the
// user need not act on, and a fatal message that ends the process with status 101.
// Both go through replaceable sinks so tests can capture them.
#pragma once

#include <functional>
#include <string_view>

namespace pellany::platform {

inline constexpr int kFatalStatus = 101;
inline constexpr std::string_view kDiagnosticPrefix = "pellany-desktop: ";

// Writes "pellany-desktop: " + text + "\n" as one line, whatever the text holds: its
// control characters and line breaks are written as escapes (base::escape_to_one_line).
// Safe from any thread; lines from different threads do not interleave.
void diagnostic(std::string_view text);

// Writes `message`, escaped as a diagnostic's text is, and a newline to standard error
// and ends the process with status 101 at once: no Exit event, no destructors, nothing saved.
[[noreturn]] void fatal(std::string_view message);

// Receives each whole diagnostic line, prefix and newline included.
using DiagnosticSink = std::function<void(std::string_view line)>;

// Installs `sink` in place of standard error and gives back the one it replaces. An
// empty sink restores standard error.
DiagnosticSink set_diagnostic_sink(DiagnosticSink sink);

// Called by `fatal` with the message instead of writing it and ending the process. A
// handler must not return: the test handler throws, and should it return anyway
// `fatal` ends the process as usual. An empty handler restores the real behaviour.
using FatalHandler = std::function<void(std::string_view message)>;
FatalHandler set_fatal_handler(FatalHandler handler);

}  // namespace pellany::platform
