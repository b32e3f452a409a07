/*
 * Tests probe_sandbox and SandboxProbe by handing them /bin/sh scripts whose output and exit
 * status each case controls. A succeeding command lets the sandbox start whatever it prints. A
 * failing one becomes a single-line message made of a fixed prefix and a reason taken from the
 * command's stderr or from how it ended. SandboxProbe::start followed by answer must give the same
 * result as a direct probe_sandbox call, and the probe must run alongside the caller.
 */
#include "platform/gtk/sandbox_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace pellany::platform::gtk {
namespace {

// Every failure message starts with this text, and the cases compare against it with the reason
// appended.
const std::string kCannotStart =
    "the sandbox for web content cannot start (it needs bubblewrap, xdg-dbus-proxy and user "
    "namespaces): ";

std::vector<std::string> shell(const std::string& script) {
    return {"/bin/sh", "-c", script};
}

TEST(SandboxProbe, ACommandThatSucceedsLetsTheSandboxStart) {
    // Chatter on either stream does not turn an exit status of 0 into a failure.
    EXPECT_TRUE(probe_sandbox(shell("echo chatter; echo more chatter >&2; exit 0")));
}

TEST(SandboxProbe, AFailureIsOneLineNamingTheSandboxWithWhatTheCommandSaid) {
    struct Case {
        const char* what;
        std::string script;
        std::string reason;
    };
    // The reason is the first stderr line holding more than whitespace. In the second case the
    // empty line and the line of spaces and a carriage return are skipped, so "second" is kept and
    // "third" is dropped. With nothing on stderr, the reason is how the child ended, by exit code
    // or by signal.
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
        // Even a command that wrote several lines yields a message without any newline.
        EXPECT_EQ(probed.error().message.find('\n'), std::string::npos) << c.what;
    }
}

TEST(SandboxProbe, AMissingProgramIsAFailureThatNamesIt) {
    auto probed = probe_sandbox({"/nonexistent/bwrap", "--version"});
    ASSERT_FALSE(probed);
    const std::string& message = probed.error().message;
    // An rfind at position 0 that returns 0 means the message begins with the prefix. Only the
    // path and the system's error text are checked after it.
    EXPECT_EQ(message.rfind(kCannotStart, 0), 0U) << message;
    EXPECT_NE(message.find("/nonexistent/bwrap"), std::string::npos) << message;
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
}

// Started early, answered late: the answer is the probe's own, success or failure.
TEST(SandboxProbe, AStartedProbeAnswersAsTheProbeDoes) {
    for (const std::string& script :
         {std::string("exit 0"), std::string("echo refused >&2; exit 1"), std::string("exit 3")}) {
        SandboxProbe probe = SandboxProbe::start(shell(script));
        const auto answered = probe.answer();
        const auto direct = probe_sandbox(shell(script));
        ASSERT_EQ(answered.has_value(), direct.has_value()) << script;
        if (!answered) {
            EXPECT_EQ(answered.error().message, direct.error().message) << script;
        }
    }
}

// The probe runs while its starter goes on, neither inside `start` nor first in
// `answer`: it waits for a file that the test makes after `start` has returned, then makes
// one that the test waits for before it asks for the answer. Both waits give up after
// some seconds instead of hanging.
TEST(SandboxProbe, RunsWhileItsStarterGoesOn) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("sandbox-probe-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string asked = (folder / "asked").string();
    const std::string seen = (folder / "seen").string();
    // The script checks for `asked` every 0.05 s, 200 times (about 10 s). Once it appears, it
    // touches `seen` and exits 0. If `asked` never appears, it exits 1 and `seen` is never made.
    SandboxProbe probe = SandboxProbe::start(shell("for i in $(seq 200); do if [ -e '" + asked +
                                                   "' ]; then touch '" + seen +
                                                   "'; exit 0; fi; sleep 0.05; done; exit 1"));
    // `asked` is made only after start has returned. A start that ran the script to its end would
    // time out first and leave no `seen`.
    std::FILE* made = std::fopen(asked.c_str(), "w");
    ASSERT_NE(made, nullptr);
    std::fclose(made);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(seen) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(seen)) << "the probe did not run beside the test";
    const auto answered = probe.answer();
    std::filesystem::remove_all(folder);
    EXPECT_TRUE(answered) << answered.error().message;
}

}  // namespace
}  // namespace pellany::platform::gtk
