/*
 * Plays an audio file through the show's analysis without real-time pacing and reports the result
 * per frame, per beat or as a summary. In analyze_file the band levels pass through gain control
 * and the reactive engine on the calling thread, while FrameTracker runs the beat tracker over the
 * same file on a second thread with its own reader. The two are joined by frame number: at()
 * blocks until the tracker has reached the frame asked for. track_file_beats uses the same block
 * loop, run_tracker, with no second thread. run_analyze_cli picks between the two and turns the
 * outcome into text and an exit status.
 */
#include "runtime/offline_analysis.h"

#include <CLI/CLI.hpp>
#include <fmt/compile.h>
#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/analyzer.h"
#include "audio/file_levels.h"
#include "audio/file_source.h"
#include "beat/beat_tracker.h"
#include "core/state.h"
#include "reactive/engine.h"

namespace beatforge {

namespace {

// Feeds a file's first channel to a beat tracker in blocks of `block` samples, as the capture
// hands them to the live one; calls on_block(block number from 1, beat fired in it or none).
template <typename OnBlock>
void run_tracker(AudioFileReader& reader, std::size_t block, OnBlock&& on_block) {
  BeatTracker tracker(reader.sample_rate());
  std::vector<float> rows;
  std::vector<float> mono(block);
  // The stride through the interleaved rows; held at 1 or more so that the index below still
  // advances if the reader reports no channels.
  const auto channels = static_cast<std::size_t>(std::max(1, reader.channels()));
  std::int64_t n = 0;
  for (;;) {
    const std::size_t got = reader.read(rows, block);
    if (got == 0) break;
    // With two channels, mono[3] comes from rows[6], the left sample of the fourth row.
    for (std::size_t i = 0; i < got; ++i) mono[i] = rows[i * channels];
    const auto fired = tracker.push(mono.data(), got);
    // n is raised before the call, so the first block is number 1, matching the 1-based frame
    // numbers that at() is asked for.
    on_block(++n, tracker, fired);
    // A short block is the last one. It has already been pushed and reported, so leaving here
    // loses no samples.
    if (got < block) break;
  }
}

// What the tracker said right after one block. The defaults mean no tempo and no beat, and they
// also stand for frames the tracker never reached.
struct TrackedFrame {
  double bpm = 0.0;
  double confidence = 0.0;
  bool locked = false;
  bool grid_beat = false;
  int bar_beat = 0;
};

// The tracker's view of every analysis frame, worked out on a thread of its own beside the
// frame analysis, which waits for each frame's view before it hands the frame on.
class FrameTracker {
 public:
  // Opens a reader separate from the caller's, since both threads move through the file at their
  // own pace. If opening throws, no thread has been started yet.
  FrameTracker(const std::filesystem::path& path, int hop) : reader_(path) {
    // Slot 0 stays unused and the last block may be partial, hence the 2 extra. With 1000 samples
    // and a hop of 300, the size is 3 + 2 = 5, and blocks 1 to 4 fill slots 1 to 4. The vector
    // must not be resized after this, because the other thread writes into it without a lock.
    frames_.resize(static_cast<std::size_t>(reader_.frames() / std::max(1, hop)) + 2);
    thread_ = std::thread([this, hop] {
      try {
        run_tracker(reader_, static_cast<std::size_t>(hop),
                    [this](std::int64_t k, const BeatTracker& tracker, const std::optional<TrackedBeat>& fired) {
                      const auto i = static_cast<std::size_t>(k);
                      // A file can yield more blocks than its stated length promised. Those are
                      // dropped here, and at() answers with defaults for them once the run is
                      // over.
                      if (i >= frames_.size()) return;
                      const TrackerStatus& s = tracker.status();
                      TrackedFrame& f = frames_[i];
                      f.bpm = s.bpm;
                      f.confidence = s.confidence;
                      f.locked = s.state == TrackerState::locked;
                      f.grid_beat = fired.has_value();
                      f.bar_beat = fired ? fired->bar_beat : 0;
                      // Stored only after the slot's fields are written. The release order pairs
                      // with the acquire load in at(), so a reader that sees k also sees the whole
                      // of slot k.
                      ready_.store(k, std::memory_order_release);
                      ready_.notify_one();
                    });
      } catch (...) {
        // The frames without a view report no tempo; the analysis itself goes on.
      }
      // Nothing more comes: a frame still waited for gets no view.
      ready_.store(std::numeric_limits<std::int64_t>::max(), std::memory_order_release);
      // Reached after a normal end and after an exception alike; without the final store and this
      // wake-up, at() could sleep forever on a frame that gets no view.
      ready_.notify_one();
    });
  }
  ~FrameTracker() {
    // Destroying a joinable std::thread ends the program, so the join is needed even when the
    // analysis throws. It then waits until the tracker has gone through the rest of the file.
    if (thread_.joinable()) thread_.join();
  }
  FrameTracker(const FrameTracker&) = delete;
  FrameTracker& operator=(const FrameTracker&) = delete;

  // Sleeps until the tracker has been through frame k (or the file), not spinning a core the
  // analysis's own threads want.
  TrackedFrame at(std::int64_t k) {
    // wait() returns once the value differs from `seen`, which may still be short of k. Waiting
    // for frame 5 with 2 ready can wake at 3, so the value is loaded and compared again.
    for (std::int64_t seen = ready_.load(std::memory_order_acquire); seen < k;
         seen = ready_.load(std::memory_order_acquire)) {
      ready_.wait(seen, std::memory_order_acquire);
    }
    const auto i = static_cast<std::size_t>(k);
    // Past the table, as for frames beyond the stated length, the answer is a default view instead
    // of a read out of range.
    return i < frames_.size() ? frames_[i] : TrackedFrame{};
  }

 private:
  AudioFileReader reader_;
  // Slot k is written by the tracker thread alone and may be read only once ready_ is at least k.
  std::vector<TrackedFrame> frames_;
  std::atomic<std::int64_t> ready_{0};  // the last frame with a view; the largest value once done
  std::thread thread_;
};

}  // namespace

void track_file_beats(const std::filesystem::path& path, const std::function<void(const FileBeat&)>& on_beat) {
  AudioFileReader reader(path);
  // The same block size as in analyze_file, so the tracker gets the same pushes in both and the
  // beats agree.
  const auto block = static_cast<std::size_t>(hop_size_for(reader.sample_rate(), FRAMERATE));
  run_tracker(reader, block, [&](std::int64_t, const BeatTracker&, const std::optional<TrackedBeat>& fired) {
    if (fired && on_beat) on_beat(FileBeat{fired->time, fired->bar_beat, fired->locked});
  });
}

AnalysisSummary analyze_file(const std::filesystem::path& path,
                             const std::function<void(const AnalysisFrame&)>& on_frame) {
  AudioFileReader reader(path);
  // The live engine's analysis at the file's own rate: same window, hop and gain control.
  const int hop = hop_size_for(reader.sample_rate(), FRAMERATE);
  BandAnalyzer analyzer(reader.sample_rate(), FFT_SIZE, FRAMERATE, DEFAULT_NOISE_FLOOR_DB);
  // The reactive engine writes its results into this private state, and the callback below reads
  // them back from there.
  auto state = std::make_shared<ShowState>();
  ReactiveEngine reactive(state, FRAMERATE);
  const DirectorParams params;
  // Starts the tracker thread now so it can run ahead of the analysis; its destructor joins that
  // thread on every way out.
  FrameTracker tracked(path, hop);

  AnalysisSummary summary;
  summary.sample_rate = reader.sample_rate();
  summary.hop_size = hop;
  // One object reused for each frame: on_frame gets a reference to it and must copy what it wants
  // to keep.
  AnalysisFrame frame;
  measure_file_levels(reader, hop, FFT_SIZE, DEFAULT_NOISE_FLOOR_DB, [&](const Triple& levels) {
    const Triple bands = analyzer.apply_levels(levels);
    // Must come before the reads below, which pick up what this call left in state->frame.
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
    // Joins the two threads' results: the tick must count from 1 and advance once per hop, as the
    // tracker's block number does, or the beats land on the wrong frames.
    const TrackedFrame t = tracked.at(frame.frame);
    frame.bpm = t.bpm;
    frame.locked = t.locked;
    frame.confidence = t.confidence;
    frame.grid_beat = t.grid_beat;
    frame.bar_beat = t.bar_beat;
    summary.grid_beats += t.grid_beat ? 1 : 0;
    ++summary.frames;
    for (int b = 0; b < NUM_BANDS; ++b) summary.beats[b] += events.beats[b] ? 1 : 0;
    // Counts a superbeat on the single frame where its counter reads SUPERBEAT_FRAMES - 1, not on
    // each frame it stays active.
    if (f.superbeat_frames.load() == SUPERBEAT_FRAMES - 1 && frame.superbeat_active) ++summary.superbeats;
    if (on_frame) on_frame(frame);
  });
  return summary;
}

namespace {

// Formats are compiled: parsing them again for each of a long file's frames was a visible
// part of the run.
void append_triple(fmt::memory_buffer& buf, const char* key, const Triple& t) {
  // Begins with a comma, so it can only follow an earlier field of the same object.
  fmt::format_to(std::back_inserter(buf), FMT_COMPILE(",\"{}\":[{},{},{}]"), key, t[0], t[1], t[2]);
}

}  // namespace

// Builds the line in memory and hands it to the stream in one write. The object opened by the
// first format call is closed by the last one.
void write_frame_json(std::ostream& out, const AnalysisFrame& f) {
  fmt::memory_buffer buf;
  fmt::format_to(std::back_inserter(buf), FMT_COMPILE("{{\"frame\":{}"), f.frame);
  append_triple(buf, "bands", f.bands);
  append_triple(buf, "smoothed", f.smoothed);
  append_triple(buf, "beat_energy", f.beat_energy);
  append_triple(buf, "beat_hue", f.beat_hue);
  // Without a precision fmt writes the shortest digits that read back as the same value, whereas
  // bpm and confidence below are rounded to three places.
  fmt::format_to(std::back_inserter(buf),
                 FMT_COMPILE(",\"beats\":[{},{},{}],\"lull_factor\":{},\"superbeat_active\":{},\"buildup_factor\":{},"
                             "\"convergence_factor\":{},\"par_hue\":{},\"combined_energy\":{}"),
                 f.beats[0], f.beats[1], f.beats[2], f.lull_factor, f.superbeat_active, f.buildup_factor,
                 f.convergence_factor, f.par_hue, f.combined_energy);
  // The tracker's fields come last: the fields before them are the same as before it existed.
  fmt::format_to(std::back_inserter(buf),
                 FMT_COMPILE(",\"bpm\":{:.3f},\"locked\":{},\"confidence\":{:.3f},\"grid_beat\":{},\"bar_beat\":{}}}\n"),
                 f.bpm, f.locked, f.confidence, f.grid_beat, f.bar_beat);
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
}

void write_summary_json(std::ostream& out, const AnalysisSummary& s) {
  out << fmt::format(
      "{{\"summary\":{{\"frames\":{},\"beats\":{{\"bass\":{},\"mids\":{},\"highs\":{}}},\"superbeats\":{},"
      "\"sample_rate\":{},\"hop_size\":{},\"grid_beats\":{}}}}}\n",
      s.frames, s.beats[0], s.beats[1], s.beats[2], s.superbeats, s.sample_rate, s.hop_size, s.grid_beats);
}

// Exit status 0 is success or help, 1 a failure during the run, 2 a bad command line.
int run_analyze_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"Runs Beatforge's audio analysis and reactive engine over a WAV/FLAC file", "beatforge-analyze"};
  std::string file;
  bool json = false;
  bool beats = false;
  app.add_option("FILE", file, "Audio file (WAV, FLAC, anything libsndfile reads)")->required();
  auto* json_flag = app.add_flag("--json", json, "One JSON object per analysis frame, then a summary object");
  app.add_flag("--beats", beats,
               "One line per beat of the tracked grid: its time in seconds from the file's start and its place "
               "in the bar (1-4, 0 when not known)")
      ->excludes(json_flag);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a ParseError, so its handler has to stand first or --help would end as
    // an error with status 2.
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    err << app.help() << "beatforge-analyze: error: " << e.what() << "\n";
    return 2;
  }

  try {
    // Beat mode needs the tracker alone, so it returns before the full analysis starts.
    if (beats) {
      track_file_beats(file, [&](const FileBeat& b) { out << fmt::format("{:.4f} {}\n", b.time, b.bar_beat); });
      out.flush();
      return 0;
    }
    const AnalysisSummary summary = analyze_file(file, [&](const AnalysisFrame& f) {
      if (json) {
        write_frame_json(out, f);
        return;
      }
      // Each optional part brings its own leading space, so a frame with no events ends right
      // after the tempo.
      std::string band_beats;
      for (int b = 0; b < NUM_BANDS; ++b) {
        if (f.beats[b]) band_beats += fmt::format(" BEAT:{}", BAND_NAMES[b]);
      }
      out << fmt::format("{:6d}  bands {:.3f} {:.3f} {:.3f}  smoothed {:.3f} {:.3f} {:.3f}  lull {:.2f}  bpm {:.1f}{}{}{}{}\n",
                         f.frame, f.bands[0], f.bands[1], f.bands[2], f.smoothed[0], f.smoothed[1], f.smoothed[2],
                         f.lull_factor, f.bpm, f.locked ? " LOCKED" : "",
                         f.grid_beat ? fmt::format(" GRID:{}", f.bar_beat) : std::string(),
                         f.superbeat_active ? " SUPERBEAT" : "", band_beats);
    });
    if (json) {
      write_summary_json(out, summary);
    } else {
      out << fmt::format("frames {}  beats bass {} mids {} highs {}  superbeats {}  grid beats {}  ({} Hz, hop {})\n",
                         summary.frames, summary.beats[0], summary.beats[1], summary.beats[2], summary.superbeats,
                         summary.grid_beats, summary.sample_rate, summary.hop_size);
    }
    out.flush();
    return 0;
  } catch (const std::exception& e) {
    // Lines printed before the failure stay in the output, since frames are written as they are
    // analysed.
    err << "beatforge-analyze: cannot read '" << file << "': " << e.what() << "\n";
    return 1;
  }
}

}  // namespace beatforge
