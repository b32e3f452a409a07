// The capture command against the fake binding: its action argument, "apps", "start"
// and "stop", the replacement order, every failure of "start", poisoned locks, and when
// the page's channel ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "call_audio/call_audio.h"
#include "support/fake_page.h"
#include "support/fake_program_runner.h"
#include "support/fake_screen_capture.h"

namespace pellany::call_audio {
namespace {

using testing::EventLog;
using testing::FakeApplication;
using testing::FakeChannel;
using testing::FakeProgramRunner;
using testing::FakeSampleBuffer;
using testing::FakeScreenCapture;
using testing::float_bytes;

// Passed to the CaptureSystem as the program's own process id. The fixture lists an application
// under this id, and the "apps" answer leaves it out.
constexpr std::int32_t kOwnProcess = 4242;
// Text of the answer to a successful "start" or "stop", and to a stop with nothing running.
constexpr std::string_view kNull = "null";

// The exception leaves the scope while the guard is held. After that, lock() on the same state
// gives no value, as the poisoned-lock tests check.
void poison(CallAudio& state) {
    try {
        auto guard = state.stream.lock();
        throw std::runtime_error("a holder of the lock failed");
    } catch (const std::runtime_error&) {
    }
}

// The position of `line` in `lines`, or the end.
std::size_t position_of(const std::vector<std::string>& lines, std::string_view line) {
    // An absent line gives lines.size(), which is after every present line. So EXPECT_LT(a, b)
    // fails when a is absent, but also passes when a is present and b is absent.
    return static_cast<std::size_t>(std::ranges::find(lines, line) - lines.begin());
}

// Accepted are the exact lowercase names as a string, or an object with exactly one member whose
// value is null. Other member values, several members, changed case or spacing, and every other
// JSON type are refused.
TEST(CallAudioAction, ReadsAStringOrAnObjectWithOneNullMember) {
    const struct {
        const char* json;
        std::optional<CallAudioAction> action;
    } cases[] = {
        {R"("apps")", CallAudioAction::Apps},
        {R"("start")", CallAudioAction::Start},
        {R"("stop")", CallAudioAction::Stop},
        {R"({"start":null})", CallAudioAction::Start},
        {R"({"stop":null})", CallAudioAction::Stop},
        {R"({"start":true})", std::nullopt},
        {R"({"start":{}})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"apps":null,"stop":null})", std::nullopt},
        {R"({"Start":null})", std::nullopt},
        {R"("Start")", std::nullopt},
        {R"("start ")", std::nullopt},
        {R"("")", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(1)", std::nullopt},
        {R"(true)", std::nullopt},
        {R"(["start"])", std::nullopt},
    };
    // Each failure is labelled by the JSON text of its case.
    for (const auto& c : cases) {
        const auto read = read_call_audio_action(nlohmann::json::parse(c.json));
        // For refused cases only the missing value is checked here; the error text is checked by
        // the next test.
        if (c.action) {
            EXPECT_EQ(read, *c.action) << c.json;
        } else {
            EXPECT_FALSE(read.has_value()) << c.json;
        }
    }
}

// A plain name and the member name of an object both give the same message. The name is quoted
// with JSON escaping, so a"b appears as "a\"b".
TEST(CallAudioAction, AnUnknownNameIsQuotedBesideTheThreeAccepted) {
    EXPECT_EQ(read_call_audio_action("Start").error(),
              R"(unknown variant "Start", expected one of "apps", "start", "stop")");
    EXPECT_EQ(read_call_audio_action(nlohmann::json::parse(R"({"pause":null})")).error(),
              R"(unknown variant "pause", expected one of "apps", "start", "stop")");
    // A name with a quote in it cannot blur where the quoted text ends.
    EXPECT_EQ(read_call_audio_action("a\"b").error(),
              R"(unknown variant "a\"b", expected one of "apps", "start", "stop")");
}

class CaptureTest : public ::testing::Test {
  public:
    // Three applications, the first one belonging to the program's own process.
    CaptureTest() {
        binding.applications = {
            {kOwnProcess, "ai.pellany.desktop", "Pellany"},
            {10, "us.zoom.xos", "zoom.us"},
            {11, "com.apple.FaceTime", "FaceTime"},
        };
    }

    // Keeps the channel's record after the channel itself has gone into the request, so a test can
    // still read what was sent and when it ended.
    struct Call {
        CommandAnswer answer;
        std::shared_ptr<FakeChannel::Record> channel;
    };

    // Each call makes a new channel whose end writes "channel <name>: end <count>" into the
    // binding's own log. Channel ends and binding calls then appear in one sequence that the tests
    // can compare.
    Call call(CallAudioAction action, std::optional<std::string> app = std::nullopt,
              const std::string& channel_name = "page") {
        auto record = std::make_shared<FakeChannel::Record>();
        record->on_end = [this, channel_name](std::uint64_t count) {
            binding.log().record("channel " + channel_name + ": end " + std::to_string(count));
        };
        // The test keeps only the record, not the channel, so when the channel ends depends on
        // what capture_call_audio does with it.
        CaptureRequest request{action, std::make_shared<FakeChannel>(record), std::move(app)};
        auto answer = capture_call_audio(state, std::move(request), system);
        return {std::move(answer), record};
    }

    // Read under the record's mutex, because audio is sent from the capture queue and not from the
    // test's thread.
    static bool ended(const Call& c) {
        std::lock_guard lock(c.channel->mutex);
        return c.channel->ended.has_value();
    }

    // nullptr both when nothing is held and when the lock is poisoned and gives no guard.
    [[nodiscard]] std::shared_ptr<platform::CaptureStream> held() {
        auto guard = state.stream.lock();
        return guard ? **guard : nullptr;
    }

    FakeScreenCapture binding;
    FakeProgramRunner runner;
    CallAudio state;
    // The gate runs this program through the fake runner. "14.2" passes, while "12.7.4", "12.0" or
    // no output at all answers "unsupported".
    CaptureSystem system{runner, binding, kOwnProcess, "/usr/bin/sw_vers"};
};

// ---- "apps" ----

TEST_F(CaptureTest, AppsListsOtherApplicationsByNameAndEndsTheChannelAtOnce) {
    // The own application is left out, and the rest come as id and name, FaceTime before zoom.us.
    const auto c = call(CallAudioAction::Apps);
    EXPECT_EQ(c.answer, R"([{"id":"com.apple.FaceTime","name":"FaceTime"},)"
                        R"({"id":"us.zoom.xos","name":"zoom.us"}])");
    EXPECT_TRUE(ended(c));
    // The content is asked for once for each "apps" call.
    EXPECT_EQ(binding.log().lines_of("content"), std::vector<std::string>{"content false false"});
    // Every handle obtained was let go; the content last.
    EXPECT_EQ(binding.log().lines_of("release app").size(), 3U);
    EXPECT_EQ(binding.log().lines_of("release").back(), "release content");
}

// The first call passes the gate; then "12.7.4" and no output each refuse. Each of the three calls
// runs the gate program, but content is fetched only by the call that passed.
TEST_F(CaptureTest, AppsAsksTheGateEveryTimeAndAnswersItsRefusal) {
    EXPECT_TRUE(call(CallAudioAction::Apps).answer.has_value());
    runner.output = platform::ProgramOutput{"12.7.4\n", 0};
    const auto refused = call(CallAudioAction::Apps);
    EXPECT_EQ(refused.answer, std::unexpected(std::string("unsupported")));
    EXPECT_TRUE(ended(refused));
    runner.output.reset();
    EXPECT_EQ(call(CallAudioAction::Apps).answer, std::unexpected(std::string("unsupported")));
    EXPECT_EQ(runner.runs().size(), 3U);
    EXPECT_EQ(binding.log().lines_of("content").size(), 1U);
}

TEST_F(CaptureTest, AppsAnswersDeniedWhenTheContentIsRefused) {
    binding.fail("content");
    EXPECT_EQ(call(CallAudioAction::Apps).answer, std::unexpected(std::string("denied")));
}

// 225 entries (150 applications, the even ones twice) give 100 answers with no repeats. Duplicates
// are removed before the first hundred are taken, and the cut comes after sorting.
TEST_F(CaptureTest, AppsGivesTheFirstHundredAfterSortingAndRemovingDuplicates) {
    binding.applications.clear();
    // Inserted from 149 down to 0, so the input is the reverse of the expected output.
    for (int i = 149; i >= 0; --i) {
        char name[16];
        // Zero-padded to three digits, so that name order is numeric order: "App 000" to "App 099"
        // are the first hundred.
        std::snprintf(name, sizeof name, "App %03d", i);
        binding.applications.push_back({100 + i, "com.example.app" + std::to_string(i), name});
        // A second window of the same application, adjacent once sorted.
        if (i % 2 == 0) {
            binding.applications.push_back({100 + i, "com.example.app" + std::to_string(i), name});
        }
    }
    const auto c = call(CallAudioAction::Apps);
    ASSERT_TRUE(c.answer.has_value());
    const auto list = nlohmann::json::parse(*c.answer);
    ASSERT_EQ(list.size(), 100U);
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Entry i must be application i, ordered by its padded name and not by its id, whose text
        // order would put app10 before app2.
        EXPECT_EQ(list[i]["id"], "com.example.app" + std::to_string(i));
    }
}

TEST_F(CaptureTest, AppsWithNoApplicationsIsAnEmptyArray) {
    binding.applications.clear();
    EXPECT_EQ(call(CallAudioAction::Apps).answer, "[]");
}

// ---- The "app" argument ----

TEST_F(CaptureTest, AnInvalidAppIsUnsupportedForEveryActionAndLeavesACaptureRunning) {
    // A running capture is started first, to show that refused calls leave it alone.
    ASSERT_EQ(call(CallAudioAction::Start).answer, kNull);
    const auto running = held();
    binding.log().clear();
    // Empty, 256 bytes, a space, a slash and a non-ASCII letter are all refused before the gate or
    // the binding is reached.
    for (const std::string& app : {std::string(), std::string(256, 'a'), std::string("a b"),
                                   std::string("a/b"), std::string("é")}) {
        for (auto action : {CallAudioAction::Apps, CallAudioAction::Start, CallAudioAction::Stop}) {
            const auto c = call(action, app);
            EXPECT_EQ(c.answer, std::unexpected(std::string("unsupported"))) << app;
            EXPECT_TRUE(ended(c));
        }
    }
    EXPECT_EQ(held(), running);
    EXPECT_TRUE(binding.stream(1)->capturing());
    // 5 names times 3 actions make 15 channel ends and nothing else; the single gate run is the
    // earlier start's.
    EXPECT_EQ(binding.log().lines(), (std::vector<std::string>(15, "channel page: end 0")));
    EXPECT_TRUE(runner.runs().size() == 1);
}

// 255 bytes passes the check that 256 fails, so the content is fetched and searched; only then
// does the missing id answer "unsupported".
TEST_F(CaptureTest, AnAppOf255BytesIsLookedFor) {
    const std::string app(255, 'a');
    EXPECT_EQ(call(CallAudioAction::Start, app).answer,
              std::unexpected(std::string("unsupported")));
    // Checked and looked for: no application has it, so no filter was made.
    EXPECT_EQ(binding.log().lines_of("content").size(), 1U);
    binding.applications.push_back({12, app, "Long"});
    EXPECT_EQ(call(CallAudioAction::Start, app).answer, kNull);
}

// ---- "start" ----

TEST_F(CaptureTest, StartCapturesTheFirstDisplayWithTheConfigurationInOrder) {
    // Two displays are offered; display 1 is released at once and display 0 gets the filter.
    binding.display_count = 2;
    const auto c = call(CallAudioAction::Start);
    ASSERT_EQ(c.answer, kNull);
    EXPECT_FALSE(ended(c));
    // The configuration asks for audio at 16000 Hz on one channel, without the own process's
    // audio. Filter, configuration, display and content are released only after the stream has
    // started, and the content last.
    EXPECT_EQ(binding.log().lines(), (std::vector<std::string>{
                                         "content false false",
                                         "release display 1",
                                         "display filter 0",
                                         "configuration",
                                         "set width 2",
                                         "set height 2",
                                         "set minimumFrameInterval 1/1 flags 1 epoch 0",
                                         "set capturesAudio true",
                                         "set excludesCurrentProcessAudio true",
                                         "set sampleRate 16000",
                                         "set channelCount 1",
                                         "create stream 1",
                                         "stream 1: add audio output",
                                         "stream 1: start",
                                         "release configuration",
                                         "release filter",
                                         "release display 0",
                                         "release content",
                                     }));
    EXPECT_EQ(held(), binding.stream(1));
}

TEST_F(CaptureTest, StartWithAnAppCapturesTheFirstApplicationWithThatId) {
    // A second application with the same id; only the first is put in the filter.
    binding.applications.push_back({12, "us.zoom.xos", "zoom.us (second)"});
    ASSERT_EQ(call(CallAudioAction::Start, "us.zoom.xos").answer, kNull);
    const auto lines = binding.log().lines();
    EXPECT_EQ(binding.log().lines_of("applications filter"),
              std::vector<std::string>{"applications filter 0 us.zoom.xos"});
    // The application handles go once the filter is made, before the configuration.
    EXPECT_LT(position_of(lines, "applications filter 0 us.zoom.xos"),
              position_of(lines, "release app FaceTime"));
    // Four applications, so four handles released.
    EXPECT_EQ(binding.log().lines_of("release app").size(), 4U);
    EXPECT_LT(position_of(lines, "release app com.apple.FaceTime"),
              position_of(lines, "configuration"));
}

// Only the id is matched: an empty name and the program's own process do not stop the start.
TEST_F(CaptureTest, StartWithAnAppIgnoresProcessAndName) {
    binding.applications = {{kOwnProcess, "ai.pellany.desktop", ""}};
    EXPECT_EQ(call(CallAudioAction::Start, "ai.pellany.desktop").answer, kNull);
}

// Each case spoils one step of a start and states the answer expected and whether a filter and a
// new stream were made before the failure.
TEST_F(CaptureTest, AFailedStartReleasesWhatItGotAndLeavesTheRunningCaptureAlone) {
    const struct {
        const char* what;
        std::function<void(CaptureTest&)> spoil;
        std::optional<std::string> app;
        std::string answer;
        bool made_filter;
        bool made_stream;
    } cases[] = {
        {"gate",
         [](CaptureTest& t) {
             t.runner.output = platform::ProgramOutput{"12.0", 0};
         },
         {},
         "unsupported",
         false,
         false},
        {"content", [](CaptureTest& t) { t.binding.fail("content"); }, {}, "denied", false, false},
        {"no display",
         [](CaptureTest& t) { t.binding.display_count = 0; },
         {},
         "unsupported",
         false,
         false},
        {"app not running", [](CaptureTest&) {}, "com.example.absent", "unsupported", false, false},
        {"display filter",
         [](CaptureTest& t) { t.binding.fail("display filter"); },
         {},
         "unsupported",
         false,
         false},
        {"applications filter", [](CaptureTest& t) { t.binding.fail("applications filter"); },
         "us.zoom.xos", "unsupported", false, false},
        {"stream",
         [](CaptureTest& t) { t.binding.fail("stream"); },
         {},
         "unsupported",
         true,
         false},
        {"add output",
         [](CaptureTest& t) { t.binding.fail("add output"); },
         {},
         "unsupported",
         true,
         true},
        {"start", [](CaptureTest& t) { t.binding.fail("start"); }, {}, "denied", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every spoil from the previous case is undone, and the display count and gate output are
        // restored, so each case starts from a working binding.
        for (const char* key : {"content", "display filter", "applications filter", "stream",
                                "add output", "start"}) {
            binding.succeed(key);
        }
        binding.display_count = 1;
        runner.output = platform::ProgramOutput{"14.2\n", 0};
        // A capture on channel "running" is started first; it must survive the failed start.
        ASSERT_EQ(call(CallAudioAction::Start, std::nullopt, "running").answer, kNull);
        const auto running = std::dynamic_pointer_cast<testing::FakeStream>(held());
        ASSERT_NE(running, nullptr);

        c.spoil(*this);
        // The log is cleared after spoiling, so only the failed start's events are counted.
        binding.log().clear();
        const auto failed = call(CallAudioAction::Start, c.app, "failed");
        EXPECT_EQ(failed.answer, std::unexpected(c.answer));
        EXPECT_TRUE(ended(failed));
        EXPECT_EQ(held(), running);
        EXPECT_TRUE(running->capturing());

        const auto lines = binding.log().lines();
        const auto count = [&](std::string_view prefix) {
            return std::ranges::count_if(
                lines, [&](const std::string& l) { return l.starts_with(prefix); });
        };
        // The running capture's channel is not ended by a failed start.
        EXPECT_EQ(count("channel running"), 0);
        EXPECT_EQ(count("release filter"), c.made_filter ? 1 : 0);
        // Each configuration made is released; a configuration exists only once a filter has been
        // made.
        EXPECT_EQ(count("configuration"), count("release configuration"));
        EXPECT_EQ(count("configuration"), c.made_filter ? 1 : 0);
        // The fake numbers streams in creation order, so the failed start's stream is the running
        // one's number plus one.
        const std::string new_stream = "release stream " + std::to_string(running->number() + 1);
        EXPECT_EQ(count(new_stream), c.made_stream ? 1 : 0);
        if (c.made_stream) {
            // The new stream goes before its configuration.
            EXPECT_LT(position_of(lines, new_stream), position_of(lines, "release configuration"));
        }
        // Whatever content was obtained is released, last.
        const bool got_content =
            c.what != std::string_view("gate") && c.what != std::string_view("content");
        EXPECT_EQ(count("release content"), got_content ? 1 : 0);
        EXPECT_EQ(count("channel failed: end 0"), 1);
        if (c.made_stream) {
            // The channel belongs to the new stream's handler, and ends with it at the latest.
            EXPECT_LE(position_of(lines, "channel failed: end 0"),
                      position_of(lines, new_stream) + 1);
            EXPECT_EQ(lines.back(), "release content");
        } else {
            // With no stream made, the channel ends last, just after the content is released when
            // there was content.
            EXPECT_EQ(lines.back(), "channel failed: end 0");
            if (got_content) {
                EXPECT_EQ(lines[lines.size() - 2], "release content");
            }
        }
    }
}

// Replacement order: the new stream starts, then the old one stops and is released, then its
// channel ends, all before the new configuration is released. The fake forgets stream 1 once it is
// released.
TEST_F(CaptureTest, ASecondStartStopsTheFirstAfterTheSecondHasStartedAndEndsItsChannel) {
    const auto first = call(CallAudioAction::Start, std::nullopt, "first");
    ASSERT_EQ(first.answer, kNull);
    binding.log().clear();
    const auto second = call(CallAudioAction::Start, "us.zoom.xos", "second");
    ASSERT_EQ(second.answer, kNull);
    const auto lines = binding.log().lines();
    const auto started = position_of(lines, "stream 2: start");
    const auto stopped = position_of(lines, "stream 1: stop");
    const auto released = position_of(lines, "release stream 1");
    const auto end = position_of(lines, "channel first: end 0");
    ASSERT_LT(end, lines.size());
    EXPECT_LT(started, stopped);
    EXPECT_LT(stopped, released);
    EXPECT_LT(released, end);
    // The old capture is gone before the new one's configuration is let go.
    EXPECT_LT(end, position_of(lines, "release configuration"));
    EXPECT_EQ(held(), binding.stream(2));
    EXPECT_EQ(binding.stream(1), nullptr);
    EXPECT_FALSE(ended(second));
}

// Stream 1 is released and replaced even though stopping it fails.
TEST_F(CaptureTest, AFailingStopOfTheReplacedCaptureIsIgnored) {
    ASSERT_EQ(call(CallAudioAction::Start, std::nullopt, "first").answer, kNull);
    binding.fail("stop");
    EXPECT_EQ(call(CallAudioAction::Start, std::nullopt, "second").answer, kNull);
    EXPECT_EQ(binding.stream(1), nullptr);
    EXPECT_EQ(held(), binding.stream(2));
}

// The new stream is started before the poisoned lock is found; since it cannot be stored, it is
// stopped and released. The running stream 1 sees no call at all.
TEST_F(CaptureTest, AStartThatFindsThePoisonedLockStopsAndReleasesItsNewCapture) {
    ASSERT_EQ(call(CallAudioAction::Start, std::nullopt, "first").answer, kNull);
    poison(state);
    binding.log().clear();
    const auto c = call(CallAudioAction::Start, std::nullopt, "second");
    EXPECT_EQ(c.answer, std::unexpected(std::string("unsupported")));
    EXPECT_TRUE(ended(c));
    const auto lines = binding.log().lines();
    EXPECT_LT(position_of(lines, "stream 2: start"), position_of(lines, "stream 2: stop"));
    EXPECT_LT(position_of(lines, "stream 2: stop"), position_of(lines, "release stream 2"));
    EXPECT_EQ(binding.log().lines_of("stream 1"), std::vector<std::string>{});
    // The lock was released: it can be taken again, still poisoned.
    EXPECT_FALSE(state.stream.lock().has_value());
    EXPECT_TRUE(binding.stream(1)->capturing());
}

// ---- "stop" ----

TEST_F(CaptureTest, StopStopsAndReleasesTheCaptureAndEndsBothChannels) {
    const auto start = call(CallAudioAction::Start, std::nullopt, "audio");
    ASSERT_EQ(start.answer, kNull);
    binding.log().clear();
    const auto stop = call(CallAudioAction::Stop, std::nullopt, "stop");
    EXPECT_EQ(stop.answer, kNull);
    EXPECT_EQ(binding.log().lines(),
              (std::vector<std::string>{"stream 1: stop", "release stream 1",
                                        "channel audio: end 0", "channel stop: end 0"}));
    EXPECT_EQ(held(), nullptr);
    // No gate and no content for a stop.
    EXPECT_EQ(runner.runs().size(), 1U);
}

// Nothing is held, so the answer is null at once and the gate is not run.
TEST_F(CaptureTest, StopWithNothingRunningAnswersNull) {
    const auto c = call(CallAudioAction::Stop);
    EXPECT_EQ(c.answer, kNull);
    EXPECT_TRUE(ended(c));
    EXPECT_TRUE(runner.runs().empty());
}

// With a poisoned lock, stop answers null without reaching the stream: stream 1 keeps capturing
// and no stop is logged.
TEST_F(CaptureTest, StopOnAPoisonedLockAnswersNullAndChangesNothing) {
    ASSERT_EQ(call(CallAudioAction::Start).answer, kNull);
    poison(state);
    binding.fail("stop");
    EXPECT_EQ(call(CallAudioAction::Stop).answer, kNull);
    EXPECT_TRUE(binding.stream(1)->capturing());
    EXPECT_TRUE(binding.log().lines_of("stream 1: stop").empty());
    // Released, not kept: a second stop gets the lock too.
    EXPECT_EQ(call(CallAudioAction::Stop).answer, kNull);
}

// A failing stop still releases the stream, which ends the start's channel.
TEST_F(CaptureTest, AStopThatFailsStillReleasesTheCapture) {
    const auto start = call(CallAudioAction::Start);
    binding.fail("stop");
    EXPECT_EQ(call(CallAudioAction::Stop).answer, kNull);
    EXPECT_EQ(binding.stream(1), nullptr);
    EXPECT_TRUE(ended(start));
}

// ---- Audio through a running capture ----

TEST_F(CaptureTest, AudioOfTheCaptureReachesItsChannelOnTheCaptureQueue) {
    const auto start = call(CallAudioAction::Start, std::nullopt, "audio");
    ASSERT_EQ(start.answer, kNull);
    auto stream = binding.stream(1);
    ASSERT_NE(stream, nullptr);

    // Wraps a FakeSampleBuffer and notes the thread that asks for its audio buffer list.
    struct ThreadRecorder final : platform::SampleBuffer {
        explicit ThreadRecorder(std::thread::id& seen, EventLog& log, std::vector<std::byte> bytes)
            : seen(seen), inner(log, {std::move(bytes)}) {}
        platform::AudioBufferListAnswer audio_buffer_list() override {
            seen = std::this_thread::get_id();
            return inner.audio_buffer_list();
        }
        std::thread::id& seen;
        FakeSampleBuffer inner;
    };
    std::thread::id handler_thread;
    // 4500 samples of 0.5, then a second buffer holding one sample of 0.25.
    ASSERT_TRUE(stream->deliver(std::make_unique<ThreadRecorder>(
        handler_thread, binding.log(), float_bytes(std::vector<float>(4500, 0.5F)))));
    ASSERT_TRUE(stream->deliver(std::make_unique<FakeSampleBuffer>(
        binding.log(), std::vector<std::vector<std::byte>>{float_bytes({0.25F})})));
    // handler_thread is read right after deliver returns, so delivery has already run the handler
    // by then, on a thread other than the test's.
    EXPECT_NE(handler_thread, std::thread::id());
    EXPECT_NE(handler_thread, std::this_thread::get_id());
    // The test's own reference to the stream is dropped before the stop releases it.
    stream.reset();

    EXPECT_EQ(call(CallAudioAction::Stop).answer, kNull);
    std::lock_guard lock(start.channel->mutex);
    // The end notice records 3, the number of messages sent, so nothing was sent after it.
    ASSERT_EQ(start.channel->sent.size(), 3U);
    // The end notice counts every message sent before it.
    EXPECT_EQ(start.channel->ended, 3U);
}

}  // namespace
}  // namespace pellany::call_audio
