// The application list: which applications qualify, their order, duplicates, the cut
// at 100 and the JSON text; and the bundle identifier and system-version checks.
#include <gtest/gtest.h>

#include "call_audio/call_audio.h"
#include "support/fake_program_runner.h"
#include "support/fake_screen_capture.h"

namespace pellany::call_audio {
namespace {

using testing::EventLog;
using testing::FakeApplication;
using testing::FakeProgramRunner;
using testing::FakeScreenCapture;

// The process id passed as the caller's own; the entry that carries it is dropped from the list.
constexpr std::int32_t kOwnProcess = 4242;

// Loads the fake's application list and reads it back through shareable_content. Both the returned
// value and the content inside it are dereferenced, so the fake must return content.
Applications applications_of(FakeScreenCapture& binding, std::vector<FakeApplication> apps) {
    binding.applications = std::move(apps);
    return (*binding.shareable_content(false, false))->applications();
}

// 255 bytes pass and 256 fail, so the limit counts bytes, and ä fails because only ASCII letters
// count. The NUL case is built with an explicit length so the byte after com really is in the
// string.
TEST(BundleId, AcceptsOneTo255BytesOfLettersDigitsAndThreeMarks) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"com.example.App_1-x", true},
        {"a", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {"", false},
        {"com.example app", false},
        {"com/example", false},
        {"com.exämple", false},
        {"com.example\n", false},
        {std::string("com\0x", 5), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_bundle_id(c.text), c.valid) << c.text;
    }
}

// The major number must be at least 13 and fit 32 bits: 4294967295 passes, 4294967296 fails.
// Leading white space, U+00A0 included, and one plus sign are allowed. The exit status is not
// checked, so 14.0 with status 1 passes. Arabic-Indic digits and bytes that are not UTF-8 fail,
// and "\xff" is split from "14.0" so the hex escape does not swallow the digits. A command that
// cannot run reads as unsupported.
TEST(Gate, ReadsTheMajorVersionThatSwVersPrints) {
    const struct {
        std::optional<platform::ProgramOutput> output;
        bool supported;
    } cases[] = {
        {platform::ProgramOutput{"12.7.4\n", 0}, false},
        {platform::ProgramOutput{"13.0\n", 0}, true},
        {platform::ProgramOutput{"15.1.1\n", 0}, true},
        {platform::ProgramOutput{"26.0\n", 0}, true},
        {platform::ProgramOutput{"13", 0}, true},
        {platform::ProgramOutput{" \t\u00a014.2\n", 0}, true},
        {platform::ProgramOutput{"+14.1\n", 0}, true},
        {platform::ProgramOutput{"14.0\n", 1}, true},
        {platform::ProgramOutput{"", 0}, false},
        {platform::ProgramOutput{"abc\n", 0}, false},
        {platform::ProgramOutput{"-14.1\n", 0}, false},
        {platform::ProgramOutput{".14\n", 0}, false},
        {platform::ProgramOutput{"++14.1\n", 0}, false},
        {platform::ProgramOutput{"+.1\n", 0}, false},
        {platform::ProgramOutput{"1 4.1\n", 0}, false},
        {platform::ProgramOutput{"4294967295.0\n", 0}, true},
        {platform::ProgramOutput{"4294967296.0\n", 0}, false},
        {platform::ProgramOutput{"\xff"
                                 "14.0\n",
                                 0},
         false},
        {platform::ProgramOutput{"14.\xff\n", 0}, false},
        {platform::ProgramOutput{"\xd9\xa1\xd9\xa4.0\n", 0}, false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        FakeProgramRunner runner;
        runner.output = c.output;
        EXPECT_EQ(is_call_audio_supported(runner, "/usr/bin/sw_vers"), c.supported)
            << (c.output ? c.output->standard_output : "(cannot run)");
        // Each case runs the given path once, with -productVersion and nothing else.
        EXPECT_EQ(runner.runs(), std::vector<std::string>{"/usr/bin/sw_vers -productVersion"});
    }
}

TEST(AppList, KeepsOnlyOtherProcessesWithValidIdsAndVisibleNames) {
    FakeScreenCapture binding;
    const auto apps = applications_of(binding, {
                                                   {kOwnProcess, "ai.pellany.desktop", "Pellany"},
                                                   {1, "com.example.zoom", "Zoom"},
                                                   {2, std::nullopt, "No id"},
                                                   {3, "", "Empty id"},
                                                   {4, "com.example bad", "Bad id"},
                                                   {5, "com.example.blank", " \u3000\t"},
                                                   {6, "com.example.empty", ""},
                                                   {7, "com.example.unnamed", std::nullopt},
                                                   {8, "com.example.padded", "  Padded "},
                                                   {9, "com.example.broken", "Br\xffoken"},
                                                   {10, "com.example.\xff", "Broken id"},
                                               });
    // Dropped are the own process, a missing, empty or invalid id, and a name that is missing,
    // empty or only white space, U+3000 included. A kept name is not trimmed. An ill-formed byte
    // in a name becomes U+FFFD, while one in the id drops the entry.
    EXPECT_EQ(collect_capturable_apps(apps, kOwnProcess),
              (std::vector<AppEntry>{{"com.example.zoom", "Zoom"},
                                     {"com.example.padded", "  Padded "},
                                     {"com.example.broken", "Br\uFFFDoken"}}));
}

TEST(AppList, NextCapturableAppStepsPastWhatItSkips) {
    FakeScreenCapture binding;
    const auto apps = applications_of(binding, {{1, "", "skipped"}, {2, "a.b", "A"}, {3, "", "x"}});
    std::size_t position = 0;
    // position ends just past the entry returned, 2 here. After a call that finds nothing it
    // equals the list size, 3, so a caller can resume where it stopped.
    EXPECT_EQ(next_capturable_app(apps, position, kOwnProcess), (AppEntry{"a.b", "A"}));
    EXPECT_EQ(position, 2U);
    EXPECT_EQ(next_capturable_app(apps, position, kOwnProcess), std::nullopt);
    EXPECT_EQ(position, 3U);
}

TEST(AppList, SortsStablyByFullLowerCaseNameAsBytes) {
    std::vector<AppEntry> apps = {
        {"b", "beta"},  {"A1", "Alpha"}, {"a2", "alpha"},   {"z", "Zeta"}, {"s1", "ΟΔΟΣ"},
        {"s2", "οδος"}, {"s3", "οδοσ"},  {"i", "İstanbul"}, {"p", "alph"}, {"e", "Émile"},
    };
    // Alpha and alpha tie once lower-cased, so A1 keeps its place before a2; alph sorts first
    // because a prefix ranks below any longer string it starts.
    sort_apps_by_name(apps);
    std::vector<std::string> ids;
    for (const auto& entry : apps) {
        ids.push_back(entry.id);
    }
    // "ΟΔΟΣ" lower-cases to "οδος" with final sigma, so it ties with "οδος" and keeps its
    // place before it; "οδοσ" keeps the medial sigma, which sorts after. "İ" becomes
    // "i̇", and "é" (0xC3) sorts after every ASCII letter.
    EXPECT_EQ(ids,
              (std::vector<std::string>{"p", "A1", "a2", "b", "i", "z", "e", "s1", "s2", "s3"}));
}

TEST(AppList, DropsOnlyAdjacentDuplicateIds) {
    std::vector<AppEntry> apps = {
        {"x", "Same"}, {"x", "same"}, {"y", "same"}, {"x", "SAME"}, {"z", "Other"}, {"z", "Other"},
    };
    // Only consecutive equal ids collapse, and the first is kept. Names play no part, and the
    // later x survives because y stands between the two.
    dedup_apps_by_id(apps);
    EXPECT_EQ(apps,
              (std::vector<AppEntry>{{"x", "Same"}, {"y", "same"}, {"x", "SAME"}, {"z", "Other"}}));
}

TEST(AppList, JsonHasIdThenNameWithoutWhiteSpace) {
    EXPECT_EQ(apps_to_json({}), "[]");
    EXPECT_EQ(apps_to_json({{"a.b", "Tab\there \"quoted\" é"}, {"c", "\x01"}}),
              R"([{"id":"a.b","name":"Tab\there \"quoted\" é"},{"id":"c","name":"\u0001"}])");
}

}  // namespace
}  // namespace pellany::call_audio
