#include "platform/diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "base/text.h"

namespace pellany::platform {
namespace {

struct Sinks {
    std::mutex mutex;
    DiagnosticSink diagnostic;
    FatalHandler fatal;
};

Sinks& sinks() {
    // Never destroyed: diagnostics may come from workers while the process ends.
    static Sinks* instance = new Sinks;
    return *instance;
}

// One write(2) per line, so that lines of different threads do not interleave and
// nothing waits in a stdio buffer when the process ends at once.
void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void diagnostic(std::string_view text) {
    // A line often quotes what came from outside (a manifest, a server's error, a file
    // name); escaped, such a text cannot end the line early and forge another.
    const std::string escaped = base::escape_to_one_line(text);
    std::string line;
    line.reserve(kDiagnosticPrefix.size() + escaped.size() + 1);
    line.append(kDiagnosticPrefix).append(escaped).push_back('\n');
    DiagnosticSink sink;
    {
        std::lock_guard lock(sinks().mutex);
        sink = sinks().diagnostic;
    }
    if (sink) {
        sink(line);
    } else {
        write_stderr(line);
    }
}

void fatal(std::string_view message) {
    const std::string escaped = base::escape_to_one_line(message);
    FatalHandler handler;
    {
        std::lock_guard lock(sinks().mutex);
        handler = sinks().fatal;
    }
    if (handler) {
        handler(escaped);
    }
    std::string line = escaped;
    line.push_back('\n');
    write_stderr(line);
    std::_Exit(kFatalStatus);
}

DiagnosticSink set_diagnostic_sink(DiagnosticSink sink) {
    std::lock_guard lock(sinks().mutex);
    return std::exchange(sinks().diagnostic, std::move(sink));
}

FatalHandler set_fatal_handler(FatalHandler handler) {
    std::lock_guard lock(sinks().mutex);
    return std::exchange(sinks().fatal, std::move(handler));
}

}  // namespace pellany::platform
