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
    diagnostic("");
    EXPECT_THAT(output.lines(),
                ElementsAre("pellany-desktop: could not open the browser: no handler\n",
                            "pellany-desktop: \n"));
}

TEST(Diagnostics, FatalReachesTheInstalledHandler) {
    testing::CapturedOutput output;
    EXPECT_THROW(fatal("path joins"), testing::FatalCalled);
}

TEST(DiagnosticsDeathTest, WithoutSinksLinesGoToStandardError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            diagnostic("first");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^pellany-desktop: first\n$");
}

TEST(DiagnosticsDeathTest, FatalWritesTheMessageAndEndsWithStatus101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fatal("production origin parses"), ::testing::ExitedWithCode(101),
                "^production origin parses\n$");
}

}  // namespace
}  // namespace pellany::platform
