// How long the URL operations on the link and navigation paths take, per operation.
#include <benchmark/benchmark.h>

#include "url/url.h"

namespace {

namespace url = pellany::url;

void parse_app_url(benchmark::State& state) {
    for (auto _ : state) {
        auto parsed = url::parse("https://pellany.ai/app/ask?draft=Hello+world&x=1");
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(parse_app_url);

void join_onto_origin(benchmark::State& state) {
    const url::Url origin = *url::parse("https://pellany.ai");
    for (auto _ : state) {
        auto joined = url::join(origin, "/app/ask");
        benchmark::DoNotOptimize(joined);
    }
}
BENCHMARK(join_onto_origin);

}  // namespace
