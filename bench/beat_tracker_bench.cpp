// The beat tracker's cost on the audio worker: one captured block (1470 samples at 44.1 kHz) of
// a playing house loop, with the allocations it makes (must be 0).
#include <benchmark/benchmark.h>

#include <algorithm>

#include "alloc_counter.h"
#include "beat/beat_tracker.h"
#include "support/dance_loop.h"

namespace {

void BM_TrackerBlock(benchmark::State& st) {
  using namespace beatforge;
  const test::RenderedLoop loop = test::render_loop(*test::find_loop_style("house"));
  BeatTracker tracker(loop.sample_rate);
  constexpr std::size_t BLOCK = 1470;
  // Locked first: the steady state is what a show runs in.
  std::size_t at = 0;
  for (; at + BLOCK <= loop.samples.size() / 2; at += BLOCK) tracker.push(loop.samples.data() + at, BLOCK);
  const std::size_t start = at;
  long long blocks = 0;
  const long long allocations_before = allocation_count();
  for (auto _ : st) {
    if (at + BLOCK > loop.samples.size()) at = start;
    benchmark::DoNotOptimize(tracker.push(loop.samples.data() + at, BLOCK));
    at += BLOCK;
    ++blocks;
  }
  st.counters["allocs_per_block"] =
      static_cast<double>(allocation_count() - allocations_before) / static_cast<double>(std::max(1LL, blocks));
  st.counters["locked"] = tracker.status().state == TrackerState::locked ? 1 : 0;
}
BENCHMARK(BM_TrackerBlock)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
