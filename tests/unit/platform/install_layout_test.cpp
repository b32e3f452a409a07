#include <gtest/gtest.h>

#include "platform/facilities.h"

namespace pellany::platform {
namespace {

TEST(ApplicationFolder, OnlyTheInstallLayoutHasOne) {
    auto installed = application_folder_of("/opt/the prefix/lib/pellany-desktop/pellany-desktop");
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(*installed, "/opt/the prefix/lib/pellany-desktop");

    // A build tree, another folder name, a relative path: updating any of them would
    // replace a folder that is not the application's.
    for (const char* elsewhere :
         {"/work/main/build/pellany-desktop", "/usr/lib64/pellany-desktop/pellany-desktop",
          "/usr/lib/pellany/pellany-desktop", "lib/pellany-desktop/pellany-desktop",
          "/pellany-desktop"}) {
        auto folder = application_folder_of(elsewhere);
        ASSERT_FALSE(folder.has_value()) << elsewhere;
        EXPECT_NE(folder.error().message.find("does not run from an installed application folder"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace pellany::platform
