// Conformance with the web-platform-tests data of the URL Standard. Each test walks one
// data file and lists every entry that fails, by its input, in one report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "url/url.h"

namespace pellany::url {
namespace {

using nlohmann::json;

const std::filesystem::path kDataDir = std::filesystem::path(PELLANY_TESTDATA_DIR) / "wpt";

// The entries of one data file, or nothing when the file is absent. A file that is not
// a JSON array is a test failure and yields no entries.
std::optional<json> load(const std::string& name) {
    std::ifstream in(kDataDir / name);
    if (!in) {
        return std::nullopt;
    }
    json data = json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (!data.is_array()) {
        ADD_FAILURE() << name << " does not parse as a JSON array";
        return json::array();
    }
    return data;
}

// Inputs whose expected form needs newer IDNA data than the system's ICU 72 (UTS #46
// version 15.0) carries: version 15.1 maps these characters where 15.0 disallows them or
// maps them otherwise. They are skipped by input, and named when they are.
const std::set<std::string> kNeedsNewerIdna = {
    "look\u180Eout.net",  // U+180E is ignored in 15.1, disallowed before.
    "look\u206Bout.net",  // U+206B likewise.
    "\u04C0.com",         // U+04C0 maps to U+04CF in 15.1, disallowed before.
    "\U0002F868.com",     // U+2F868 maps to U+36FC in 15.1, disallowed before.
    "\u2183.com",         // U+2183 maps to U+2184 in 15.1, disallowed before.
    "\u1E9E.com",         // U+1E9E maps to U+00DF in 15.1, to "ss" before.
    "\u1E9E.foo.com",
};

// Compares one URL getter; appends a line naming the field when it differs.
void compare(std::ostringstream& problems, std::string_view field, const std::string& actual,
             const json& entry) {
    if (!entry.contains(field)) {
        return;
    }
    const std::string expected = entry[std::string(field)].get<std::string>();
    if (actual != expected) {
        problems << "  " << field << ": got \"" << actual << "\", expected \"" << expected
                 << "\"\n";
    }
}

std::string describe(const json& entry) {
    std::string out = "input " + entry["input"].dump();
    if (entry.contains("base") && !entry["base"].is_null()) {
        out += " base " + entry["base"].dump();
    }
    return out;
}

TEST(UrlConformance, UrlTestData) {
    const auto data = load("urltestdata.json");
    if (!data) {
        GTEST_SKIP() << "no test data at " << kDataDir / "urltestdata.json";
    }
    int checked = 0;
    for (const json& entry : *data) {
        if (!entry.is_object()) {
            continue;  // A comment.
        }
        const std::string input = entry["input"].get<std::string>();
        if (kNeedsNewerIdna.contains(input)) {
            std::cout << "[ skipped  ] needs IDNA data newer than ICU 72: " << describe(entry)
                      << "\n";
            continue;
        }
        ++checked;
        std::optional<std::expected<Url, ParseFailure>> base;
        if (entry.contains("base") && !entry["base"].is_null()) {
            base = parse(entry["base"].get<std::string>());
        }
        const bool expect_failure = entry.value("failure", false);
        if (base && !*base) {
            // A base that does not parse makes the whole entry a failure.
            EXPECT_TRUE(expect_failure) << "base does not parse: " << describe(entry);
            continue;
        }
        const auto url = parse(input, base ? &**base : nullptr);
        if (expect_failure) {
            EXPECT_FALSE(url.has_value())
                << "parsed, expected failure: " << describe(entry) << " gave " << url->href();
            continue;
        }
        if (!url) {
            ADD_FAILURE() << "failed (" << url.error().reason << "): " << describe(entry);
            continue;
        }
        std::ostringstream problems;
        compare(problems, "href", url->href(), entry);
        compare(problems, "protocol", url->api_protocol(), entry);
        compare(problems, "username", url->username(), entry);
        compare(problems, "password", url->password(), entry);
        compare(problems, "host", url->api_host(), entry);
        compare(problems, "hostname", url->api_hostname(), entry);
        compare(problems, "port", url->api_port(), entry);
        compare(problems, "pathname", url->path(), entry);
        compare(problems, "search", url->api_search(), entry);
        compare(problems, "hash", url->api_hash(), entry);
        compare(problems, "origin", url->origin(), entry);
        if (!problems.str().empty()) {
            ADD_FAILURE() << describe(entry) << "\n" << problems.str();
        }
    }
    EXPECT_GT(checked, 0);
    std::cout << "[   note   ] " << checked << " entries checked\n";
}

TEST(UrlConformance, ToAscii) {
    const auto data = load("toascii.json");
    if (!data) {
        GTEST_SKIP() << "no test data at " << kDataDir / "toascii.json";
    }
    for (const json& entry : *data) {
        if (!entry.is_object()) {
            continue;
        }
        const std::string input = entry["input"].get<std::string>();
        if (kNeedsNewerIdna.contains(input)) {
            std::cout << "[ skipped  ] needs IDNA data newer than ICU 72: " << describe(entry)
                      << "\n";
            continue;
        }
        const auto url = parse("https://" + input + "/x");
        if (entry["output"].is_null()) {
            EXPECT_FALSE(url.has_value())
                << "parsed, expected failure: " << describe(entry) << " gave " << url->href();
            continue;
        }
        if (!url) {
            ADD_FAILURE() << "failed (" << url.error().reason << "): " << describe(entry);
            continue;
        }
        const std::string expected = entry["output"].get<std::string>();
        EXPECT_EQ(url->api_host(), expected) << describe(entry);
        EXPECT_EQ(url->api_hostname(), expected) << describe(entry);
        EXPECT_EQ(url->path(), "/x") << describe(entry);
    }
}

// The data gives each input's encoding under several document encodings. Only UTF-8
// applies here: this parser always encodes queries as UTF-8.
TEST(UrlConformance, PercentEncoding) {
    const auto data = load("percent-encoding.json");
    if (!data) {
        GTEST_SKIP() << "no test data at " << kDataDir / "percent-encoding.json";
    }
    int other_encodings = 0;
    for (const json& entry : *data) {
        if (!entry.is_object()) {
            continue;
        }
        const std::string input = entry["input"].get<std::string>();
        const json& output = entry["output"];
        other_encodings += static_cast<int>(output.size()) - (output.contains("utf-8") ? 1 : 0);
        if (!output.contains("utf-8")) {
            continue;
        }
        const std::string expected = output["utf-8"].get<std::string>();
        const auto url = parse("https://doesnotmatter.invalid/?" + input + "#" + input);
        ASSERT_TRUE(url.has_value()) << describe(entry);
        EXPECT_EQ(url->api_search(), "?" + expected) << describe(entry);
        EXPECT_EQ(url->api_hash(), "#" + expected) << describe(entry);
    }
    std::cout << "[   note   ] " << other_encodings
              << " expectations for encodings other than UTF-8 not checked\n";
}

}  // namespace
}  // namespace pellany::url
