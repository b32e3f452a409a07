/*
 * Checks the one-line diagnostic writer. Each message gets the program-name prefix and a newline.
 * Characters that could end or rewrite a line are escaped, so one call yields exactly one line.
 * While a CapturedOutput exists, fatal reaches the handler it installs. Without one, fatal writes
 * the bare escaped message and exits with status 101. The death tests use the threadsafe style,
 * which re-runs the test binary for the child.
 */
#include "platform/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/capture.h"

namespace pellany::platform {
namespace {

using ::testing::ElementsAre;

TEST(Diagnostics, LinesCarryThePrefixAndANewline) {
    testing::CapturedOutput output;
    diagnostic("could not open the browser: no handler");
    // An empty message still yields the prefix and the newline, so the output has no bare blank
    // line.
    diagnostic("");
    EXPECT_THAT(output.lines(),
                ElementsAre("pellany-desktop: could not open the browser: no handler\n",
                            "pellany-desktop: \n"));
}

TEST(Diagnostics, AQuotedTextCannotBreakTheLine) {
    // The version comes from an unsigned manifest: its line break must not start a line
    // that looks like the program's own.
    testing::CapturedOutput output;
    diagnostic(
        "could not check for updates: the version `9.9.9\npellany-desktop: the update "
        "did not install: forged` is not a semantic version");
    diagnostic("a\rb\x1b[2Kc\\d\te\xc2\x9b\xe2\x80\xa8\xff");
    EXPECT_THAT(output.lines(),
                ElementsAre("pellany-desktop: could not check for updates: the version "
                            "`9.9.9\\npellany-desktop: the update did not install: forged` is "
                            "not a semantic version\n",
                            "pellany-desktop: a\\rb\\x1b[2Kc\\\\d\\te\\u009b\\u2028\\xff\n"));
}

TEST(Diagnostics, FatalReachesTheInstalledHandler) {
    testing::CapturedOutput output;
    // With a CapturedOutput alive, fatal throws FatalCalled instead of ending the process.
    EXPECT_THROW(fatal("path joins"), testing::FatalCalled);
}

TEST(DiagnosticsDeathTest, WithoutSinksLinesGoToStandardError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child ends through std::_Exit, so no destructor or atexit handler can add output after
    // the checked line.
    EXPECT_EXIT(
        {
            diagnostic("first");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^pellany-desktop: first\n$");
}

TEST(DiagnosticsDeathTest, FatalWritesTheMessageAndEndsWithStatus101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Unlike diagnostic, fatal's line carries no prefix. The doubled backslashes in the second
    // pattern match the literal backslash and n that replace the line break.
    EXPECT_EXIT(fatal("production origin parses"), ::testing::ExitedWithCode(101),
                "^production origin parses\n$");
    EXPECT_EXIT(fatal("Failed to setup app: bad\nsecond line"), ::testing::ExitedWithCode(101),
                "^Failed to setup app: bad\\\\nsecond line\n$");
}

}  // namespace
}  // namespace pellany::platform
