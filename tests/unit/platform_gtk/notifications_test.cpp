#include "platform/gtk/notifications.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/diagnostics.h"

namespace pellany::platform::gtk {
namespace {

// Runs each task at once on the caller's thread, so a test sees delivery finished when
// `show` returns.
class InlineRuntime final : public Runtime {
  public:
    void spawn(Task task) override { task(); }
    void spawn_after(Clock::Duration, Task task) override { task(); }
};

// Both the page's `notify` and the update notices come through this facility; where no
// notification service can be reached, neither leaves a line on standard error.
TEST(LibnotifyNotifications, ANotificationThatCannotBeShownWritesNoLine) {
    // A session bus address that leads nowhere: libnotify cannot reach any service.
    std::string nowhere = (std::filesystem::temp_directory_path() / "pellany-no-such-bus").string();
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + nowhere).c_str(), 1), 0);
    std::vector<std::string> lines;
    auto previous =
        set_diagnostic_sink([&lines](std::string_view line) { lines.emplace_back(line); });

    InlineRuntime runtime;
    LibnotifyNotifications notifications("Pellany", runtime);
    const Notification cases[] = {
        {"Hello from the page", std::nullopt},
        {"Hello from the page", ""},
        {"Pellany update ready", "Restart Pellany from the menu bar when it suits you."},
    };
    for (const Notification& notification : cases) {
        EXPECT_TRUE(notifications.show(notification).has_value()) << notification.title;
    }

    set_diagnostic_sink(std::move(previous));
    EXPECT_EQ(lines, std::vector<std::string>{});
}

}  // namespace
}  // namespace pellany::platform::gtk
