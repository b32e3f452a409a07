#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "config/context.h"

namespace {

void build_context(benchmark::State& state) {
    for (auto _ : state) {
        auto context = pellany::config::build_compiled_context();
        benchmark::DoNotOptimize(context);
    }
}
BENCHMARK(build_context)->Unit(benchmark::kMicrosecond);

// The check every page command goes through: a page of the production web origin asks
// for "notify" in "quick", admitted by the remote grant after the local one is passed by.
void check_access(benchmark::State& state) {
    const auto context = pellany::config::build_compiled_context();
    const auto page = pellany::url::parse(std::string(pellany::config::kProductionOrigin) +
                                          "/app/ask?draft=hello#top");
    if (!context || !page) {
        state.SkipWithError("the context or the page URL does not build");
        return;
    }
    const pellany::config::AccessRequest request{"notify", "quick", "quick",
                                                 pellany::config::RemotePage{*page}};
    for (auto _ : state) {
        auto result = pellany::config::check_access(context->access, request);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(check_access)->Unit(benchmark::kNanosecond);

}  // namespace
