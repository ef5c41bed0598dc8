// Input switch gap: from the dashboard's backend-switch request to the first analysis frame
// on the new input, alternating between PulseAudio's monitor and a JACK client, through the
// real routes and engine. The measuring end of bench/audio_switch.sh (which starts the peers).
//
//   bench_audio_switch CONFIG_DIR SWITCHES
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>
#include <map>

#include "audio/engine.h"
#include "config/config.h"
#include "core/state.h"
#include "runtime/app.h"
#include "web/api_routes.h"

using namespace beatforge;
using Clock = std::chrono::steady_clock;

// Drives the backend route by calling the router in process, so no socket time is in the figures.
// Exits with 2 on missing arguments, and with 1 when the engine won't start, a switch isn't
// answered with 200, or no frame follows it.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_audio_switch CONFIG_DIR SWITCHES\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int switches = std::stoi(argv[2]);
  const auto config_path = dir / "config.yaml";
  // Overwrites any config.yaml already in the folder. The temporary stream closes at the end of
  // this statement, so the load below reads the complete file.
  std::ofstream(config_path) << "audio:\n  backend: auto\n";
  auto config = std::make_shared<BeatforgeConfig>();
  config->load_permissive(config_path);
  config->set_config_path(config_path);
  auto state = std::make_shared<ShowState>();
  auto context = std::make_shared<AppContext>();
  AudioBackends backends = default_audio_backends();
  backends.out = [](const std::string&) {};
  auto engine = std::make_shared<AudioEngine>(AudioEngineConfig{}, backends);
  if (!engine->start()) {
    std::fprintf(stderr, "no audio input: %s\n", engine->last_error().value_or("").c_str());
    return 1;
  }
  web::Router router;
  web::RouteDeps deps{state, config, context};
  deps.user_dir = dir;
  web::register_routes(router, deps, engine);

  // Polls every 200 µs for up to 10 s, so a measured gap can run late by about one sleep. The
  // count is read again at the end, so a frame that lands right at the deadline still counts.
  auto wait_frame_after = [&](std::int64_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (engine->frames_analyzed() <= count && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return engine->frames_analyzed() > count;
  };
  // Gives the starting input time to deliver a frame before the first switch is timed.
  wait_frame_after(engine->frames_analyzed());

  std::map<std::string, std::vector<double>> gaps;
  for (int i = 0; i < switches; ++i) {
    // Even rounds go to the device and odd ones back to auto. The config starts on auto, so round
    // 0 already asks for a change.
    const std::string target = i % 2 == 0 ? "device:metro" : "auto";
    web::Request request;
    request.method = "POST";
    request.path = request.target = "/api/audio/backend";
    request.body = "{\"backend\": \"" + target + "\"}";
    request.headers.emplace_back("content-type", "application/json");
    // Both figures count from here: the time to the answer is part of the time to the first frame,
    // not added to it.
    const auto start = Clock::now();
    const web::Response response = router.dispatch(request);
    if (response.status != 200) {
      std::fprintf(stderr, "switch to %s failed: %s\n", target.c_str(), response.body.c_str());
      return 1;
    }
    const double answered = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Frames counted from here on come from the new input: the old one was stopped.
    if (!wait_frame_after(engine->frames_analyzed())) {
      std::fprintf(stderr, "no frame after switching to %s\n", target.c_str());
      return 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("switch to %-13s answered after %6.1f ms, first frame after %6.1f ms (%s)\n", target.c_str(), answered,
                ms, engine->get_device_name().c_str());
    gaps[target].push_back(ms);
  }
  engine->stop();
  // A target gets its entry with its first gap, so no list here is empty. The median is the
  // element at size / 2, the upper one for an even count: 5 switches leave 2 gaps for auto, and
  // index 1 is then also the max.
  for (auto& [target, list] : gaps) {
    std::sort(list.begin(), list.end());
    std::printf("switch gap to %s (request to first frame on the new input): median %.1f ms, min %.1f ms, max %.1f ms "
                "over %zu\n",
                target.c_str(), list[list.size() / 2], list.front(), list.back(), list.size());
  }
  return 0;
}
