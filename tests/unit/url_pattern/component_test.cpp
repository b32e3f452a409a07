#include "url/pattern/component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url/pattern/ecma_regexp.h"
#include "url/pattern/parts.h"

namespace pellany::url {
namespace {

std::expected<std::string, PatternError> as_written(std::string_view text) {
    return std::string(text);
}

// What the component's regular expression, compiled and run as the standard describes,
// says about an input: nothing for no match, else the groups by name.
std::optional<std::map<std::string, std::optional<std::string>>> by_expression(
    std::string_view pattern_text, const pattern::ComponentOptions& options,
    std::string_view input) {
    const auto parts = pattern::parse_pattern_string(pattern_text, options, as_written);
    const auto generated = pattern::generate_regexp(*parts, options);
    const auto regexp = pattern::Regexp::compile(
        generated.regexp, options.ignore_case ? pattern::CaseSensitivity::Insensitive
                                              : pattern::CaseSensitivity::Sensitive);
    const auto captures = regexp->exec(input);
    if (!captures) {
        return std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> groups;
    for (std::size_t i = 0; i < generated.names.size(); ++i) {
        groups.emplace(generated.names[i], (*captures)[i]);
    }
    return groups;
}

// Components of plain text and of text followed by one wildcard are matched without
// their expression; whatever the way, the answer is the expression's, line terminators
// (which "*" does not take) and letter case included. Inputs are valid UTF-8, as every
// canonicalized component is.
TEST(CompiledComponent, MatchesAsItsExpressionWithOrWithoutIt) {
    pattern::ComponentOptions ignoring_case = pattern::pathname_options();
    ignoring_case.ignore_case = true;
    const std::vector<std::pair<std::string, pattern::ComponentOptions>> options = {
        {"default", pattern::default_options()},
        {"hostname", pattern::hostname_options()},
        {"pathname", pattern::pathname_options()},
        {"pathname, any case", ignoring_case},
    };
    const std::vector<std::string> patterns = {
        "*",    "/*",    "/app/*", "/app",  "",         "https", "/app/*?", "*/x",
        "/*/*", "/(.*)", "/:id",   "/:id*", "{/app}?*", "/app*", "/App/*",  "/app/:rest(.*)",
    };
    const std::vector<std::string> inputs = {
        "",       "/",     "/app",          "/app/",     "/app/x/y",  "/appx",       "/APP/x",
        "/App/x", "https", "HTTPS",         "/app/a\nb", "/app/a\rb", "/app/\u2028", "/app/x\u2029",
        "a\n",    "\n",    "/app/\xC3\xA9", "/x/x",
    };
    for (const auto& [options_name, component_options] : options) {
        for (const std::string& text : patterns) {
            const auto component = CompiledComponent::compile(text, as_written, component_options);
            ASSERT_TRUE(component.has_value()) << text << ": " << component.error().reason;
            for (const std::string& input : inputs) {
                const std::string what = options_name + " '" + text + "' on '" + input + "'";
                const auto expected = by_expression(text, component_options, input);
                const auto matched = (*component)->match(input);
                EXPECT_EQ((*component)->test(input), expected.has_value()) << what;
                ASSERT_EQ(matched.has_value(), expected.has_value()) << what;
                if (matched) {
                    EXPECT_EQ(matched->input, input) << what;
                    EXPECT_EQ(matched->groups, *expected) << what;
                }
            }
        }
    }
}

}  // namespace
}  // namespace pellany::url
