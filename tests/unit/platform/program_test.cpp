// The system's program runner: output, exit status, a program that cannot start, and
// what the child inherits.
#include "platform/program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

namespace pellany::platform {
namespace {

TEST(ProgramRunner, GivesTheOutputAndExitStatusOfAProgramThatFails) {
    const auto output = system_program_runner().run("/bin/sh", {"-c", "printf '14.2\\n'; exit 3"});
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->standard_output, "14.2\n");
    EXPECT_EQ(output->exit_status, 3);
}

TEST(ProgramRunner, ReadsOutputLargerThanAPipeHolds) {
    const auto output = system_program_runner().run("/bin/sh", {"-c", "head -c 300000 /dev/zero"});
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->standard_output.size(), 300000U);
    EXPECT_EQ(output->exit_status, 0);
}

TEST(ProgramRunner, PassesArgumentsAsGivenAndStandardInputIsEmpty) {
    const auto output = system_program_runner().run(
        "/bin/sh", {"-c", "printf '[%s]' \"$0\" \"$1\"; cat", "a b", "*"});
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->standard_output, "[a b][*]");
}

TEST(ProgramRunner, GivesTheInputWhileTheChildPrints) {
    // More than a socket buffer holds, echoed as it comes: a runner that wrote all the
    // input before reading would wait for a child that waits for it.
    std::string input(1 << 20, 'x');
    input += "end";
    const auto output = system_program_runner().run("/bin/cat", {}, input);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->standard_output, input);
    EXPECT_EQ(output->exit_status, 0);
}

TEST(ProgramRunner, AChildThatReadsNoInputEndsTheRunWithItsStatus) {
    // With SIGPIPE at its default action, as in a process that never ignored it.
    const auto previous = ::signal(SIGPIPE, SIG_DFL);
    const auto output = system_program_runner().run("/bin/sh", {"-c", "printf no; exit 126"},
                                                    std::string(4 << 20, 'x'));
    ::signal(SIGPIPE, previous);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->standard_output, "no");
    EXPECT_EQ(output->exit_status, 126);
}

TEST(ProgramRunner, AProgramThatCannotStartIsAFailure) {
    for (const char* program : {"/nonexistent/sw_vers", "/dev/null", "/"}) {
        EXPECT_FALSE(system_program_runner().run(program, {"-productVersion"})) << program;
    }
}

TEST(ProgramRunner, ASignalEndingTheProgramIsReportedAsAStatus) {
    const auto output = system_program_runner().run("/bin/sh", {"-c", "printf x; kill -9 $$"});
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->standard_output, "x");
    EXPECT_EQ(output->exit_status, 128 + SIGKILL);
}

TEST(ProgramRunner, TheChildDoesNotInheritIgnoredSigpipe) {
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    const auto output = system_program_runner().run("/bin/grep", {"SigIgn", "/proc/self/status"});
    ::signal(SIGPIPE, previous);
    ASSERT_TRUE(output) << output.error().message;
    const auto mask = std::strtoull(output->standard_output.substr(7).c_str(), nullptr, 16);
    EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0U) << output->standard_output;
}

}  // namespace
}  // namespace pellany::platform
