// Macro expansion of large query texts: the expansion is one left-to-right pass, so its time
// grows with the text, not with the text times the number of macros.
//
//   build/bench/macros_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "pkg/macros/macros.h"
#include "platform/sqlds/macros.h"

namespace {

namespace sqlds = quelt::platform::sqlds;

sqlds::Query QueryOf(std::string text) {
  sqlds::Query query;
  query.RawSQL = std::move(text);
  query.TimeRange.From = std::chrono::system_clock::time_point(std::chrono::hours(470000));
  query.TimeRange.To = query.TimeRange.From + std::chrono::hours(6);
  return query;
}

// About 40 bytes a macro, mixed like a real query: filters, bounds and groups between SQL text.
std::string MixedText(int macros) {
  static const char* const kPieces[] = {"SELECT a FROM t WHERE $__timeFilter(ts) ",
                                        "AND $__timeFrom(ts) ", "AND $__timeTo(event_time) ",
                                        "GROUP BY $__timeGroup(ts, hour) "};
  std::string text;
  for (int i = 0; i < macros; ++i) text += kPieces[i % 4];
  return text;
}

void BM_ExpandMixedMacros(benchmark::State& state) {
  const sqlds::Query query = QueryOf(MixedText(static_cast<int>(state.range(0))));
  const sqlds::Macros macros =
      sqlds::MergeMacros(sqlds::DefaultMacros(), quelt::pkg::macros::QueltMacros());
  for (auto _ : state) {
    auto expanded = sqlds::Interpolate(query, macros);
    if (expanded.error) state.SkipWithError(expanded.error->message().c_str());
    benchmark::DoNotOptimize(expanded.text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(query.RawSQL.size()));
  state.counters["macros"] = static_cast<double>(state.range(0));
  state.counters["bytes"] = static_cast<double>(query.RawSQL.size());
}
BENCHMARK(BM_ExpandMixedMacros)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
