/*
 * Tests channels, which carry JSON messages from any thread to a page through its connection. A
 * channel is opened with an id and shared by shared_ptr; send checks that the text is one JSON
 * value, numbers it and queues it. The fake page runs posted work as the main thread would, each
 * delivery a line "<id> <notice>". When the last holder releases the channel, an end notice
 * follows carrying the next index; if the page has left, queued messages and the end notice are
 * dropped.
 */
#include "platform/channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/fake_page.h"

namespace pellany::platform {
namespace {

using ::testing::ElementsAre;
using testing::FakePage;
using ::testing::IsEmpty;

TEST(Channel, NumbersFromZeroDeliversOnTheMainThreadAndEndsWithTheCount) {
    FakePage page;
    auto channel = open_channel(page.connection(), 7);
    // This copy keeps the channel alive after `channel` is reset, to show the end notice waits for
    // every holder.
    auto other_holder = channel;
    ASSERT_TRUE(channel->send(R"({"pcm":"AAA="})").has_value());
    ASSERT_TRUE(channel->send("[1,2]").has_value());
    ASSERT_TRUE(channel->send("null").has_value());
    // Nothing reaches the page until the main thread runs, and one drain carries all.
    EXPECT_THAT(page.deliveries(), IsEmpty());
    // Three sends posted a single task, which delivers all three when run.
    EXPECT_EQ(page.posted_count(), 1u);

    // Releasing one of two holders sends no end notice yet.
    channel.reset();
    page.run_posted();
    EXPECT_THAT(page.deliveries(),
                ElementsAre(R"(7 {"message":{"pcm":"AAA="},"index":0})",
                            R"(7 {"message":[1,2],"index":1})", R"(7 {"message":null,"index":2})"));
    // The end notice waits for the last holder.
    other_holder.reset();
    page.run_posted();
    EXPECT_EQ(page.deliveries().back(), R"(7 {"end":true,"index":3})");
    EXPECT_EQ(page.deliveries().size(), 4u);
}

TEST(Channel, ATextThatIsNotOneJsonValueIsRefusedAndTakesNoNumber) {
    FakePage page;
    auto channel = open_channel(page.connection(), 1);
    // Refused are empty text, a bare word, two values, an unterminated object, and text that would
    // close a string literal and run code; none takes an index, so the good send gets 0.
    for (const char* bad : {"", "abc", "1 2", "{\"a\":1", "\"x\");alert(1);(\""}) {
        EXPECT_FALSE(channel->send(bad).has_value()) << bad;
    }
    ASSERT_TRUE(channel->send("1").has_value());
    channel.reset();
    page.run_posted();
    EXPECT_THAT(page.deliveries(),
                ElementsAre(R"(1 {"message":1,"index":0})", R"(1 {"end":true,"index":1})"));
}

TEST(Channel, AfterThePageLeftSendsFailAndNothingIsKept) {
    FakePage page;
    auto channel = open_channel(page.connection(), 2);
    ASSERT_TRUE(channel->send("1").has_value());
    page.leave();
    // After leave, each of the 100 sends fails with the same message.
    for (int i = 0; i < 100; ++i) {
        auto sent = channel->send("2");
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error().message, "the page of this channel is gone");
    }
    channel.reset();
    // The message queued before the page left is dropped with it; no end notice goes.
    page.run_posted();
    EXPECT_THAT(page.deliveries(), IsEmpty());
    EXPECT_EQ(page.posted_count(), 0u);
}

// Destroying the FakePage object is not the same as leave(): a later send still succeeds.
TEST(Channel, AChannelMayOutliveThePageObject) {
    std::shared_ptr<Channel> channel;
    {
        FakePage page;
        channel = open_channel(page.connection(), 3);
    }
    EXPECT_TRUE(channel->send("1").has_value());
    channel.reset();
}

// Senders on several threads: the numbers follow the order of delivery, and each
// thread's messages keep the order that thread sent them in.
TEST(Channel, ConcurrentSendersGetOneGaplessNumbering) {
    FakePage page;
    auto channel = open_channel(page.connection(), 9);
    constexpr int kThreads = 4;
    constexpr int kEach = 250;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&channel, t] {
            for (int i = 0; i < kEach; ++i) {
                EXPECT_TRUE(channel->send("[" + std::to_string(t) + "," + std::to_string(i) + "]")
                                .has_value());
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    channel.reset();
    page.run_posted();
    const auto deliveries = page.deliveries();
    // 1000 messages plus the end notice.
    ASSERT_EQ(deliveries.size(), static_cast<std::size_t>(kThreads * kEach + 1));
    std::vector<int> next(kThreads, 0);
    for (int index = 0; index < kThreads * kEach; ++index) {
        // substr(2) strips the one-digit id and the space before the notice.
        const auto notice = nlohmann::json::parse(deliveries[index].substr(2));
        EXPECT_EQ(notice["index"], index);
        const int thread = notice["message"][0];
        // Each thread's counter must advance by one, so each thread's messages arrive in the order
        // it sent them.
        EXPECT_EQ(notice["message"][1], next[thread]++);
    }
    EXPECT_EQ(deliveries.back(), "9 {\"end\":true,\"index\":1000}");
}

// Indices count per channel, while delivery across the page's channels keeps the order of sending.
TEST(Channel, ChannelsOfOnePageShareTheOrderOfSending) {
    FakePage page;
    auto a = open_channel(page.connection(), 1);
    auto b = open_channel(page.connection(), 2);
    ASSERT_TRUE(a->send("\"a0\"").has_value());
    ASSERT_TRUE(b->send("\"b0\"").has_value());
    ASSERT_TRUE(a->send("\"a1\"").has_value());
    page.run_posted();
    EXPECT_THAT(page.deliveries(),
                ElementsAre(R"(1 {"message":"a0","index":0})", R"(2 {"message":"b0","index":0})",
                            R"(1 {"message":"a1","index":1})"));
}

// Only plain decimals within 32 bits after the exact prefix parse; overflow, an empty number, a
// sign, a leading zero, trailing characters, another prefix, an empty text and a bare number give
// nullopt.
TEST(ChannelReference, ParsesOnlyTheCanonicalForm) {
    EXPECT_EQ(parse_channel_reference("__CHANNEL__:0"), 0u);
    EXPECT_EQ(parse_channel_reference("__CHANNEL__:42"), 42u);
    EXPECT_EQ(parse_channel_reference("__CHANNEL__:4294967295"), 4294967295u);
    for (const char* bad : {"__CHANNEL__:4294967296", "__CHANNEL__:", "__CHANNEL__:+1",
                            "__CHANNEL__:01", "__CHANNEL__:1x", "CHANNEL:1", "", "1"}) {
        EXPECT_EQ(parse_channel_reference(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace pellany::platform
