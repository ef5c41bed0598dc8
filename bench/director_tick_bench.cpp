// The engine loop's pass time while the AI director works beside it: director off, calling a
// local fake of the Messages API that answers at once (a decision every 5 ms, 3,000 times the
// pace of a show; and back to back, which keeps a third thread busy on top of the fake's), and
// with a call stuck on a service that never answers. The pass
// runs the real role engine on a 100-fixture rig; the director is the real one with the real
// Claude backend over HTTP.
//
//   bench_director_tick [PASSES]      (default 20000 per case)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_rig.h"
#include "core/state.h"
#include "director/base.h"
#include "director/claude.h"
#include "fixtures/loader.h"
#include "fixtures/roles.h"
#include "runtime/subsystem_init.h"
#include "runtime/tick_loop.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"

using namespace beatforge;
using Clock = std::chrono::steady_clock;

namespace {

const Json SUMMARY{{"show_time_seconds", 600.0}, {"avg_bass", 0.6}, {"avg_mids", 0.45}, {"avg_highs", 0.3},
                   {"recent_beats", Json::array({8, 9, 11})}, {"recent_superbeats", 2}, {"lull_pct", 5.0},
                   {"buildup_factor", 0.4}};

std::string decision_reply() {
  const Json decision{{"hue_offset_bass", 0.1},   {"strobe_multiplier", 1.2}, {"movement_multiplier", 1.3},
                      {"mood", "CRUISING"},       {"note", "A teal drift."},  {"mood_color", "#2ecfbf"},
                      {"emotion", "groove"}};
  return Json{{"id", "msg_bench"},
              {"type", "message"},
              {"role", "assistant"},
              {"content", Json::array({Json{{"type", "text"}, {"text", decision.dump()}}})},
              {"stop_reason", "end_turn"}}
      .dump();
}

enum class Mode { off, paced, quick, stall };

struct Figures {
  std::vector<double> pass_us;
  long long calls = 0;
};

Figures run(Mode mode, int passes) {
  test::FakeHttpServer api;
  if (mode == Mode::stall) {
    api.stall();
  } else {
    api.answer(200, decision_reply());
  }
  setenv("BEATFORGE_ANTHROPIC_BASE_URL", api.url().c_str(), 1);
  test::TempDir prefs;

  auto state = std::make_shared<ShowState>();
  auto subs = bench::rig_subsystems(100, 4);
  state->frame.smoothed.store({0.6, 0.4, 0.3});
  state->frame.beat_energy.store({0.5, 0.2, 0.1});

  std::shared_ptr<LightingDirector> director;
  std::shared_ptr<ClaudeBackend> backend;
  std::atomic<bool> done{false};
  std::thread driver;
  if (mode != Mode::off) {
    DirectorOptions options;
    options.prefs_dir = prefs.path();
    backend = std::make_shared<ClaudeBackend>(CLAUDE_DEFAULT_MODEL, "sk-ant-api03-bench-key-000000000000000");
    director = std::make_shared<LightingDirector>(state, backend, options);
    subs->director.set(director);
    // The director's cycle, back to back: each call, decision and log line as in a show.
    driver = std::thread([&] {
      while (!done.load()) {
        director->update_metrics(SUMMARY);
        director->run_cycle();
        if (mode == Mode::paced) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    if (mode == Mode::stall) {
      while (api.count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  TickLoop loop(state, subs, {});
  for (int i = 0; i < 100; ++i) loop.run_pass();  // warm-up
  Figures f;
  f.pass_us.reserve(static_cast<std::size_t>(passes));
  for (int i = 0; i < passes; ++i) {
    const auto start = Clock::now();
    loop.run_pass();
    f.pass_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  if (director) {
    f.calls = director->call_count();
    done.store(true);
    // Cancelling is for good: the call in flight (the stalled one) ends at once, no other starts.
    backend->cancel();
    driver.join();
  }
  return f;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (passes < 100) {
    std::fprintf(stderr, "usage: bench_director_tick [PASSES >= 100]\n");
    return 2;
  }
  std::printf("%-28s %8s %8s %10s %10s %10s %10s\n", "director", "passes", "calls", "median_us", "p99_us", "p99.9_us",
              "max_us");
  const std::pair<Mode, const char*> cases[] = {
      {Mode::off, "off"},
      {Mode::paced, "on, a decision every 5 ms"},
      {Mode::quick, "on, decisions back to back"},
      {Mode::stall, "on, call stalled"}};
  for (const auto& [mode, name] : cases) {
    const Figures f = run(mode, passes);
    std::printf("%-28s %8d %8lld %10.1f %10.1f %10.1f %10.1f\n", name, passes, f.calls,
                percentile(f.pass_us, 0.5), percentile(f.pass_us, 0.99), percentile(f.pass_us, 0.999),
                *std::max_element(f.pass_us.begin(), f.pass_us.end()));
  }
  return 0;
}
