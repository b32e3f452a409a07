// The life of a page's new-window request, on real WebKit views (this test needs a
// display; CTest runs it under xvfb-run).
#include "platform/gtk/popup_request.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace pellany::platform::gtk {
namespace {

class PopupRequestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        opener = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
        before = popup_request_records();
    }
    void TearDown() override {
        gtk_widget_destroy(GTK_WIDGET(opener));
        g_object_unref(opener);
    }

    // Runs the main loop until `done`, for at most a generous limit that only bounds a
    // failing run.
    static bool run_until(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) {
                return false;
            }
            if (!g_main_context_iteration(nullptr, FALSE)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return true;
    }

    // Lets the callbacks queued so far run.
    static void settle() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    WebKitWebView* opener = nullptr;
    std::size_t before = 0;
};

TEST_F(PopupRequestTest, ANewWindowClosedBeforeItIsShownLetsGoOfItsRecord) {
    for (const char* ending : {"close", "web-process-terminated"}) {
        int offered = 0;
        WebKitWebView* view =
            begin_popup_request(opener, "https://example.com/", [&](PopupRequest) { ++offered; });
        gpointer alive = view;
        g_object_add_weak_pointer(G_OBJECT(view), &alive);
        EXPECT_EQ(popup_request_records(), before + 1);
        settle();

        if (std::string_view(ending) == "close") {
            g_signal_emit_by_name(view, "close");
        } else {
            g_signal_emit_by_name(view, "web-process-terminated", WEBKIT_WEB_PROCESS_CRASHED);
        }
        EXPECT_TRUE(run_until([&] { return popup_request_records() == before; })) << ending;
        EXPECT_EQ(alive, nullptr) << ending << ": the view is freed too";
        EXPECT_EQ(offered, 0) << ending;
    }
}

TEST_F(PopupRequestTest, AShownRequestIsOfferedOnceWithTheFeaturesThePageGave) {
    int offered = 0;
    std::optional<PopupRequest> seen;
    WebKitWebView* view = begin_popup_request(opener, "https://example.com/a", [&](PopupRequest r) {
        ++offered;
        seen = std::move(r);
    });
    gpointer alive = view;
    g_object_add_weak_pointer(G_OBJECT(view), &alive);
    settle();
    g_signal_emit_by_name(view, "ready-to-show");
    g_signal_emit_by_name(view, "ready-to-show");
    ASSERT_EQ(offered, 1);
    EXPECT_EQ(seen->uri, "https://example.com/a");
    // No page gave features to this view: nothing was asked for.
    EXPECT_EQ(seen->requested.width, 0);
    EXPECT_EQ(seen->requested.height, 0);
    ASSERT_NE(seen->opener, nullptr);
    EXPECT_EQ(seen->opener->provisional, view);
    EXPECT_EQ(seen->opener->related, opener);

    // Denied: once the answer lets go of it, the view and the record go.
    seen.reset();
    EXPECT_TRUE(run_until([&] { return popup_request_records() == before; }));
    EXPECT_EQ(alive, nullptr);
}

TEST_F(PopupRequestTest, AnAdoptedViewKeepsItsRecordUntilItsWindowGoes) {
    GtkWidget* window = nullptr;
    WebKitWebView* view = begin_popup_request(opener, "about:blank", [&](PopupRequest r) {
        // What a window built on the request does with the view.
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        WebKitWebView* adopted = std::exchange(r.opener->provisional, nullptr);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(adopted));
        g_object_unref(adopted);
    });
    gpointer alive = view;
    g_object_add_weak_pointer(G_OBJECT(view), &alive);
    settle();
    g_signal_emit_by_name(view, "ready-to-show");
    ASSERT_NE(window, nullptr);
    settle();
    EXPECT_NE(alive, nullptr);
    // A page's close of a shown popup is its window's business, not the request's.
    g_signal_emit_by_name(view, "close");
    settle();
    EXPECT_NE(alive, nullptr);

    gtk_widget_destroy(window);
    EXPECT_TRUE(run_until([&] { return popup_request_records() == before; }));
    EXPECT_EQ(alive, nullptr);
}

}  // namespace
}  // namespace pellany::platform::gtk
