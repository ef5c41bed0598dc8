// One push period of the dashboard: snapshot (200 fixtures, full log) + logo frame, serialised
// once into the "state_update" packet and handed to 50 connected Socket.IO sessions.
#include <benchmark/benchmark.h>

#include "core/state.h"
#include "shell/logo.h"
#include "web/engineio.h"

namespace {

// Puts 500 lines in the log and stores 200 fixture entries as one JSON object, keyed fixture_0 to
// fixture_199.
void fill(beatforge::ShowState& state) {
  for (int i = 0; i < 500; ++i) state.log_event("Beat " + std::to_string(i));
  beatforge::Json dmx = beatforge::Json::object();
  for (int f = 0; f < 200; ++f) {
    dmx["fixture_" + std::to_string(f)] = {{"name", "Fixture " + std::to_string(f)}, {"role", "wash"},
                                           {"dimmer", 255}, {"red", 10}, {"green", 20}, {"blue", 30}};
  }
  state.dmx_snapshot.store(dmx);
}

// The result is immutable and shared, so a packet built once can go to many sessions without being
// serialised again.
std::shared_ptr<const std::string> build_packet(const beatforge::ShowState& state, long long tick) {
  beatforge::Json snapshot = state.get_state_snapshot();
  snapshot["logo"] = beatforge::render_web_logo_frame(tick);
  return std::make_shared<const std::string>(beatforge::web::state_update_packet(beatforge::dump_json(snapshot)));
}

// The show state is filled once, outside the timed loop, so an iteration costs the snapshot, one
// logo frame and the serialisation. The tick advances so that a new logo frame is asked for each
// time.
void BM_PushPacketBuild200Fixtures(benchmark::State& st) {
  beatforge::ShowState state;
  fill(state);
  long long tick = 0;
  for (auto _ : st) benchmark::DoNotOptimize(build_packet(state, tick++));
}
BENCHMARK(BM_PushPacketBuild200Fixtures)->Unit(benchmark::kMicrosecond);

void BM_LogoFrame(benchmark::State& st) {
  long long tick = 0;
  for (auto _ : st) benchmark::DoNotOptimize(beatforge::render_web_logo_frame(tick++));
}
BENCHMARK(BM_LogoFrame)->Unit(benchmark::kMicrosecond);

void BM_BroadcastTo50Sessions(benchmark::State& st) {
  using beatforge::web::EngineIo;
  EngineIo engine({}, [] { return 0.0; }, beatforge::web::random_session_id);
  std::vector<uint64_t> conns;
  for (int i = 0; i < 50; ++i) {
    beatforge::web::EioAnswer refusal;
    const auto conn = engine.attach_websocket(std::nullopt, [] {}, refusal);
    // Socket.IO's connect: 4 is the Engine.IO message type, 0 the Socket.IO CONNECT packet.
    engine.ws_message(*conn, "40");
    // Takes out what the handshake queued, so the timed loop starts from drained sessions.
    engine.take_ws(*conn);
    conns.push_back(*conn);
  }
  // A ready-made packet keeps the snapshot and its serialisation out of this measurement.
  auto packet = std::make_shared<const std::string>(std::string(60000, 'x'));
  for (auto _ : st) {
    engine.broadcast_state(packet);
    // Draining in the same iteration keeps broadcasts from piling up between iterations.
    for (uint64_t conn : conns) benchmark::DoNotOptimize(engine.take_ws(conn));
  }
}
BENCHMARK(BM_BroadcastTo50Sessions)->Unit(benchmark::kMicrosecond);

}  // namespace
