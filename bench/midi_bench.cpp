// MIDI: one message from the library's callback to its effect on the show state (through the
// queue and the dispatch thread), and the tick's LED step while the sender is stalled.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/state.h"
#include "midi/feedback.h"
#include "midi/listener.h"
#include "support/temp_dir.h"
#include "unit/midi_fakes.h"

namespace beatforge {
namespace {

// Drives the MIDI listener and the LED feedback through a fake MIDI system, so no device is
// needed. The first benchmark plays a control message and watches the shared ShowState until an
// override appears; the second calls update() repeatedly while the fake output is stalled. Both
// start their object before the loop and stop it afterwards, which keeps thread set-up out of the
// measured time.
void BM_MidiMessageToShowState(benchmark::State& bench) {
  test::TempDir dir;
  auto state = std::make_shared<ShowState>();
  auto system = std::make_shared<test::FakeMidiSystem>();
  system->inputs = {"pad:out"};
  MidiListenerOptions o;
  o.system = system;
  o.dir = dir.path();
  o.out = [](const std::string&) {};
  MidiListener listener(state, o);
  if (!listener.start()) {
    bench.SkipWithError("listener did not start");
    return;
  }
  std::vector<double> samples;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    system->play({0xB0, 1, 127});  // a fader: no log line, one override
    // Spins instead of sleeping, so that no sleep interval is added to the latency.
    while (state->get_overrides().empty()) {
    }
    const auto end = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - start).count();
    bench.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
    // An override left behind would end the next round's wait at once. The clearing itself is not
    // timed, because the iteration time was set by hand above.
    state->clear_overrides();
  }
  listener.stop();
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    // Indexes the sorted samples: with 200 of them p50 is entry 100 and p99 entry 198; a single
    // sample gives entry 0 for both.
    bench.counters["p50_us"] = samples[samples.size() / 2];
    bench.counters["p99_us"] = samples[samples.size() * 99 / 100];
  }
}
BENCHMARK(BM_MidiMessageToShowState)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_MidiFeedbackUpdateWithTheSenderStalled(benchmark::State& bench) {
  auto state = std::make_shared<ShowState>();
  auto system = std::make_shared<test::FakeMidiSystem>();
  system->outputs = {"pad:in"};
  system->output->stalled = true;
  MidiFeedbackOptions o;
  o.system = system;
  o.out = [](const std::string&) {};
  o.stop_wait_seconds = 0.05;
  MidiFeedback feedback(state, o);
  std::map<int, std::string> scenes;
  for (int n = 60; n < 76; ++n) scenes[n] = "scene";
  feedback.configure(scenes, {40, 41, 42});
  feedback.start();
  state->frame.beat_energy.store({0.2, 0.5, 0.9});
  for (auto _ : bench) feedback.update();
  feedback.stop();
  // Released only after stop(), so the shutdown also runs against a stalled output.
  system->output->release();
}
BENCHMARK(BM_MidiFeedbackUpdateWithTheSenderStalled)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace beatforge
