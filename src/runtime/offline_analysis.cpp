#include "runtime/offline_analysis.h"

#include <CLI/CLI.hpp>
#include <fmt/compile.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/analyzer.h"
#include "audio/file_levels.h"
#include "audio/file_source.h"
#include "core/state.h"
#include "reactive/engine.h"

namespace beatforge {

AnalysisSummary analyze_file(const std::filesystem::path& path,
                             const std::function<void(const AnalysisFrame&)>& on_frame) {
  AudioFileReader reader(path);
  // The live engine's analysis at the file's own rate: same window, hop and gain control.
  const int hop = hop_size_for(reader.sample_rate(), FRAMERATE);
  BandAnalyzer analyzer(reader.sample_rate(), FFT_SIZE, FRAMERATE, DEFAULT_NOISE_FLOOR_DB);
  auto state = std::make_shared<ShowState>();
  ReactiveEngine reactive(state, FRAMERATE);
  const DirectorParams params;

  AnalysisSummary summary;
  summary.sample_rate = reader.sample_rate();
  summary.hop_size = hop;
  AnalysisFrame frame;
  measure_file_levels(reader, hop, FFT_SIZE, DEFAULT_NOISE_FLOOR_DB, [&](const Triple& levels) {
    const Triple bands = analyzer.apply_levels(levels);
    const FrameEvents events = reactive.process_frame(bands, params);
    const FrameState& f = state->frame;
    frame.frame = f.tick.load();
    frame.bands = bands;
    frame.smoothed = f.smoothed.load();
    frame.beat_energy = f.beat_energy.load();
    frame.beat_hue = f.beat_hue.load();
    frame.beats = events.beats;
    frame.lull_factor = f.lull_factor.load();
    frame.superbeat_active = f.superbeat_active.load();
    frame.buildup_factor = f.buildup_factor.load();
    frame.convergence_factor = f.convergence_factor.load();
    frame.par_hue = f.par_hue.load();
    frame.combined_energy = f.combined_energy.load();
    ++summary.frames;
    for (int b = 0; b < NUM_BANDS; ++b) summary.beats[b] += events.beats[b] ? 1 : 0;
    if (f.superbeat_frames.load() == SUPERBEAT_FRAMES - 1 && frame.superbeat_active) ++summary.superbeats;
    if (on_frame) on_frame(frame);
  });
  return summary;
}

namespace {

// Formats are compiled: parsing them again for each of a long file's frames was a visible
// part of the run.
void append_triple(fmt::memory_buffer& buf, const char* key, const Triple& t) {
  fmt::format_to(std::back_inserter(buf), FMT_COMPILE(",\"{}\":[{},{},{}]"), key, t[0], t[1], t[2]);
}

}  // namespace

void write_frame_json(std::ostream& out, const AnalysisFrame& f) {
  fmt::memory_buffer buf;
  fmt::format_to(std::back_inserter(buf), FMT_COMPILE("{{\"frame\":{}"), f.frame);
  append_triple(buf, "bands", f.bands);
  append_triple(buf, "smoothed", f.smoothed);
  append_triple(buf, "beat_energy", f.beat_energy);
  append_triple(buf, "beat_hue", f.beat_hue);
  fmt::format_to(std::back_inserter(buf),
                 FMT_COMPILE(",\"beats\":[{},{},{}],\"lull_factor\":{},\"superbeat_active\":{},\"buildup_factor\":{},"
                             "\"convergence_factor\":{},\"par_hue\":{},\"combined_energy\":{}}}\n"),
                 f.beats[0], f.beats[1], f.beats[2], f.lull_factor, f.superbeat_active, f.buildup_factor,
                 f.convergence_factor, f.par_hue, f.combined_energy);
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
}

void write_summary_json(std::ostream& out, const AnalysisSummary& s) {
  out << fmt::format(
      "{{\"summary\":{{\"frames\":{},\"beats\":{{\"bass\":{},\"mids\":{},\"highs\":{}}},\"superbeats\":{},"
      "\"sample_rate\":{},\"hop_size\":{}}}}}\n",
      s.frames, s.beats[0], s.beats[1], s.beats[2], s.superbeats, s.sample_rate, s.hop_size);
}

int run_analyze_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"Runs Beatforge's audio analysis and reactive engine over a WAV/FLAC file", "beatforge-analyze"};
  std::string file;
  bool json = false;
  app.add_option("FILE", file, "Audio file (WAV, FLAC, anything libsndfile reads)")->required();
  app.add_flag("--json", json, "One JSON object per analysis frame, then a summary object");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    err << app.help() << "beatforge-analyze: error: " << e.what() << "\n";
    return 2;
  }

  try {
    const AnalysisSummary summary = analyze_file(file, [&](const AnalysisFrame& f) {
      if (json) {
        write_frame_json(out, f);
        return;
      }
      std::string beats;
      for (int b = 0; b < NUM_BANDS; ++b) {
        if (f.beats[b]) beats += fmt::format(" BEAT:{}", BAND_NAMES[b]);
      }
      out << fmt::format("{:6d}  bands {:.3f} {:.3f} {:.3f}  smoothed {:.3f} {:.3f} {:.3f}  lull {:.2f}{}{}\n",
                         f.frame, f.bands[0], f.bands[1], f.bands[2], f.smoothed[0], f.smoothed[1], f.smoothed[2],
                         f.lull_factor, f.superbeat_active ? " SUPERBEAT" : "", beats);
    });
    if (json) {
      write_summary_json(out, summary);
    } else {
      out << fmt::format("frames {}  beats bass {} mids {} highs {}  superbeats {}  ({} Hz, hop {})\n",
                         summary.frames, summary.beats[0], summary.beats[1], summary.beats[2], summary.superbeats,
                         summary.sample_rate, summary.hop_size);
    }
    out.flush();
    return 0;
  } catch (const std::exception& e) {
    err << "beatforge-analyze: cannot read '" << file << "': " << e.what() << "\n";
    return 1;
  }
}

}  // namespace beatforge
