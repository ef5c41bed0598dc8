// What `track` costs the caller: the show's threads call it, so it must never wait on the
// network. Measured while the analytics client's worker is stuck on a service that takes the
// request and never answers, and, for comparison, before the user has answered (queue only).
#include <benchmark/benchmark.h>

#include "config/user_prefs.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "telemetry/usage_telemetry.h"

namespace beatforge {
namespace {

std::shared_ptr<Telemetry> telemetry_for(const std::filesystem::path& dir, const std::string& host) {
  TelemetryOptions options;
  options.platform = "linux";
  options.version = "bench";
  options.prefs_dir = dir;
  options.make_client = [host] {
    AnalyticsClientOptions client;
    client.host = host;
    client.token = "bench";
    return start_batching_client(client);
  };
  return std::make_shared<Telemetry>(options);
}

void BM_track_with_a_stuck_sender(benchmark::State& state) {
  static test::FakeHttpServer service;
  service.stall();
  test::TempDir dir;
  set_pref("telemetry_opt_in", true, dir.path());
  auto telemetry = telemetry_for(dir.path(), service.url());
  // A first full batch puts the worker into the request that never ends.
  for (int i = 0; i < 60; ++i) telemetry->track("warm.up", Json::object());
  const Json properties{{"name", "midi"}};
  for (auto _ : state) telemetry->track("feature.used", properties);
  telemetry->shutdown();
}
BENCHMARK(BM_track_with_a_stuck_sender)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_track_before_the_answer(benchmark::State& state) {
  test::TempDir dir;
  auto telemetry = telemetry_for(dir.path(), "http://127.0.0.1:9");
  const Json properties{{"name", "midi"}};
  for (auto _ : state) telemetry->track("feature.used", properties);
}
BENCHMARK(BM_track_before_the_answer)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace beatforge
