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

// A page of the production web origin asks for "notify" in "quick", admitted by the
// remote grant after the local one is passed by; `check` decides it.
template <class Check>
void check_notify_in_quick(benchmark::State& state, Check check) {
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
        auto result = check(context->access, request);
        benchmark::DoNotOptimize(result);
    }
}

// What the rules decide, each time anew.
void check_access(benchmark::State& state) {
    check_notify_in_quick(state, [](const auto& access, const auto& request) {
        return pellany::config::check_access(access.rules(), request);
    });
}
BENCHMARK(check_access)->Unit(benchmark::kNanosecond);

// What every page command after the first one of its page, window and name costs: the
// decision is kept.
void access_check_kept(benchmark::State& state) {
    check_notify_in_quick(
        state, [](const auto& access, const auto& request) { return access.check(request); });
}
BENCHMARK(access_check_kept)->Unit(benchmark::kNanosecond);

}  // namespace
