#include "platform/gtk/sandbox_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellany::platform::gtk {
namespace {

const std::string kCannotStart =
    "the sandbox for web content cannot start (it needs bubblewrap, xdg-dbus-proxy and user "
    "namespaces): ";

std::vector<std::string> shell(const std::string& script) {
    return {"/bin/sh", "-c", script};
}

TEST(SandboxProbe, ACommandThatSucceedsLetsTheSandboxStart) {
    EXPECT_TRUE(probe_sandbox(shell("echo chatter; echo more chatter >&2; exit 0")));
}

TEST(SandboxProbe, AFailureIsOneLineNamingTheSandboxWithWhatTheCommandSaid) {
    struct Case {
        const char* what;
        std::string script;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"bubblewrap's own words",
         "echo 'bwrap: Creating new namespace failed: nesting depth or "
         "/proc/sys/user/max_*_namespaces exceeded (ENOSPC)' >&2; exit 1",
         "bwrap: Creating new namespace failed: nesting depth or "
         "/proc/sys/user/max_*_namespaces exceeded (ENOSPC)"},
        {"the first line that says something", "printf '\\n  \\r\\nsecond\\nthird\\n' >&2; exit 1",
         "second"},
        {"a last line without its newline", "printf 'cut short' >&2; exit 1", "cut short"},
        {"a silent failure", "exit 3", "Child process exited with code 3"},
        {"a crash", "kill -9 $$", "Child process killed by signal 9"},
    };
    for (const Case& c : cases) {
        auto probed = probe_sandbox(shell(c.script));
        ASSERT_FALSE(probed) << c.what;
        EXPECT_EQ(probed.error().message, kCannotStart + c.reason) << c.what;
        EXPECT_EQ(probed.error().message.find('\n'), std::string::npos) << c.what;
    }
}

TEST(SandboxProbe, AMissingProgramIsAFailureThatNamesIt) {
    auto probed = probe_sandbox({"/nonexistent/bwrap", "--version"});
    ASSERT_FALSE(probed);
    const std::string& message = probed.error().message;
    EXPECT_EQ(message.rfind(kCannotStart, 0), 0U) << message;
    EXPECT_NE(message.find("/nonexistent/bwrap"), std::string::npos) << message;
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
}

}  // namespace
}  // namespace pellany::platform::gtk
