// Not a Google Benchmark: the measuring end of bench/beat_track.sh. Reads beatforge-analyze's
// per-frame JSON and its --beats lines for a track, and a reference with one beat time per
// line, and prints how the tracker did:
//   tempo found (the median shown while locked), time to lock, F-measure at ±70 and ±35 ms after the lock (with the reference
//   shifted by its best constant offset when --offset-correct), median and p95 of the signed
//   error, and the longest it stayed locked more than 2 % off the reference's tempo (the track's, and
//   the local one around each moment).
// Usage: beat_track_eval FRAMES.jsonl TRACKED.txt REFERENCE.txt [--offset-correct]
// Also: beat_track_eval --loop STYLE OUT.wav OUT.txt   writes a generated loop and its beats.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/beat_eval.h"
#include "support/dance_loop.h"

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace beatforge;
  if (argc == 5 && std::strcmp(argv[1], "--loop") == 0) {
    const test::LoopStyle* style = test::find_loop_style(argv[2]);
    if (style == nullptr) {
      std::cerr << "unknown loop style " << argv[2] << "\n";
      return 2;
    }
    return test::write_loop(test::render_loop(*style), argv[3], argv[4]) ? 0 : 1;
  }
  if (argc < 4) {
    std::cerr << "usage: beat_track_eval FRAMES.jsonl TRACKED.txt REFERENCE.txt [--offset-correct]\n";
    return 2;
  }
  const bool correct = argc > 4 && std::strcmp(argv[4], "--offset-correct") == 0;
  const std::vector<double> tracked = test::read_beat_times(argv[2]);
  std::vector<double> reference = test::read_beat_times(argv[3]);
  if (reference.size() < 9) {
    std::cerr << "the reference has fewer than 9 beats\n";
    return 1;
  }
  // The reference's tempo: the median of its beats' spacing over eight beats (a tracker that
  // places beats on whole hops alternates between two spacings: one beat apart says too little).
  std::vector<double> intervals;
  for (std::size_t i = 8; i < reference.size(); ++i) intervals.push_back((reference[i] - reference[i - 8]) / 8.0);
  const double ref_bpm = 60.0 / median(intervals);
  // The reference's tempo where `t` is (over the eight beats around it): a track may change tempo.
  // A reference that slips to the off-beat for a while moves it too, so on real music this figure
  // says more about the reference than the lock.
  auto local_bpm = [&](double t) {
    const auto at = static_cast<std::size_t>(std::lower_bound(reference.begin(), reference.end(), t) - reference.begin());
    const std::size_t from = at >= 4 ? at - 4 : 0;
    const std::size_t to = std::min(reference.size() - 1, from + 8);
    return to > from ? 60.0 * static_cast<double>(to - from) / (reference[to] - reference[from]) : ref_bpm;
  };

  // Per frame: when the tracker first locked, and how long it was locked on a wrong tempo.
  std::ifstream frames(argv[1]);
  std::string line;
  double lock_time = -1.0, final_bpm = 0.0, frame_seconds = 1470.0 / 44100.0;
  // The longest run of frames locked more than 2 % off the tempo: the reference's local tempo
  // (a loop that changes tempo), and the track's own (a steady track: what a DJ would see).
  long wrong_local = 0, run_local = 0, wrong_global = 0, run_global = 0;
  std::vector<long> onset_frames;  // the analysis's own bass beats, for comparison
  std::vector<double> locked_bpm;  // the tempo shown while locked: its median is the tempo found
  while (std::getline(frames, line)) {
    const Json f = Json::parse(line, nullptr, false);
    if (!f.is_object()) continue;
    if (f.contains("summary")) {
      const Json& s = f["summary"];
      frame_seconds = s.value("hop_size", 1470) / static_cast<double>(s.value("sample_rate", 44100));
      continue;
    }
    const double t = f.value("frame", 0) * frame_seconds;
    if (f.contains("beats") && f["beats"].is_array() && !f["beats"].empty() && f["beats"][0] == true) {
      onset_frames.push_back(f.value("frame", 0L));
    }
    const bool locked = f.value("locked", false);
    const double bpm = f.value("bpm", 0.0);
    if (locked) locked_bpm.push_back(bpm);
    if (locked && lock_time < 0.0) lock_time = t;
    const double truth = local_bpm(t);
    run_local = locked && std::abs(bpm - truth) > 0.02 * truth ? run_local + 1 : 0;
    run_global = locked && std::abs(bpm - ref_bpm) > 0.02 * ref_bpm ? run_global + 1 : 0;
    wrong_local = std::max(wrong_local, run_local);
    wrong_global = std::max(wrong_global, run_global);
  }
  final_bpm = median(locked_bpm);
  const double offset = correct ? test::best_offset(tracked, reference) : 0.0;
  for (double& r : reference) r -= offset;
  const double from = lock_time >= 0.0 ? lock_time : 0.0;
  const double to = reference.back() + 0.1;
  const test::BeatScore f70 = test::score_beats(tracked, reference, 0.070, from, to);
  const test::BeatScore f35 = test::score_beats(tracked, reference, 0.035, from, to);
  // The tempo octave: right when within 4 % of the reference's, not of its double or half.
  const double ratio = final_bpm > 0.0 ? final_bpm / ref_bpm : 0.0;
  const char* octave = std::abs(ratio - 1.0) < 0.04 ? "right" : (ratio > 0.0 ? "WRONG" : "none");
  int lock_beats = 0;
  for (double r : reference) lock_beats += lock_time >= 0.0 && r < lock_time - 0.05 ? 1 : 0;
  std::cout << fmt::format(
      "tempo {:.2f} BPM (reference {:.2f}, octave {})  lock {:.2f} s (beat {})  F70 {:.3f}  F35 {:.3f}  "
      "error median {:+.1f} ms p95 |{:.1f}| ms  locked off the tempo at most {:.2f} s (off the local tempo {:.2f} s)  "
      "offset {:+.1f} ms\n",
      final_bpm, ref_bpm, octave, lock_time, lock_beats, f70.f_measure, f35.f_measure, f70.median_error * 1000.0,
      f70.p95_abs_error * 1000.0, static_cast<double>(wrong_global) * frame_seconds,
      static_cast<double>(wrong_local) * frame_seconds, offset * 1000.0);
  // The bass onsets the show pulsed on before the tracker, at the middle of their frame.
  std::vector<double> onsets;
  for (long k : onset_frames) onsets.push_back((static_cast<double>(k) - 0.5) * frame_seconds);
  const test::BeatScore o70 = test::score_beats(onsets, reference, 0.070, 0.0, to);
  const test::BeatScore o35 = test::score_beats(onsets, reference, 0.035, 0.0, to);
  std::cout << fmt::format("  onsets: {} bass beats for {} beats  F70 {:.3f} (precision {:.3f})  F35 {:.3f}\n",
                           onsets.size(), reference.size(), o70.f_measure, o70.precision, o35.f_measure);
  return 0;
}
