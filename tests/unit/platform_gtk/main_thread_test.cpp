#include "platform/gtk/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pellany::platform::gtk {
namespace {

// Runs the default main context on this thread, as gtk_main would, until `done`.
void run_until(const bool& done) {
    while (!done) {
        g_main_context_iteration(nullptr, TRUE);
    }
}

TEST(MainThread, WorkersGetAnswersAndSettersRunInTheOrderPosted) {
    adopt_main_thread();
    std::vector<int> order;
    int answer = 0;
    bool done = false;
    std::thread worker([&] {
        EXPECT_FALSE(on_main_thread());
        run_or_post([&] { order.push_back(1); });
        run_or_post([&] { order.push_back(2); });
        // A getter waits for the main thread, after the setters posted before it.
        answer = call_on_main([&] {
            EXPECT_TRUE(on_main_thread());
            order.push_back(3);
            return 42;
        });
        post_to_main([&] { done = true; });
    });
    run_until(done);
    worker.join();
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainThread, OnTheMainThreadGettersAndSettersRunAtOnce) {
    adopt_main_thread();
    bool set = false;
    run_or_post([&] { set = true; });
    EXPECT_TRUE(set);
    // Waiting for the loop here would never end; the job runs inline instead.
    EXPECT_EQ(call_on_main([] { return 7; }), 7);
}

}  // namespace
}  // namespace pellany::platform::gtk
