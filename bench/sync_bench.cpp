// Beat sync: an OS2L message from a client's socket, and an OSC datagram from a tablet's, to
// its effect on the show state; the beat clock's prediction error against the true grid with
// ±5 ms jitter; the sync step of an engine tick while OS2L clients send; what the output delay
// adds to a pass.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <lo/lo.h>

#include "core/delay_line.h"
#include "core/state.h"
#include "dmx/universe.h"
#include "platform/clock.h"
#include "sync/beat_clock.h"
#include "sync/sync_system.h"

namespace beatforge {
namespace {

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

std::unique_ptr<SyncSystem> running_sync(std::shared_ptr<ShowState> state) {
  SyncSettings settings;
  settings.os2l_port = 0;  // any free port
  settings.os2l_commands = {{1, "strobe_multiplier"}};
  settings.osc_enabled = true;
  settings.osc_port = 0;
  auto sync = std::make_unique<SyncSystem>(std::move(state), settings, mono_now);
  sync->start();
  return sync;
}

// Times `send` until its fader reaches the show state, once an iteration; p50/p99 counters.
void time_to_fader(benchmark::State& bench, ShowState& state, const std::function<bool()>& send) {
  std::vector<double> samples;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    if (!send()) break;
    while (state.director_overrides().empty()) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
        bench.SkipWithError("the message never took effect");
        break;
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bench.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
    state.clear_director_overrides();
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    bench.counters["p50_us"] = samples[samples.size() / 2];
    bench.counters["p99_us"] = samples[samples.size() * 99 / 100];
  }
}

void BM_Os2lMessageToShowState(benchmark::State& bench) {
  auto state = std::make_shared<ShowState>();
  auto sync = running_sync(state);
  const int fd = connect_to(sync->status()["os2l"].value("port", 0));
  if (fd < 0) {
    bench.SkipWithError("no OS2L server");
    return;
  }
  const std::string command = R"({"evt":"cmd","id":1,"param":50})";  // a fader: no log line
  time_to_fader(bench, *state, [&] { return ::send(fd, command.data(), command.size(), 0) >= 0; });
  ::close(fd);
  sync->stop();
}
// 800 messages: a client sending over 1,000 in a second is closed as a flood.
BENCHMARK(BM_Os2lMessageToShowState)->UseManualTime()->Iterations(800)->Unit(benchmark::kMicrosecond);

// The same fader from a tablet: one OSC datagram (liblo's sender) to the show state.
void BM_OscMessageToShowState(benchmark::State& bench) {
  auto state = std::make_shared<ShowState>();
  auto sync = running_sync(state);
  lo_address tablet = lo_address_new("127.0.0.1", std::to_string(sync->status()["osc"].value("port", 0)).c_str());
  time_to_fader(bench, *state, [&] { return lo_send(tablet, "/beatforge/fader/strobe_multiplier", "f", 0.5f) >= 0; });
  lo_address_free(tablet);
  sync->stop();
}
BENCHMARK(BM_OscMessageToShowState)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Not a speed: how far the predicted beats land from the true grid (arg 1: the source sends
// its tempo, as DJ software does; 0: beat times alone, as taps).
void BM_BeatClockPredictionError(benchmark::State& bench) {
  const bool tell_bpm = bench.range(0) == 1;
  std::vector<double> errors;
  for (auto _ : bench) {
    errors.clear();
    BeatClock clock;
    std::mt19937 random(3);
    std::uniform_real_distribution<double> jitter(-0.005, 0.005);
    const double period = 60.0 / 128.0;
    for (int i = 0; i < 2000; ++i) {
      const double truth = 100.0 + i * period;
      if (i >= 16) errors.push_back(std::abs(*clock.next_beat(truth - 0.25 * period) - truth) * 1e3);
      clock.observe(truth + jitter(random), tell_bpm ? 128.0 : 0.0);
    }
  }
  std::sort(errors.begin(), errors.end());
  bench.counters["p50_ms"] = errors[errors.size() / 2];
  bench.counters["p95_ms"] = errors[errors.size() * 95 / 100];
  bench.counters["max_ms"] = errors.back();
}
BENCHMARK(BM_BeatClockPredictionError)->Arg(1)->Arg(0)->Iterations(1);

// The engine tick's sync step with range(0) clients each sending a beat every 5-8 ms
// meanwhile. Called back to back, most calls skip the status push (ten a second): max_us is
// a call that pushed.
void BM_SyncTickWithClientsSending(benchmark::State& bench) {
  auto state = std::make_shared<ShowState>();
  auto sync = running_sync(state);
  const int port = sync->status()["os2l"].value("port", 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < bench.range(0); ++c) {
    clients.emplace_back([&, c] {
      const int fd = connect_to(port);
      for (long pos = 0; fd >= 0 && !stop.load(); ++pos) {
        const std::string beat = R"({"evt":"beat","change":false,"pos":)" + std::to_string(pos) + R"(,"bpm":128})";
        if (::send(fd, beat.data(), beat.size(), MSG_NOSIGNAL) < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + c));
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::vector<double> samples;
  // A locked grid from the tracker, as a playing show has.
  TrackerView grid;
  grid.state = TrackerState::locked;
  grid.bpm = 128.0;
  grid.period = 60.0 / 128.0;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    grid.next_beat = mono_now() + 0.2;
    sync->on_tick(grid);
    samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1e6);
  }
  stop.store(true);
  for (auto& t : clients) t.join();
  sync->stop();
  std::sort(samples.begin(), samples.end());
  bench.counters["p50_us"] = samples[samples.size() / 2];
  bench.counters["p99_us"] = samples[samples.size() * 99 / 100];
  bench.counters["max_us"] = samples.back();
}
BENCHMARK(BM_SyncTickWithClientsSending)->Arg(0)->Arg(4)->Unit(benchmark::kMicrosecond);

// What an output delay adds to an engine pass: the four universes of a 100-fixture rig kept
// for 250 ms (about eight passes) and the due frames written back for the senders.
void BM_OutputDelayPass(benchmark::State& bench) {
  UniverseManager universes;
  for (int u = 0; u < 4; ++u) universes.ensure_universe(u);
  DelayLine<std::map<int, DmxFrame>> line;
  double now = 0.0;
  for (auto _ : bench) {
    universes.set_channel(0, 1, 1, static_cast<double>(static_cast<long>(now * 30.0) % 256));
    auto due = line.push_and_take(now, universes.get_all_frames(), 0.25);
    if (due) {
      UniverseManager::Writer out = universes.writer();
      for (const auto& [universe, frame] : *due) out.frame(universe) = frame;
    }
    now += 1.0 / 30.0;
  }
}
BENCHMARK(BM_OutputDelayPass)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace beatforge
