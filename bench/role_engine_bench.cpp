// The role engine per tick (update_movement + process_frame into the universes) for a
// venue rig and a festival rig, and the snapshot build. Heap allocations are counted
// by replacing the global operator new: the counter `allocs_per_tick` must be 0.
#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "core/state.h"
#include "fixtures/loader.h"
#include "fixtures/roles.h"

namespace {

using namespace beatforge;

// Four fixture kinds, 6 to 16 channels, cycling through the rig.
const Json KINDS = Json::parse(R"([
  {"role": "mid_wash", "channel_map": {"1": "dimmer", "2": "rgb_r", "3": "rgb_g", "4": "rgb_b", "5": "rgb_w",
                                        "6": "strobe"}},
  {"role": "bass_mover", "channel_map": {"1": "pan", "2": "pan_fine", "3": "tilt", "4": "tilt_fine", "5": "speed",
      "6": "dimmer", "7": "strobe", "8": {"type": "color_wheel", "positions": {"0": "o", "16": "r", "32": "b"}},
      "9": {"type": "gobo_wheel", "positions": 8, "step": 16}, "10": {"type": "prism", "open": 20,
      "rotate_start": 200, "threshold": 0.3}, "11": "zoom", "12": "iris", "13": "frost", "14": "color_temperature",
      "15": "function", "16": {"type": "dimmer", "invert": true}}},
  {"role": "high_accent", "channel_map": {"1": "dimmer", "2": "rgb_r", "3": "rgb_g", "4": "rgb_b", "5": "flash",
      "6": "effect", "7": "effect_speed", "8": "beam"}},
  {"role": "ambient", "channel_map": {"1": "dimmer", "2": "rgb_r", "3": "rgb_g", "4": "rgb_b"}}
])");

Json make_rig(int fixtures, int universes) {
  Json entries = Json::array();
  const int per_universe = (fixtures + universes - 1) / universes;
  for (int i = 0; i < fixtures; ++i) {
    Json e = KINDS[static_cast<std::size_t>(i % 4)];
    e["name"] = "Fixture " + std::to_string(i);
    e["universe"] = i / per_universe;
    e["address"] = 1 + (i % per_universe) * 16;
    entries.push_back(e);
  }
  return entries;
}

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

  load(fs, tick);
  engine.update_movement(fs, 1.0);
  engine.process_frame(fs, params);  // warm-up

  const long long before = allocation_count();
  for (auto _ : st) {
    load(fs, ++tick);
    engine.update_movement(fs, 1.0);
    engine.process_frame(fs, params);
  }
  const long long allocs = allocation_count() - before;
  st.counters["allocs_per_tick"] = static_cast<double>(allocs) / static_cast<double>(st.iterations());
  st.counters["channels"] = static_cast<double>(channels);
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
BENCHMARK(BM_DmxSnapshot)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
