#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>

#include "audio/constants.h"
#include "core/numeric.h"

namespace beatforge {

// One analysis frame of a file as the show would see it.
struct AnalysisFrame {
  std::int64_t frame = 0;  // 1-based
  Triple bands{};          // AGC intensities handed to the reactive engine
  Triple smoothed{};
  Triple beat_energy{};
  Triple beat_hue{};
  std::array<bool, NUM_BANDS> beats{};
  double lull_factor = 0.0;
  bool superbeat_active = false;
  double buildup_factor = 0.0;
  double convergence_factor = 0.0;
  double par_hue = 0.0;
  double combined_energy = 0.0;
  // The beat tracker after this frame's samples.
  double bpm = 0.0;
  bool locked = false;
  double confidence = 0.0;
  bool grid_beat = false;  // a beat of the grid falls in this frame's span
  int bar_beat = 0;        // that beat's place in the bar, 1..4; 0 when none or not known
};

// A beat of the tracker's grid, as the show would have fired it.
struct FileBeat {
  double time = 0.0;  // seconds from the file's start
  int bar_beat = 0;
  bool locked = false;
};

struct AnalysisSummary {
  std::int64_t frames = 0;
  std::array<std::int64_t, NUM_BANDS> beats{};
  std::int64_t superbeats = 0;
  int sample_rate = 0;
  int hop_size = 0;
  std::int64_t grid_beats = 0;
};

// Feeds a WAV/FLAC file in hop-sized blocks through the audio engine's block step and the
// reactive engine (default director parameters, no real-time pacing), calling `on_frame`
// for every analysis frame. Stereo files use their first channel; a file is analysed at its
// own sample rate. Throws AudioFileError when the file cannot be read.
AnalysisSummary analyze_file(const std::filesystem::path& path, const std::function<void(const AnalysisFrame&)>& on_frame);

// Runs the beat tracker over a file as the live show would, calling `on_beat` for each beat of
// its grid when the stream reaches it. Throws AudioFileError when the file cannot be read.
void track_file_beats(const std::filesystem::path& path, const std::function<void(const FileBeat&)>& on_beat);

// One JSON object per line.
void write_frame_json(std::ostream& out, const AnalysisFrame& frame);
void write_summary_json(std::ostream& out, const AnalysisSummary& summary);

// The beatforge-analyze program: FILE [--json | --beats]. Returns the exit status.
int run_analyze_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace beatforge
