// The web-platform-tests data of the URL Pattern Standard, one test per entry, read as
// the suite's own harness reads it (urlpattern.any.js): defaults for components an
// entry leaves out, "exactly_empty_components", and null groups as undefined.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "url/pattern/url_pattern.h"
#include "url/url.h"

namespace pellany::url {
namespace {

using nlohmann::json;

// String-literal concatenation with a directory macro supplied by the build. When the file is
// missing, the suite is empty and IsPresent skips.
const std::string kDataPath = PELLANY_TESTDATA_DIR "/wpt/urlpatterntestdata.json";

// The data holds lone surrogates, which a browser turns into U+FFFD when it converts
// them to the USVStrings of the API; JSON parsers here refuse them, so they are
// replaced before parsing.
std::string replace_lone_surrogates(const std::string& text) {
    static const std::regex kEscape(
        R"(\\u([dD][89abAB][0-9a-fA-F]{2})(\\u[dD][c-fC-F][0-9a-fA-F]{2})?|\\u[dD][c-fC-F][0-9a-fA-F]{2})");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), kEscape);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        const bool paired = m[1].matched && m[2].matched;
        // A backslash before the escape makes it literal text, not an escape.
        std::size_t backslashes = 0;
        for (auto p = static_cast<std::size_t>(m.position()); p > 0 && text[p - 1] == '\\'; --p) {
            ++backslashes;
        }
        // Copies the text between the previous match and this one unchanged.
        out += text.substr(last, static_cast<std::size_t>(m.position()) - last);
        out += (paired || backslashes % 2 == 1) ? m.str() : "\\ufffd";
        // Moves past this match so the next copy starts after it.
        last = static_cast<std::size_t>(m.position() + m.length());
    }
    out += text.substr(last);
    return out;
}

// index names the test and its trace; data is the entry's JSON object as read.
struct Entry {
    std::size_t index = 0;
    json data;
};

// GoogleTest prints parameters through this, so messages show "entry N" instead of the whole JSON.
void PrintTo(const Entry& entry, std::ostream* os) {
    *os << "entry " << entry.index;
}

// Reads the whole file and replaces lone surrogates before parsing the top-level array.
// json::parse throws on malformed text, while a missing file yields no entries.
std::vector<Entry> load_entries() {
    std::ifstream file(kDataPath);
    if (!file) {
        return {};
    }
    std::stringstream buffer;
    buffer << file.rdbuf();
    const json all = json::parse(replace_lone_surrogates(buffer.str()));
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < all.size(); ++i) {
        entries.push_back(Entry{i, all[i]});
    }
    return entries;
}

// The function-local static reads the file once, for both the instantiation and IsPresent.
const std::vector<Entry>& entries() {
    static const std::vector<Entry> loaded = load_entries();
    return loaded;
}

// Only keys present in the JSON are set, so an absent key stays nullopt rather than "".
// get<std::string> throws if a value is not a string.
UrlPatternInit init_from(const json& dict) {
    UrlPatternInit init;
    const auto field = [&](const char* key, std::optional<std::string>& target) {
        if (dict.contains(key)) {
            target = dict[key].get<std::string>();
        }
    };
    field("protocol", init.protocol);
    field("username", init.username);
    field("password", init.password);
    field("hostname", init.hostname);
    field("port", init.port);
    field("pathname", init.pathname);
    field("search", init.search);
    field("hash", init.hash);
    field("baseURL", init.base_url);
    return init;
}

// ignoreCase defaults to false when the key is absent.
UrlPatternOptions options_from(const json& dict) {
    return UrlPatternOptions{.ignore_case = dict.value("ignoreCase", false)};
}

// Argument lists that only JavaScript's argument conversion rejects; the C++ API has no
// way to write them.
bool is_binding_error(const json& args) {
    if (args.size() >= 2 && args[0].is_object() && args[1].is_string()) {
        return true;  // an init record with a base URL argument
    }
    // Example: a string, then an options object, then a base URL string.
    return args.size() == 3 && !args[1].is_string();  // options before the base URL
}

// Maps a JSON argument list onto create. An empty list gives a default init. An object first gives
// an init, with options taken from the second argument. A string first is the pattern, and later
// strings become the base URL (the last one wins) while objects become options.
std::expected<UrlPattern, PatternError> construct(const json& args) {
    if (args.empty()) {
        return UrlPattern::create(UrlPatternInit{});
    }
    if (args[0].is_object()) {
        const UrlPatternOptions options =
            args.size() > 1 ? options_from(args[1]) : UrlPatternOptions{};
        return UrlPattern::create(init_from(args[0]), options);
    }
    const std::string input = args[0].get<std::string>();
    std::optional<std::string> base;
    UrlPatternOptions options;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].is_string()) {
            base = args[i].get<std::string>();
        } else {
            options = options_from(args[i]);
        }
    }
    return UrlPattern::create(input, base ? std::optional<std::string_view>(*base) : std::nullopt,
                              options);
}

// Pairs a component name with member pointers to its pattern-string getter and its MatchResult
// field, so the loops below treat all eight components alike.
struct ComponentAccess {
    const char* name;
    const std::string& (UrlPattern::*pattern_string)() const;
    ComponentResult MatchResult::*result;
};

constexpr std::array<ComponentAccess, 8> kComponents = {{
    {"protocol", &UrlPattern::protocol, &MatchResult::protocol},
    {"username", &UrlPattern::username, &MatchResult::username},
    {"password", &UrlPattern::password, &MatchResult::password},
    {"hostname", &UrlPattern::hostname, &MatchResult::hostname},
    {"port", &UrlPattern::port, &MatchResult::port},
    {"pathname", &UrlPattern::pathname, &MatchResult::pathname},
    {"search", &UrlPattern::search, &MatchResult::search},
    {"hash", &UrlPattern::hash, &MatchResult::hash},
}};

// Reports whether the entry lists the component as one expected to be "" instead of its usual
// default.
bool exactly_empty(const json& entry, const std::string& component) {
    if (!entry.contains("exactly_empty_components")) {
        return false;
    }
    for (const auto& c : entry["exactly_empty_components"]) {
        if (c == component) {
            return true;
        }
    }
    return false;
}

// The base URL's value of a component, as the URL API's getters give it without their
// separators.
std::string base_value(const Url& base, std::string_view component) {
    // Gives the scheme without ':', the query and fragment without '?' and '#', and "" when those
    // are absent. "hash", and any other name not tested above, falls through to the fragment.
    if (component == "protocol")
        return base.scheme();
    if (component == "hostname")
        return base.api_hostname();
    if (component == "port")
        return base.api_port();
    if (component == "pathname")
        return base.path();
    if (component == "search")
        return base.query().value_or("");
    return base.fragment().value_or("");
}

// What the harness expects of a component that "expected_obj" leaves out.
std::string default_expected(const json& entry, const std::string& component) {
    const json& args = entry["pattern"];
    if (exactly_empty(entry, component)) {
        return "";
    }
    const bool dict = !args.empty() && args[0].is_object();
    // An empty string in the init falls through, as if the key were absent.
    if (dict && args[0].contains(component) && !args[0][component].get<std::string>().empty()) {
        return args[0][component].get<std::string>();
    }
    // A component written before this one in the init record stops inheritance.
    static const std::map<std::string, std::vector<std::string>> kEarlier = {
        {"protocol", {}},
        {"username", {}},
        {"password", {}},
        {"hostname", {"protocol"}},
        {"port", {"protocol", "hostname"}},
        {"pathname", {"protocol", "hostname", "port"}},
        {"search", {"protocol", "hostname", "port", "pathname"}},
        {"hash", {"protocol", "hostname", "port", "pathname", "search"}},
    };
    if (dict) {
        for (const auto& earlier : kEarlier.at(component)) {
            if (args[0].contains(earlier)) {
                return "*";
            }
        }
    }
    std::optional<std::string> base_text;
    if (dict && args[0].contains("baseURL")) {
        base_text = args[0]["baseURL"].get<std::string>();
    } else if (args.size() > 1 && args[1].is_string()) {
        base_text = args[1].get<std::string>();
    }
    // Username and password are never inherited from the base URL.
    if (base_text && component != "username" && component != "password") {
        auto base = parse(*base_text);
        // An unparsable base URL falls through to "*".
        if (base) {
            return base_value(*base, component);
        }
    }
    return "*";
}

// Renders a result for failure messages, with null groups shown as undefined as the harness does.
std::string describe(const ComponentResult& result) {
    std::string text = "{input: \"" + result.input + "\", groups: {";
    for (const auto& [name, value] : result.groups) {
        text += name + ": " + (value ? "\"" + *value + "\"" : "undefined") + ", ";
    }
    return text + "}}";
}

// A component missing from expected_match is expected to match empty input with group "0" set to
// "", as a "*" pattern would. An exactly-empty component has no groups, and JSON null groups
// become nullopt.
ComponentResult expected_component(const json& entry, const std::string& component) {
    const json& match = entry["expected_match"];
    ComponentResult expected;
    if (!match.contains(component)) {
        if (!exactly_empty(entry, component)) {
            expected.groups.emplace("0", "");
        }
        return expected;
    }
    expected.input = match[component]["input"].get<std::string>();
    for (const auto& [name, value] : match[component]["groups"].items()) {
        expected.groups.emplace(
            name, value.is_null() ? std::nullopt : std::optional(value.get<std::string>()));
    }
    return expected;
}

class UrlPatternConformance : public testing::TestWithParam<Entry> {};

// Skips binding errors, builds the pattern, and compares each component's pattern string. If the
// entry has an expected match, it then runs exec and compares every component result.
TEST_P(UrlPatternConformance, Entry) {
    const json& entry = GetParam().data;
    SCOPED_TRACE("entry " + std::to_string(GetParam().index) + ": " + entry.dump());
    const json& args = entry["pattern"];
    if (is_binding_error(args)) {
        // Makes sure a skip only happens for entries that expect construction to fail.
        ASSERT_EQ(entry.value("expected_obj", json()), "error");
        GTEST_SKIP() << "JavaScript argument conversion error; no C++ call can express it";
    }
    auto pattern = construct(args);
    // Defaults to an empty object, so every component falls back to default_expected.
    const json expected_obj = entry.value("expected_obj", json::object());
    if (expected_obj == "error") {
        EXPECT_FALSE(pattern.has_value()) << "compiled although the entry expects an error";
        return;
    }
    ASSERT_TRUE(pattern.has_value()) << pattern.error().reason;
    for (const auto& access : kComponents) {
        const std::string component = access.name;
        const std::string expected = expected_obj.contains(component)
                                         ? expected_obj[component].get<std::string>()
                                         : default_expected(entry, component);
        EXPECT_EQ(((*pattern).*access.pattern_string)(), expected) << "component " << component;
    }
    if (!entry.contains("expected_match")) {
        return;
    }
    // The first input is an init record or a URL string; the optional second one is a base URL
    // string.
    const json inputs = entry.value("inputs", json::array());
    MatchInput input;
    if (!inputs.empty()) {
        if (inputs[0].is_object()) {
            input.init = init_from(inputs[0]);
        } else {
            input.text = inputs[0].get<std::string>();
        }
    }
    if (inputs.size() > 1) {
        input.base_url = inputs[1].get<std::string>();
    }
    // The outer expected reports bad input and the inner optional reports no match.
    const auto result = pattern->exec(input);
    const json& expected_match = entry["expected_match"];
    if (expected_match == "error") {
        EXPECT_FALSE(result.has_value()) << "matched although the entry expects an error";
        return;
    }
    ASSERT_TRUE(result.has_value()) << result.error().reason;
    // test() is checked only for a string without a base, the one form it is called with here.
    if (input.text && !input.base_url) {
        EXPECT_EQ(pattern->test(*input.text), !expected_match.is_null());
    }
    if (expected_match.is_null()) {
        EXPECT_FALSE(result->has_value()) << "matched although the entry expects no match";
        return;
    }
    ASSERT_TRUE(result->has_value()) << "no match although the entry expects one";
    for (const auto& access : kComponents) {
        const std::string component = access.name;
        const ComponentResult expected = expected_component(entry, component);
        const ComponentResult& actual = (**result).*access.result;
        EXPECT_TRUE(actual.input == expected.input && actual.groups == expected.groups)
            << "component " << component << ": got " << describe(actual) << ", expected "
            << describe(expected);
    }
}

// Names each test "Entry" followed by its index in the data file.
INSTANTIATE_TEST_SUITE_P(Wpt, UrlPatternConformance, testing::ValuesIn(entries()),
                         [](const testing::TestParamInfo<Entry>& info) {
                             return "Entry" + std::to_string(info.param.index);
                         });
// With no data file, entries() is empty, and this keeps GoogleTest from failing the uninstantiated
// suite.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(UrlPatternConformance);

// Turns a missing data file into a visible skip rather than silently running nothing.
TEST(UrlPatternConformanceData, IsPresent) {
    if (entries().empty()) {
        GTEST_SKIP() << "no test data at " << kDataPath;
    }
    SUCCEED();
}

}  // namespace
}  // namespace pellany::url
