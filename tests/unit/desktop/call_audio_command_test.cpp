// capture_call_audio through the command handler: its arguments as the page sends them,
// in order, and the page's channel from the answer to the end notice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/desktop.h"
#include "support/fake_page.h"
#include "support/fake_platform.h"

namespace pellany::desktop {
namespace {

using ::testing::ElementsAre;
using testing::FakePage;
using testing::FakePlatform;
using testing::make_command;

// The command name used both for dispatch and in the expected error texts.
constexpr std::string_view kCommand = "capture_call_audio";

class CallAudioCommandTest : public ::testing::Test {
  protected:
    // CallAudio is registered in the app state before any command runs, and the registration's
    // result is discarded. The fake screen capture offers exactly one application, with id 7.
    CallAudioCommandTest() : app(platform.make_app(FakePlatform::WithUpdater::No)) {
        static_cast<void>(app.state().register_value(std::make_shared<CallAudio>()));
        platform.screen_capture().applications = {{7, "us.zoom.xos", "zoom.us"}};
    }

    // The command's answers.
    std::vector<std::string> call(std::string_view arguments) {
        // Each call comes from the window main and is bound to the fake page's connection, so
        // channel messages reach that page.
        auto recorded = make_command(std::string(kCommand), nlohmann::json::parse(arguments),
                                     "main", page.connection());
        // Every call must be handled. The answers the responder recorded are returned for
        // matching.
        EXPECT_TRUE(dispatch_command(app, recorded.command));
        return recorded.responder->answers();
    }

    // Builds the exact error text the command gives for a bad argument key.
    static std::string invalid(std::string_view key, std::string_view reason) {
        return "error invalid args `" + std::string(key) +
               "` for command `capture_call_audio`: " + std::string(reason);
    }

    FakePlatform platform;
    testing::FakeApp& app;
    FakePage page;
};

TEST_F(CallAudioCommandTest, ArgumentsAreReadInOrderAndTheFirstBadOneAnswers) {
    // The action is either a lower-case name or an object with exactly one member whose value is
    // null. onAudio must be a channel reference. app is an optional string, where an empty string
    // answers unsupported and null is accepted.
    const struct {
        const char* arguments;
        std::string answer;
    } cases[] = {
        {R"({"action":"Start","onAudio":"__CHANNEL__:1"})",
         invalid("action", R"(unknown variant "Start", expected one of "apps", "start", "stop")")},
        {R"({"action":{"start":true},"onAudio":"__CHANNEL__:1"})",
         invalid("action", R"(invalid type: boolean, expected null as the value of "start")")},
        {R"({"action":{},"onAudio":"__CHANNEL__:1"})",
         invalid("action", "expected an object with one member, got 0 members")},
        {R"({"action":{"apps":null,"stop":null},"onAudio":"__CHANNEL__:1"})",
         invalid("action", "expected an object with one member, got 2 members")},
        {R"({"action":7})",
         invalid("action", R"(invalid type: number, expected one of "apps", "start", "stop")")},
        {R"({"onAudio":"__CHANNEL__:1"})", invalid("action", "missing required key action")},
        // No later argument is read once one fails.
        {R"({"action":"nope","app":5})",
         invalid("action", R"(unknown variant "nope", expected one of "apps", "start", "stop")")},
        {R"({"action":"stop"})", invalid("onAudio", "missing required key onAudio")},
        {R"({"action":"stop","onAudio":null})",
         invalid("onAudio", "not a channel reference: null")},
        {R"({"action":"stop","onAudio":"audio"})",
         invalid("onAudio", R"(not a channel reference: "audio")")},
        {R"({"action":"stop","onAudio":"__CHANNEL__:1","app":5})",
         invalid("app", "expected a string, found 5")},
        {R"({"action":"stop","onAudio":"__CHANNEL__:1","app":""})", "error unsupported"},
        {R"({"action":"stop","onAudio":"__CHANNEL__:1","app":null})", "ok null"},
        {R"({"action":{"stop":null},"onAudio":"__CHANNEL__:1"})", "ok null"},
    };
    // Each case must produce exactly one answer.
    for (const auto& c : cases) {
        EXPECT_THAT(call(c.arguments), ElementsAre(c.answer)) << c.arguments;
    }
}

TEST_F(CallAudioCommandTest, AppsAnswersTheListAndEndsTheChannelAtOnce) {
    // The fake program answers the version query with 14.2 and exit status 0. The apps action runs
    // that query exactly once.
    platform.programs().output = platform::ProgramOutput{"14.2\n", 0};
    EXPECT_THAT(call(R"({"action":"apps","onAudio":"__CHANNEL__:3"})"),
                ElementsAre(R"(ok [{"id":"us.zoom.xos","name":"zoom.us"}])"));
    page.run_posted();
    // The apps action sends nothing on its channel, so the end notice on channel 3 has index 0.
    EXPECT_THAT(page.deliveries(), ElementsAre(R"(3 {"end":true,"index":0})"));
    EXPECT_THAT(platform.programs().runs(), ElementsAre("/usr/bin/sw_vers -productVersion"));
}

TEST_F(CallAudioCommandTest, AudioReachesThePageUntilStopAndTheEndNoticeCountsIt) {
    ASSERT_THAT(call(R"({"action":"start","onAudio":"__CHANNEL__:5","app":"us.zoom.xos"})"),
                ElementsAre("ok null"));
    // The fake's first capture stream, started by the call above.
    auto stream = platform.screen_capture().stream(1);
    ASSERT_NE(stream, nullptr);
    // One sample buffer holding one channel of two float samples.
    ASSERT_TRUE(stream->deliver(std::make_unique<testing::FakeSampleBuffer>(
        platform.screen_capture().log(),
        std::vector<std::vector<std::byte>>{testing::float_bytes({0.5F, -0.5F})})));
    // Drops the test's own reference to the stream before stop runs.
    stream.reset();
    // Stop is sent on a new channel, 6. It ends both the capture channel 5 and its own channel.
    EXPECT_THAT(call(R"({"action":"stop","onAudio":"__CHANNEL__:6"})"), ElementsAre("ok null"));
    // Deliveries are posted, and run_posted flushes them to the page. The values fit scaling by
    // 32767: 0.5 gives 16383.5, kept as 16383.
    page.run_posted();
    // 16383 and -16383, little-endian: FF 3F 01 C0.
    EXPECT_THAT(page.deliveries(),
                ElementsAre(R"(5 {"message":{"pcm":"/z8BwA=="},"index":0})",
                            R"(5 {"end":true,"index":1})", R"(6 {"end":true,"index":0})"));
}

}  // namespace
}  // namespace pellany::desktop
