/*
 * Tests handle_page_request, the gate a page call passes before reaching the command handler. The
 * fixture's send builds a PageRequest from a key, command name, page URL, window label and
 * payload, runs it with the fixture's handler, and records what the page was answered and the
 * RequestOutcome. The tests pin the order of checks: a wrong key is dropped unanswered. A page or
 * window outside the access rules is refused with an ACL error before the arguments are read.
 * Malformed JSON in an admitted call is dropped, and only then does the handler run, its first
 * answer settling the call.
 */
#include "platform/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/context.h"
#include "support/fake_page.h"
#include "support/fake_platform.h"

namespace pellany::platform {
namespace {

using ::testing::ElementsAre;
using testing::FakeApp;
using testing::FakePlatform;
using ::testing::IsEmpty;

// A 43-character key; the key tests send 42 and 44 characters to show the length must match
// exactly.
const std::string kKey(43, 'k');

// Falls back to about:blank so an unparsable URL fails the expectation instead of dereferencing an
// empty result.
url::Url page_at(std::string_view text) {
    auto parsed = url::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(*url::parse("about:blank"));
}

// The production origin's host, which a test build may change.
std::string origin_host() {
    return *page_at(config::kProductionOrigin).host();
}

class BridgeTest : public ::testing::Test {
  protected:
    BridgeTest() : app(platform.make_app(FakePlatform::WithUpdater::No)) {}

    // Sends one request and gives back what the page received: "ok <json>",
    // "error <text>", or nothing at all.
    std::vector<std::string> send(std::optional<std::string> key, std::string name,
                                  std::string page, std::string window = "main",
                                  SentArguments payload = std::string("{}")) {
        // Only answers given before handle_page_request returns are collected in this vector.
        std::vector<std::string> answers;
        PageRequest request{std::move(key), std::move(name),   std::move(payload),
                            page_at(page),  std::move(window), page_connection.connection()};
        // Each send overwrites last_outcome, so tests read it right after the call they check.
        last_outcome = handle_page_request(
            app, kKey, app.context().access, handler, std::move(request),
            [&answers](Result<std::string> answer) {
                answers.push_back(answer ? "ok " + *answer : "error " + answer.error().message);
            });
        return answers;
    }

    std::string web(std::string_view path) const {
        return std::string(config::kProductionOrigin) + std::string(path);
    }

    FakePlatform platform;
    FakeApp& app;
    testing::FakePage page_connection;
    std::vector<std::string> handled;
    // Answers "notify" with null, leaves "silent" unanswered and declines the rest.
    std::vector<Payload> payloads;
    // notify resolves "null", then resolves and rejects again; the page must see only the first.
    // set_badge returns true without answering, and any other name returns false, which the gate
    // turns into NotFound.
    CommandHandler handler = [this](App&, PageCommand& command) {
        handled.push_back(command.name + " from " + command.window_label);
        payloads.push_back(command.payload);
        if (command.name == "notify") {
            command.responder->resolve("null");
            command.responder->resolve("1");
            command.responder->reject("late");
            return true;
        }
        return command.name == "set_badge";
    };
    RequestOutcome last_outcome = RequestOutcome::Dropped;
};

// Absent, empty, one character short, one too long, and same length with the last character
// changed are all dropped; none reaches the handler.
TEST_F(BridgeTest, AWrongOrMissingKeyIsDroppedUnanswered) {
    for (const std::optional<std::string>& key :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>(std::string(42, 'k')),
          std::optional<std::string>(std::string(44, 'k')),
          std::optional<std::string>(std::string(42, 'k') + "K")}) {
        EXPECT_THAT(send(key, "notify", web("/app")), IsEmpty());
        EXPECT_EQ(last_outcome, RequestOutcome::Dropped);
    }
    EXPECT_THAT(handled, IsEmpty());
}

// Refused pages cover another host, a subdomain, a look-alike suffix, plain http, a non-default
// port, about: and data:. Window labels must match exactly, so case or a trailing space is
// refused, and popup labels are not admitted.
TEST_F(BridgeTest, PagesAndWindowsOutsideTheRulesAreRefused) {
    const std::string host = origin_host();
    const std::string refused_pages[] = {
        "https://evil.example/app",
        "https://sub." + host + "/app",
        "https://" + host + ".evil.example/app",
        "http://" + host + "/app",
        "https://" + host + ":8443/app",
        "about:blank",
        "data:text/html,hi",
    };
    for (const std::string& page : refused_pages) {
        EXPECT_THAT(send(kKey, "notify", page),
                    ElementsAre("error Command notify not allowed by ACL"))
            << page;
        EXPECT_EQ(last_outcome, RequestOutcome::Refused);
    }
    for (const char* window : {"popup-0", "Main", "quick ", ""}) {
        EXPECT_THAT(send(kKey, "notify", web("/app"), window),
                    ElementsAre("error Command notify not allowed by ACL"))
            << window;
    }
    // The one command granted to "main" alone, and names outside the six.
    EXPECT_THAT(send(kKey, "capture_call_audio", web("/app"), "quick"),
                ElementsAre("error Command capture_call_audio not allowed by ACL"));
    EXPECT_THAT(send(kKey, "Notify", web("/app")),
                ElementsAre("error Command Notify not allowed by ACL"));
    EXPECT_THAT(handled, IsEmpty());
}

TEST_F(BridgeTest, AdmittedCommandsReachTheHandlerOnceAndAreAnsweredOnce) {
    // Query and fragment don't change the origin, and the quick window may call notify.
    EXPECT_THAT(send(kKey, "notify", web("/app/ask?draft=x#top"), "quick"), ElementsAre("ok null"));
    EXPECT_EQ(last_outcome, RequestOutcome::Handled);
    // Port 443 written out is the same origin.
    EXPECT_THAT(send(kKey, "notify", "https://" + origin_host() + ":443/", "main"),
                ElementsAre("ok null"));
    EXPECT_THAT(handled, ElementsAre("notify from quick", "notify from main"));
}

// The handler accepts set_badge but never answers; releasing the responder answers the page with
// this error, and the outcome is still Handled.
TEST_F(BridgeTest, AResponderReleasedUnansweredStillSettlesTheCall) {
    EXPECT_THAT(send(kKey, "set_badge", web("/app")),
                ElementsAre("error the command ended without an answer"));
    EXPECT_EQ(last_outcome, RequestOutcome::Handled);
}

// A handler returning false gives NotFound and the "not found" error for that name.
TEST_F(BridgeTest, ADeclinedNameGetsTheCommandNotFoundError) {
    EXPECT_THAT(send(kKey, "toggle_quick_ask", web("/app")),
                ElementsAre("error Command toggle_quick_ask not found"));
    EXPECT_EQ(last_outcome, RequestOutcome::NotFound);
}

// The arguments are the page's to write; nothing of them is read before the request is
// admitted, so a refused request is refused whatever they hold.
TEST_F(BridgeTest, ArgumentsAreReadOnlyOnceTheRequestIsAdmitted) {
    EXPECT_THAT(send(kKey, "notify", web("/app"), "popup-0", std::string("{not json")),
                ElementsAre("error Command notify not allowed by ACL"));
    EXPECT_EQ(last_outcome, RequestOutcome::Refused);
    EXPECT_THAT(send(kKey, "notify", "https://evil.example/", "main", std::string("[1,")),
                ElementsAre("error Command notify not allowed by ACL"));

    // Admitted, text that is not JSON did not come from the page's side of the bridge.
    EXPECT_THAT(send(kKey, "notify", web("/app"), "main", std::string("{not json")), IsEmpty());
    // An admitted call with broken JSON is dropped like a wrong key: no answer, and the handler
    // never runs.
    EXPECT_EQ(last_outcome, RequestOutcome::Dropped);
    EXPECT_THAT(handled, IsEmpty());

    EXPECT_THAT(send(kKey, "notify", web("/app"), "main", std::string(R"({"title":"t"})")),
                ElementsAre("ok null"));
    // A bytes payload skips JSON parsing and reaches the handler as sent.
    EXPECT_THAT(send(kKey, "notify", web("/app"), "main", Bytes{std::byte{1}, std::byte{2}}),
                ElementsAre("ok null"));
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0], Payload(nlohmann::json{{"title", "t"}}));
    EXPECT_EQ(payloads[1], Payload(Bytes{std::byte{1}, std::byte{2}}));
}

// JSON.stringify writes a lone surrogate of a page's string as an escape: JSON's
// grammar, but no character. Such a call is answered, the lone half read as U+FFFD,
// and every escape that is a character (a pair, an escaped backslash) stays as it is.
TEST_F(BridgeTest, LoneSurrogateEscapesArriveAsReplacementCharacters) {
    const struct {
        std::string sent;
        std::string title;
    } cases[] = {
        {R"({"title":"\ud800"})", "\uFFFD"},
        {R"({"title":"a\uDFFFb"})", "a\uFFFDb"},
        {R"({"title":"\ud83d\ude00\ud83d"})", "\U0001F600\uFFFD"},
        {R"({"title":"\ude00\ud83d"})", "\uFFFD\uFFFD"},
        {R"({"title":"\ud800\u0041"})", "\uFFFDA"},
        {R"({"title":"\\ud800"})", "\\ud800"},
        {R"({"title":"\\\ud800"})", "\\\uFFFD"},
        {R"({"title":"\"\u00e9"})", "\"\u00E9"},
        {R"({"title":"\ud800)", ""},
    };
    for (const auto& [sent, title] : cases) {
        payloads.clear();
        const auto answers = send(kKey, "notify", web("/app"), "main", sent);
        // An empty expected title marks the unterminated string, which fails to parse and is
        // dropped unanswered.
        if (title.empty()) {
            EXPECT_THAT(answers, IsEmpty()) << sent;
            continue;
        }
        EXPECT_THAT(answers, ElementsAre("ok null")) << sent;
        ASSERT_EQ(payloads.size(), 1u) << sent;
        EXPECT_EQ(payloads[0], Payload(nlohmann::json{{"title", title}})) << sent;
    }
}

// Eight threads each hold a copy of the shared responder and race to resolve it. The inner block
// ends before the check, releasing the last holder, so any answer given on release would also be
// counted; one answer in all shows that later ones are ignored.
TEST(Responder, TheFirstAnswerWinsAcrossThreads) {
    std::vector<std::string> answers;
    std::mutex mutex;
    {
        auto responder = make_responder([&](Result<std::string> answer) {
            std::lock_guard lock(mutex);
            answers.push_back(answer ? *answer : "error " + answer.error().message);
        });
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([responder, i] { responder->resolve(std::to_string(i)); });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    EXPECT_EQ(answers.size(), 1u);
}

// Keys differing in length either way don't match, and two empty strings don't match either, so an
// empty key never admits a call.
TEST(CommandKey, ComparesWholeKeys) {
    EXPECT_TRUE(is_command_key(kKey, kKey));
    EXPECT_FALSE(is_command_key(kKey, kKey.substr(1)));
    EXPECT_FALSE(is_command_key(kKey, kKey + "k"));
    EXPECT_FALSE(is_command_key("", ""));
}

}  // namespace
}  // namespace pellany::platform
