#include <benchmark/benchmark.h>

#include "url/pattern/url_pattern.h"
#include "url/url.h"

namespace {

constexpr std::string_view kPattern = "https://pellany.ai/*";
constexpr std::string_view kUrl = "https://pellany.ai/app/ask?draft=x";

// Parsing the URL text and matching it, as test(text) does.
void match_text(benchmark::State& state) {
    const auto pattern = pellany::url::UrlPattern::create(kPattern);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pattern->test(kUrl));
    }
}
BENCHMARK(match_text)->Unit(benchmark::kNanosecond);

// Matching a URL already parsed, as the access check does with a page's URL.
void match_parsed(benchmark::State& state) {
    const auto pattern = pellany::url::UrlPattern::create(kPattern);
    const auto url = pellany::url::parse(kUrl);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pattern->test(*url));
    }
}
BENCHMARK(match_parsed)->Unit(benchmark::kNanosecond);

// exec with every component's groups, for comparison with test.
void exec_text(benchmark::State& state) {
    const auto pattern = pellany::url::UrlPattern::create(kPattern);
    pellany::url::MatchInput input;
    input.text = std::string(kUrl);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pattern->exec(input));
    }
}
BENCHMARK(exec_text)->Unit(benchmark::kNanosecond);

void compile(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(pellany::url::UrlPattern::create(kPattern));
    }
}
BENCHMARK(compile)->Unit(benchmark::kMicrosecond);

}  // namespace
