// Audio-to-light latency, end to end: plays clicks into a PulseAudio sink through libpulse (which
// tells when each sample sounds) and listens as the Art-Net node for the first ArtDmx whose
// fixture dimmer reacts to each click.
//
//   latency_probe NODE_IP CLICKS [TRACE]   (run by bench/latency.sh inside a private namespace)
//
// The node address must be a loopback address of that namespace; beatforge sends universe 0
// to it. Prints the median and p95 in milliseconds. With TRACE (the file beatforge writes when
// BEATFORGE_LATENCY_TRACE is set: one line per captured block) it also splits each latency into
// the capture path (the click sounding to the block's hand-over, minus the hop), the hop (samples after the
// click's first one that the block still had to fill), the frames the analysis took to react,
// and the program (hand-over of the reacting block to the ArtDmx).


#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "node_listener.h"
#include "support/pulse_player.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int RATE = 44100;
constexpr std::size_t DIMMER_SLOT = 0;  // channel 1 of universe 0

struct TraceLine {
  std::int64_t arrived_ns;
  long length;
  long first_loud;
  std::int64_t latency_ns;
};

std::vector<TraceLine> read_trace(const char* path) {
  std::vector<TraceLine> lines;
  std::ifstream in(path);
  TraceLine t{};
  while (in >> t.arrived_ns >> t.length >> t.first_loud >> t.latency_ns) lines.push_back(t);
  return lines;
}

struct Sample {
  Clock::time_point at;
  int dimmer;
};

std::int64_t ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void report(const char* what, std::vector<double> values) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  auto pct = [&](double p) { return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))]; };
  std::printf("%s: median %.1f ms, p95 %.1f ms, min %.1f ms, max %.1f ms\n", what, pct(0.5), pct(0.95), values.front(),
              values.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: latency_probe NODE_IP CLICKS [TRACE]\n");
    return 2;
  }
  const int clicks = std::stoi(argv[2]);
  beatforge::bench::NodeListener node(argv[1]);
  if (!node.ok()) {
    std::perror("bind node address");
    return 1;
  }

  // Silence, and every 1.51 s a 60 Hz click of 100 ms: the odd 10 ms moves each click a third
  // of a hop against the analysis, so the clicks sample every phase of the hop.
  const double warmup = 3.0;  // for the show to settle
  const double period = 1.51;
  std::vector<float> track(static_cast<std::size_t>((warmup + clicks * period) * RATE), 0.0f);
  for (int k = 0; k < clicks; ++k) {
    const auto first = static_cast<std::size_t>((warmup + k * period) * RATE);
    for (std::size_t i = 0; i < static_cast<std::size_t>(0.1 * RATE); ++i) {
      track[first + i] = static_cast<float>(0.9 * std::sin(2 * M_PI * 60 * static_cast<double>(i) / RATE));
    }
  }
  beatforge::test::PlayedAt played;
  std::string error;
  if (!beatforge::test::play_through_pulse(track, RATE, 1, "bf_null", played, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::vector<Clock::time_point> click_times;
  for (int k = 0; k < clicks; ++k) {
    click_times.emplace_back(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(played.steady + warmup + k * period)));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  node.stop();
  std::vector<Sample> frames;
  for (const auto& f : node.frames()) frames.push_back({f.at, f.slots[DIMMER_SLOT]});

  // For each click: the first frame after it whose dimmer rose clearly above the quiet level
  // before the click, while the analysis can still hear it (the click, two frames and a pass).
  // The PAR's dimmer follows the bass level, but stays dark while its colour sits in the
  // palette's dark zone: a click that finds it there lights nothing until a later beat moves the
  // colour on. That is the show's look, not a latency: such clicks are counted apart.
  // The sound server's account of when a sample sounds is itself a few ms off at times (a
  // monitor's block may be handed over up to ~20 ms "before" its click): a light seen that
  // early is this click's, with a latency below zero.
  const auto audible = std::chrono::milliseconds(100 + 67 + 33);
  const auto early = std::chrono::milliseconds(20);
  std::vector<double> latencies;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> reactions;  // click sounded, light seen
  int kept_dark = 0;
  for (const auto& clicked : click_times) {
    int before = 0;
    for (const auto& f : frames) {
      if (f.at < clicked - early) before = f.dimmer;
    }
    bool reacted = false;
    for (const auto& f : frames) {
      if (f.at >= clicked - early && f.at < clicked + audible && f.dimmer >= before + 40) {
        latencies.push_back(std::chrono::duration<double, std::milli>(f.at - clicked).count());
        reactions.emplace_back(clicked, f.at);
        reacted = true;
        break;
      }
    }
    kept_dark += reacted ? 0 : 1;
  }
  std::printf("ArtDmx frames received: %zu, clicks: %zu, reactions seen: %zu, kept dark (the colour in the palette's dark zone): %d\n",
              frames.size(), click_times.size(), latencies.size(), kept_dark);
  if (latencies.empty()) return 1;
  report("audio-to-light latency", latencies);

  if (argc < 4) return 0;
  // The block holding a click's first sample is the first block with a loud sample handed over
  // after the click sounded (less a margin for the sound server's account of it; the click
  // before lies 1.5 s back). The block whose frame
  // made the light react is the last one handed over before the ArtDmx: when the click starts
  // late in a block, the analysis window weighs it too little and the next frame reacts.
  const std::vector<TraceLine> trace = read_trace(argv[3]);
  std::vector<double> capture, hop, wait, program;
  for (const auto& [clicked, seen] : reactions) {
    const TraceLine* first = nullptr;
    const TraceLine* last = nullptr;
    for (const auto& t : trace) {
      if (t.arrived_ns < ns(clicked) - 20'000'000) continue;
      if (t.arrived_ns > ns(seen)) break;
      if (first == nullptr && t.first_loud >= 0) first = &t;
      if (first != nullptr) last = &t;
    }
    if (first == nullptr) continue;
    const double hop_ms = 1000.0 * static_cast<double>(first->length - first->first_loud) / RATE;
    hop.push_back(hop_ms);
    capture.push_back(static_cast<double>(first->arrived_ns - ns(clicked)) / 1e6 - hop_ms);
    wait.push_back(static_cast<double>(last->arrived_ns - first->arrived_ns) / 1e6);
    program.push_back(static_cast<double>(ns(seen) - last->arrived_ns) / 1e6);
  }
  std::printf("split over %zu clicks (trace of %zu blocks):\n", program.size(), trace.size());
  report("  capture path (click sounding to block hand-over, less the hop)", capture);
  report("  hop (rest of the block after the click's first sample)", hop);
  report("  later frames until the analysis reacted", wait);
  report("  program (hand-over of the reacting block to ArtDmx)", program);
  return 0;
}
