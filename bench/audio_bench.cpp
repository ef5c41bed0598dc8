// The capture path's per-frame work: one hop of samples through the analysis (window, FFT,
// bands, AGC) and the reactive step, as the analysis worker runs it. Also counts heap
// allocations per frame, which must be zero on frames without a log line.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/engine.h"
#include "core/state.h"
#include "reactive/engine.h"
#include "alloc_counter.h"

namespace {

using namespace beatforge;

// A steady three-band signal: no beats, no log lines once settled.
std::vector<float> steady_block(std::size_t offset) {
  std::vector<float> out(1470);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const double t = static_cast<double>(offset + k) / 44100.0;
    out[k] = static_cast<float>(0.3 * std::sin(2 * M_PI * 129.2 * t) + 0.3 * std::sin(2 * M_PI * 990.5 * t) +
                                0.2 * std::sin(2 * M_PI * 7988.8 * t));
  }
  return out;
}

void BM_AnalysisAndReactiveStep(benchmark::State& st) {
  AudioBackends none;
  AudioEngine engine({}, none);
  auto state = std::make_shared<ShowState>();
  ReactiveEngine reactive(state);
  const DirectorParams params;
  engine.set_on_frame([&](const Triple& bands) { reactive.process_frame(bands, params); });
  std::vector<std::vector<float>> blocks;
  for (int i = 0; i < 30; ++i) blocks.push_back(steady_block(static_cast<std::size_t>(i) * 1470));
  // Settle the AGC history and the reactive state first.
  for (int i = 0; i < 400; ++i) engine.process_block(blocks[i % 30].data(), 1470, 1470);
  long frames = 0;
  const long long allocations_before = allocation_count();
  for (auto _ : st) {
    engine.process_block(blocks[frames % 30].data(), 1470, 1470);
    ++frames;
  }
  st.counters["allocs_per_frame"] =
      static_cast<double>(allocation_count() - allocations_before) / static_cast<double>(std::max(1LL, static_cast<long long>(frames)));
}
BENCHMARK(BM_AnalysisAndReactiveStep);
}  // namespace
