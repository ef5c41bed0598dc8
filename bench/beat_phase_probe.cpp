// Beats through the whole chain: plays a track into a PulseAudio sink and listens as the
// Art-Net node for the moments the bass PAR's colour steps (a beat fired by the show), then
// compares them with the track's true beats.
//
//   beat_phase_probe NODE_IP TRACK BEATS.txt [SECONDS] [--offset-correct]
//   (run by bench/beat_phase.sh inside a private namespace)
//
// The track is played with libpulse, which tells after each write how long until the last
// sample written is heard: each beat's time on the monotonic clock is known to a fraction of a
// millisecond. The PAR is the first fixture (slots 1-4: dimmer, red, green, blue); its colour
// changes only when the show fires a beat (a hue step) or a superbeat (white).
// With --offset-correct the reference is first shifted by the constant that lines it up best
// with the pulses (references made by another tracker mark beats a little early or late).


#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/file_source.h"
#include "node_listener.h"
#include "support/beat_eval.h"
#include "support/pulse_player.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double SCORED_FROM = 10.0;  // seconds into the track

double seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: beat_phase_probe NODE_IP TRACK BEATS.txt [SECONDS] [--offset-correct]\n");
    return 2;
  }
  double limit = 1e9;
  bool correct = false;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--offset-correct") == 0) {
      correct = true;
    } else {
      limit = std::stod(argv[i]);
    }
  }
  std::vector<double> reference = beatforge::test::read_beat_times(argv[3]);
  beatforge::bench::NodeListener node(argv[1]);
  if (!node.ok()) {
    std::perror("bind node address");
    return 1;
  }
  // Up to `limit` seconds of the track, read before anything plays.
  std::vector<float> samples;
  int rate = 0;
  int channels = 0;
  try {
    beatforge::AudioFileReader track(argv[2]);
    rate = track.sample_rate();
    channels = track.channels();
    const auto most = static_cast<std::size_t>(std::min(limit * rate, static_cast<double>(track.frames())));
    std::vector<float> block;
    while (samples.size() / static_cast<std::size_t>(channels) < most) {
      const std::size_t rows = track.read(block, std::min<std::size_t>(65536, most - samples.size() / channels));
      if (rows == 0) break;
      samples.insert(samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(rows * channels));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  beatforge::test::PlayedAt played_at;
  std::string error;
  if (!beatforge::test::play_through_pulse(samples, rate, channels, "bf_null", played_at, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
  }
  const double origin = played_at.steady;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last beat's pulse
  node.stop();

  // Pulses: the frames whose colour differs from the frame before, in seconds of the track.
  // A superbeat's white ends with a change back to the colour: not a beat of its own.
  const std::vector<beatforge::bench::NodeFrame> frames = node.frames();
  auto colour = [](const beatforge::bench::NodeFrame& f) { return std::array<int, 3>{f.slots[1], f.slots[2], f.slots[3]}; };
  auto at = [origin](const beatforge::bench::NodeFrame& f) { return seconds(f.at) - origin; };
  std::vector<double> pulses;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (colour(frames[i]) != colour(frames[i - 1]) && colour(frames[i - 1]) != std::array<int, 3>{255, 255, 255}) {
      pulses.push_back(at(frames[i]));
    }
  }
  const double played = frames.empty() ? 0.0 : at(frames.back());
  // BEAT_PHASE_FRAMES=PATH keeps every frame's time (in the track) and colour for a closer look.
  if (const char* dump = std::getenv("BEAT_PHASE_FRAMES")) {
    std::ofstream out(dump);
    for (const auto& f : frames) {
      out << at(f) << ' ' << int(f.slots[1]) << ' ' << int(f.slots[2]) << ' ' << int(f.slots[3]) << '\n';
    }
  }
  const double end = std::min(played, static_cast<double>(samples.size() / channels) / rate);
  reference.erase(std::remove_if(reference.begin(), reference.end(), [&](double t) { return t > end; }),
                  reference.end());
  if (reference.size() < 8 || pulses.empty()) {
    std::printf("pulses at the node: %zu pulses for %zu beats: nothing to compare\n", pulses.size(), reference.size());
    return 1;
  }
  // On the grid from: the first beat from which four beats in a row each have a pulse within
  // ±35 ms. The figures count from SCORED_FROM seconds into the track, the same window for every
  // run and beat source (a tracker locks well before it; the first beats say how soon).
  auto nearest = [&](double t) {
    double best = 1e9;
    for (double p : pulses) {
      if (std::abs(p - t) < std::abs(best)) best = p - t;
    }
    return best;
  };
  double offset = 0.0;
  if (correct) offset = -beatforge::test::best_offset(pulses, reference, 0.1);
  for (double& t : reference) t += offset;
  double from = -1.0;
  for (std::size_t k = 0; k + 4 <= reference.size() && from < 0.0; ++k) {
    bool run = true;
    for (std::size_t j = k; j < k + 4; ++j) run = run && std::abs(nearest(reference[j])) <= 0.035;
    if (run) from = reference[k] - 0.1;
  }
  const std::string grid_from = from < 0.0 ? "never" : fmt::format("{:.1f} s", from + 0.1);
  const double scored_from = std::min(SCORED_FROM, 0.5 * end);
  const auto f70 = beatforge::test::score_beats(pulses, reference, 0.070, scored_from, end);
  const auto f35 = beatforge::test::score_beats(pulses, reference, 0.035, scored_from, end);
  std::vector<double> errors, abs_errors;
  for (double t : reference) {
    if (t < scored_from) continue;
    const double e = nearest(t);
    if (std::abs(e) > 0.25) continue;  // a beat without any pulse near it counts in the F-measure only
    errors.push_back(e * 1000.0);
    abs_errors.push_back(std::abs(e) * 1000.0);
  }
  std::printf(
      "pulses at the node: on the grid from %s; from %.0f s: F70 %.3f, F35 %.3f (precision %.2f); error median %+.1f ms, "
      "|error| median %.1f ms, p95 %.1f ms over %zu beats%s\n",
      grid_from.c_str(), scored_from, f70.f_measure, f35.f_measure, f70.precision, median(errors), median(abs_errors),
      percentile(abs_errors, 0.95), abs_errors.size(),
      correct ? (" (reference shifted " + std::to_string(static_cast<int>(std::lround(offset * 1000))) + " ms)").c_str()
              : "");
  return 0;
}
