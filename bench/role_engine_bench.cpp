// The role engine per tick (update_movement + process_frame into the universes) for a
// venue rig and a festival rig, and the snapshot build. Heap allocations are counted
// by replacing the global operator new: the counter `allocs_per_tick` must be 0.
#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "bench_rig.h"
#include "core/state.h"
#include "fixtures/loader.h"
#include "fixtures/roles.h"

namespace {

using namespace beatforge;
using bench::make_rig;

// Replays a fixed five-frame cycle through the role engine and measures the time per tick, with
// heap allocations per tick beside it. load() copies one table row into a FrameState, which is
// then handed to update_movement and process_frame in that order. The snapshot benchmark instead
// processes a single frame and reads the result back repeatedly.
struct Situation {
  Triple smoothed, beat, hue;
  double lull, convergence;
  bool superbeat;
};

// A cycle of frames that visits every rule family: normal, convergence, hard bass,
// superbeat, lull.
const Situation SITUATIONS[] = {
    {{0.3, 0.4, 0.2}, {0.1, 0.0, 0.0}, {0.1, 0.3, 0.7}, 0.0, 0.0, false},
    {{0.9, 0.6, 0.5}, {0.8, 0.3, 0.7}, {0.2, 0.4, 0.9}, 0.0, 0.4, false},
    {{0.8, 0.5, 0.6}, {0.5, 0.2, 0.1}, {0.25, 0.45, 0.95}, 0.1, 0.6, false},
    {{0.9, 0.9, 0.9}, {0.9, 0.9, 0.9}, {0.3, 0.5, 0.0}, 0.0, 0.0, true},
    {{0.05, 0.05, 0.05}, {0.0, 0.0, 0.0}, {0.5, 0.5, 0.5}, 1.0, 0.0, false},
};

// The row repeats every 5 ticks and the PAR hue ramps from 0 to 0.99 every 100: tick 103 takes row
// 3, the superbeat, with hue 0.03. The tick must not be negative, since it indexes the table.
void load(FrameState& fs, std::int64_t tick) {
  const Situation& s = SITUATIONS[tick % 5];
  fs.tick = tick;
  fs.smoothed.store(s.smoothed);
  fs.beat_energy.store(s.beat);
  fs.beat_hue.store(s.hue);
  fs.par_hue = 0.01 * static_cast<double>(tick % 100);
  fs.lull_factor = s.lull;
  fs.convergence_factor = s.convergence;
  fs.superbeat_active = s.superbeat;
}

void BM_RoleEngineTick(benchmark::State& st) {
  const int fixtures = static_cast<int>(st.range(0));
  const int universe_count = static_cast<int>(st.range(1));
  auto universes = std::make_shared<UniverseManager>();
  const auto rig = build_fixture_instances(make_rig(fixtures, universe_count), [](const std::string&) {});
  for (const auto& fx : rig) universes->ensure_universe(fx.universe);
  RoleEngine engine(rig, universes);
  FrameState fs;
  const DirectorParams params;
  std::int64_t tick = 0;
  long long channels = 0;
  for (const auto& fx : rig) channels += static_cast<long long>(fx.profile.channel_map.size());

  // Tick 0 runs before the allocation counter is read, so buffers that grow on the first frame are
  // not charged to the loop, which starts at tick 1.
  load(fs, tick);
  engine.update_movement(fs, 1.0);
  engine.process_frame(fs, params);  // warm-up

  const long long before = allocation_count();
  for (auto _ : st) {
    load(fs, ++tick);
    engine.update_movement(fs, 1.0);
    engine.process_frame(fs, params);
  }
  // Read before the counters below are filled: adding entries to that map allocates too and would
  // be counted as engine work.
  const long long allocs = allocation_count() - before;
  st.counters["allocs_per_tick"] = static_cast<double>(allocs) / static_cast<double>(st.iterations());
  st.counters["channels"] = static_cast<double>(channels);
  // The rate flag divides by the elapsed time and the invert flag turns the result over, giving
  // seconds per channel: 1000 channels over 100 iterations in 1 ms make 1e8 per second, inverted
  // 1e-8 s, or 10 ns.
  st.counters["ns_per_channel"] = benchmark::Counter(static_cast<double>(channels) * st.iterations(),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RoleEngineTick)->Args({100, 4})->Args({2000, 64})->Unit(benchmark::kMicrosecond);

// The same tick with the director map as the engine loop passes it (a Json object).
void BM_RoleEngineTickWithParamsMap(benchmark::State& st) {
  auto universes = std::make_shared<UniverseManager>();
  const auto rig = build_fixture_instances(make_rig(100, 4), [](const std::string&) {});
  RoleEngine engine(rig, universes);
  FrameState fs;
  // Built once outside the loop and left empty, so filling a map is not part of the tick's cost.
  const Json params = Json::object();
  std::int64_t tick = 0;
  const long long before = allocation_count();
  for (auto _ : st) {
    load(fs, ++tick);
    engine.update_movement(fs, 1.0);
    engine.process_frame(fs, params);
  }
  st.counters["allocs_per_tick"] =
      static_cast<double>(allocation_count() - before) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_RoleEngineTickWithParamsMap)->Unit(benchmark::kMicrosecond);

void BM_DmxSnapshot(benchmark::State& st) {
  auto universes = std::make_shared<UniverseManager>();
  const auto rig = build_fixture_instances(make_rig(200, 4), [](const std::string&) {});
  RoleEngine engine(rig, universes);
  FrameState fs;
  // Tick 1 selects a row with high levels, and one processed frame is enough because the loop only
  // reads. Each iteration therefore builds its snapshot from the same frame.
  load(fs, 1);
  engine.process_frame(fs, DirectorParams{});
  const bool serialise = st.range(0) != 0;
  for (auto _ : st) {
    Json snap = engine.get_dmx_snapshot();
    if (serialise) {
      auto text = dump_json(snap);
      benchmark::DoNotOptimize(text);
    }
    benchmark::DoNotOptimize(snap);
  }
}
// Argument 0 times the snapshot build alone and 1 adds dump_json, so the difference between the
// two results is the cost of serialising.
BENCHMARK(BM_DmxSnapshot)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
