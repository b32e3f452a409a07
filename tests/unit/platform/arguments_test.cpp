/*
 * Tests ArgumentReader, which reads named arguments out of a page command and reports each failure
 * with the key and the command name. Every case builds a command with make_command, reads one key
 * one way, and folds the result into a single line with outcome, so values, absences and errors
 * compare as plain text. Channel reads also need a page connection and accept only the exact
 * "__CHANNEL__:" reference form.
 */
#include "platform/arguments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/fake_page.h"

namespace pellany::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::make_command;

// nlohmann::json::parse throws on malformed text; every text passed here is valid JSON, and the
// result converts to a Payload.
Payload json(std::string_view text) {
    return nlohmann::json::parse(text);
}

// What a read gave, as one line: "value <v>", "absent" or "error <message>".
template <class T>
std::string outcome(const Result<T>& read) {
    if (!read) {
        return "error " + read.error().message;
    }
    if constexpr (std::is_same_v<T, std::string>) {
        return "value " + *read;
    } else {
        if (!*read) {
            return "absent";
        }
        if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            return "value " + **read;
        } else {
            return "value " + std::to_string(**read);
        }
    }
}

// Builds the full text of a failed read: the key in backticks, the command name "test", then the
// reason.
std::string error(std::string_view key, std::string_view reason) {
    return "error invalid args `" + std::string(key) +
           "` for command `test`: " + std::string(reason);
}

TEST(ArgumentReader, ReadsEachKindAsTheCommandsNeedIt) {
    enum class Read { Text, OptionalText, OptionalU32 };
    struct Case {
        Payload payload;
        Read read;
        std::string key;
        std::string expected;
    };
    // 120 copies of a three-byte sequence, 360 bytes in all, showing that long multi-byte text is
    // read back unchanged.
    const std::string cjk120 = [] {
        std::string text;
        for (int i = 0; i < 120; ++i) {
            text += "\xE6\x96\x87";
        }
        return text;
    }();
    // Key lookup is case-sensitive, so "Title" leaves "title" missing. For counts, 2^64 no longer
    // fits an integer, so the parser keeps it as a floating value and the error prints
    // 1.8446744073709552e+19. 3.0 and 1e3 are whole but stored as floating values, so both are
    // refused, and 1e3 is quoted as 1000.0.
    const Case cases[] = {
        // Required text.
        {json(R"({"title":"hi","extra":1})"), Read::Text, "title", "value hi"},
        {json(R"({"title":""})"), Read::Text, "title", "value "},
        {json(R"({"title":")" + cjk120 + R"("})"), Read::Text, "title", "value " + cjk120},
        {json(R"({})"), Read::Text, "title", error("title", "missing required key title")},
        {json(R"({"title":null})"), Read::Text, "title",
         error("title", "expected a string, found null")},
        {json(R"({"title":5})"), Read::Text, "title", error("title", "expected a string, found 5")},
        {json(R"({"title":["a"]})"), Read::Text, "title",
         error("title", "expected a string, found array")},
        {json(R"(["title"])"), Read::Text, "title",
         error("title", "the arguments must be a JSON object, found array")},
        {json("null"), Read::Text, "title",
         error("title", "the arguments must be a JSON object, found null")},
        {json(R"({"Title":"x"})"), Read::Text, "title",
         error("title", "missing required key title")},
        // Optional text: missing, null and a non-object payload are all absent.
        {json(R"({"body":"b"})"), Read::OptionalText, "body", "value b"},
        {json(R"({"body":""})"), Read::OptionalText, "body", "value "},
        {json(R"({"body":null})"), Read::OptionalText, "body", "absent"},
        {json(R"({})"), Read::OptionalText, "body", "absent"},
        {json(R"("text")"), Read::OptionalText, "body", "absent"},
        {json(R"({"body":false})"), Read::OptionalText, "body",
         error("body", "expected a string, found boolean")},
        // Unsigned 32-bit integers.
        {json(R"({"count":0})"), Read::OptionalU32, "count", "value 0"},
        {json(R"({"count":7})"), Read::OptionalU32, "count", "value 7"},
        {json(R"({"count":4294967295})"), Read::OptionalU32, "count", "value 4294967295"},
        {json(R"({"count":null})"), Read::OptionalU32, "count", "absent"},
        {json(R"({})"), Read::OptionalU32, "count", "absent"},
        {json(R"({"count":4294967296})"), Read::OptionalU32, "count",
         error("count", "expected an integer from 0 to 4294967295, found 4294967296")},
        {json(R"({"count":18446744073709551616})"), Read::OptionalU32, "count",
         error("count", "expected an integer from 0 to 4294967295, found 1.8446744073709552e+19")},
        {json(R"({"count":-1})"), Read::OptionalU32, "count",
         error("count", "expected an integer from 0 to 4294967295, found -1")},
        {json(R"({"count":2.5})"), Read::OptionalU32, "count",
         error("count", "expected an integer from 0 to 4294967295, found 2.5")},
        {json(R"({"count":3.0})"), Read::OptionalU32, "count",
         error("count", "expected an integer from 0 to 4294967295, found 3.0")},
        {json(R"({"count":1e3})"), Read::OptionalU32, "count",
         error("count", "expected an integer from 0 to 4294967295, found 1000.0")},
        {json(R"({"count":"3"})"), Read::OptionalU32, "count",
         error("count", "expected an integer from 0 to 4294967295, found string")},
        // Raw bytes fail every read, optional ones included.
        {Bytes{std::byte{1}}, Read::Text, "title",
         error("title", "the call used a bytes payload, not JSON arguments")},
        {Bytes{}, Read::OptionalText, "body",
         error("body", "the call used a bytes payload, not JSON arguments")},
        {Bytes{}, Read::OptionalU32, "count",
         error("count", "the call used a bytes payload, not JSON arguments")},
    };
    for (const Case& c : cases) {
        // The command is named "test" to match the text built by error().
        auto recorded = make_command("test", c.payload);
        ArgumentReader reader(recorded.command);
        std::string got;
        switch (c.read) {
            case Read::Text:
                got = outcome(reader.text(c.key));
                break;
            case Read::OptionalText:
                got = outcome(reader.optional_text(c.key));
                break;
            case Read::OptionalU32:
                got = outcome(reader.optional_u32(c.key));
                break;
        }
        // On a mismatch the payload is dumped so the failing case can be found; a bytes payload is
        // shown as "bytes".
        const auto* as_json = std::get_if<nlohmann::json>(&c.payload);
        EXPECT_EQ(got, c.expected) << (as_json ? as_json->dump() : "bytes");
    }
}

// Channel reads get a real page connection and window "main". Only a decimal with no leading zero
// and within 32 bits is accepted, with exact prefix case and nothing trailing. Non-strings are
// quoted as their JSON text, and a missing key gives the ordinary missing-key error.
TEST(ArgumentReader, ChannelReferencesAreCheckedAndQuotedWhenWrong) {
    testing::FakePage page;
    struct Case {
        std::string payload;
        std::string expected_error;
    };
    const Case cases[] = {
        {R"({"onAudio":"__CHANNEL__:0"})", ""},
        {R"({"onAudio":"__CHANNEL__:4294967295"})", ""},
        {R"({"onAudio":"__CHANNEL__:4294967296"})",
         R"(not a channel reference: "__CHANNEL__:4294967296")"},
        {R"({"onAudio":"__CHANNEL__:07"})", R"(not a channel reference: "__CHANNEL__:07")"},
        {R"({"onAudio":"__CHANNEL__:-1"})", R"(not a channel reference: "__CHANNEL__:-1")"},
        {R"({"onAudio":"__CHANNEL__:"})", R"(not a channel reference: "__CHANNEL__:")"},
        {R"({"onAudio":"__channel__:1"})", R"(not a channel reference: "__channel__:1")"},
        {R"({"onAudio":"__CHANNEL__:1 "})", R"(not a channel reference: "__CHANNEL__:1 ")"},
        {R"({"onAudio":12})", "not a channel reference: 12"},
        {R"({"onAudio":{"id":1}})", R"(not a channel reference: {"id":1})"},
        {R"({"onAudio":null})", "not a channel reference: null"},
        {R"({})", "missing required key onAudio"},
    };
    for (const Case& c : cases) {
        auto recorded =
            make_command("capture_call_audio", json(c.payload), "main", page.connection());
        auto channel = ArgumentReader(recorded.command).channel("onAudio");
        // An empty expected error marks a case that must parse.
        if (c.expected_error.empty()) {
            EXPECT_TRUE(channel.has_value()) << c.payload;
        } else {
            ASSERT_FALSE(channel.has_value()) << c.payload;
            EXPECT_EQ(
                channel.error().message,
                "invalid args `onAudio` for command `capture_call_audio`: " + c.expected_error);
        }
    }
    // A long value is quoted in part.
    auto recorded = make_command("x", json(R"({"onAudio":")" + std::string(200, 'a') + R"("})"),
                                 "main", page.connection());
    auto channel = ArgumentReader(recorded.command).channel("onAudio");
    ASSERT_FALSE(channel.has_value());
    // For the 200-character value only the first 63 characters are quoted, followed by "...".
    EXPECT_THAT(channel.error().message, HasSubstr("\"" + std::string(63, 'a') + "..."));
}

}  // namespace
}  // namespace pellany::platform
