// Snapshot build + serialise and the event log under load: the push thread builds the
// snapshot ten times a second while the audio thread logs beats.
#include <benchmark/benchmark.h>

#include "core/state.h"

namespace {

void fill(beatforge::ShowState& state) {
  for (int i = 0; i < 500; ++i) state.log_event("Beat " + std::to_string(i));
  for (int i = 0; i < 5; ++i) state.push_notification("key" + std::to_string(i), "info", "Title", "Detail");
  beatforge::Json dmx = beatforge::Json::object();
  for (int f = 0; f < 200; ++f) {
    dmx["fixture_" + std::to_string(f)] = {{"name", "Fixture " + std::to_string(f)}, {"role", "wash"},
                                           {"dimmer", 255}, {"red", 10}, {"green", 20}, {"blue", 30}};
  }
  state.dmx_snapshot.store(dmx);
}

void BM_SnapshotBuildAndSerialise(benchmark::State& st) {
  beatforge::ShowState state;
  fill(state);
  for (auto _ : st) {
    auto text = beatforge::dump_json(state.get_state_snapshot());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SnapshotBuildAndSerialise);

void BM_LogEvent(benchmark::State& st) {
  beatforge::ShowState state;
  for (auto _ : st) state.log_event("BASS beat");
}
BENCHMARK(BM_LogEvent);

}  // namespace
