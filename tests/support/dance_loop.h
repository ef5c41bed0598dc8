#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace beatforge::test {

// A drum pattern over one 4/4 bar of 16 steps (sixteenth notes): the steps where a voice plays.
using Steps = std::vector<int>;

// A dance loop whose beat grid is known exactly: drums, a sub-bass line, hats and a pad,
// rendered from a fixed seed so the same style gives the same samples everywhere.
struct LoopStyle {
  std::string name;
  double bpm = 128.0;
  int bars = 24;
  Steps kicks{0, 4, 8, 12};
  Steps claps{4, 12};
  Steps hats{2, 6, 10, 14};
  // Sub-bass notes between the kicks: step and MIDI note.
  std::vector<std::pair<int, int>> bass{{2, 33}, {6, 33}, {7, 36}, {10, 31}, {14, 33}};
  bool pad = true;
  // Bars [breakdown_from, breakdown_to) play without kick and bass (pad, claps, hats go on).
  int breakdown_from = -1;
  int breakdown_to = -1;
  // From this bar on the tempo is `bpm_after` (an abrupt change, as a DJ's cut).
  int change_at_bar = -1;
  double bpm_after = 0.0;
  std::uint32_t seed = 1;
};

struct RenderedLoop {
  int sample_rate = 44100;
  std::vector<float> samples;  // mono
  std::vector<double> beats;   // every beat's time in seconds, breakdowns included
  std::vector<int> bar_beats;  // 1..4 for each beat
  // The beats a kick or a snare marks, which a tracker could hear.
  std::vector<double> drum_beats;
};

RenderedLoop render_loop(const LoopStyle& style, int sample_rate = 44100);

// 16-bit mono WAV of the loop, and its beats one per line ("seconds bar-position"). False when a
// file cannot be written.
bool write_loop(const RenderedLoop& loop, const std::string& wav_path, const std::string& beats_path = "");

// The styles the beat tracker is checked on, by name ("house", "house_breakdown", ...).
std::vector<LoopStyle> loop_styles();
const LoopStyle* find_loop_style(const std::string& name);

}  // namespace beatforge::test
