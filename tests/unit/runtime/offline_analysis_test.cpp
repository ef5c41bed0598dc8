#include "runtime/offline_analysis.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cmath>
#include <regex>
#include <set>
#include <sstream>

#include "audio_fakes.h"
#include "core/json.h"
#include "support/beat_eval.h"
#include "support/dance_loop.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

std::vector<AnalysisFrame> analyse(const std::filesystem::path& wav, AnalysisSummary* summary = nullptr) {
  std::vector<AnalysisFrame> frames;
  const AnalysisSummary s = analyze_file(wav, [&](const AnalysisFrame& f) { frames.push_back(f); });
  if (summary != nullptr) *summary = s;
  return frames;
}

struct OfflineAnalysis : ::testing::Test {
  test::TempDir dir;
};

// A band at its own running average has ratio 1: ((1 - 0.7) * 1.5) ^ 0.7 = 0.45 ^ 0.7.
const double SETTLED_MIDS = std::pow(0.45, 0.7);  // 0.5718

TEST_F(OfflineAnalysis, steady_990_hz_tone_settles_at_the_agc_figures) {
  // 990.5 Hz is bin 46 exactly: all its energy is in the mids. Bass and highs only see
  // leakage and quantisation noise far below the 1e-6 baseline floor, so they stay 0.
  const auto wav = test::sox_wav(dir.path(), "tone.wav", {"synth", "12", "sine", "990.5", "vol", "0.5"});
  AnalysisSummary summary;
  const auto frames = analyse(wav, &summary);
  ASSERT_EQ(frames.size(), 360U);  // 12 s x 44100 / 1470
  EXPECT_EQ(summary.frames, 360);
  EXPECT_EQ(summary.hop_size, 1470);
  const AnalysisFrame& last = frames.back();
  EXPECT_NEAR(last.bands[1], SETTLED_MIDS, 1e-3);
  EXPECT_NEAR(last.smoothed[1], SETTLED_MIDS, 1e-3);
  EXPECT_EQ(last.smoothed[0], 0.0);
  EXPECT_EQ(last.smoothed[2], 0.0);
  EXPECT_EQ(last.bands[0], 0.0);
  EXPECT_EQ(last.bands[2], 0.0);
}

TEST_F(OfflineAnalysis, kick_track_beats_on_the_bass_once_per_kick_after_the_first) {
  // 12 kicks of 0.1 s every 0.5 s. Kick k starts at sample 22050 k; frame n's 2048-sample
  // window ends at sample 1470 n, so it overlaps kick k exactly for n in 15k+1 .. 15k+4.
  const auto wav = test::sox_wav(dir.path(), "kick.wav",
                                 {"synth", "0.1", "sine", "60", "vol", "0.9", "pad", "0", "0.4", "repeat", "11"});
  AnalysisSummary summary;
  const auto frames = analyse(wav, &summary);
  ASSERT_EQ(frames.size(), 180U);
  std::set<std::int64_t> kicks_with_beats;
  std::int64_t beats = 0;
  for (const auto& f : frames) {
    if (!f.beats[0]) continue;
    ++beats;
    const std::int64_t offset = (f.frame - 1) % 15;
    EXPECT_LE(offset, 3) << "bass beat outside a kick at frame " << f.frame;
    kicks_with_beats.insert((f.frame - 1) / 15);
  }
  for (std::int64_t k = 1; k < 12; ++k) EXPECT_TRUE(kicks_with_beats.count(k)) << "no bass beat for kick " << k;
  // One cluster per kick: at most the frames of one kick, and a cluster per kick.
  EXPECT_GE(beats, 11);
  EXPECT_EQ(summary.beats[0], beats);
}

TEST_F(OfflineAnalysis, input_below_the_noise_floor_is_silence_and_quiet_music_above_it_keeps_its_beats) {
  const std::vector<std::string> kick = {"synth", "0.1", "sine", "60", "pad", "0", "0.4", "repeat", "11"};
  auto with_volume = [&](const char* volume) {
    std::vector<std::string> args = kick;
    args.insert(args.begin() + 4, {"vol", volume});
    return args;
  };
  struct Case {
    const char* what;
    std::vector<std::string> sox;
  };
  // Hiss between tracks: every frame quiet, no beat, and the lull confirmed.
  for (const Case& c : {Case{"digital silence", {"synth", "6", "whitenoise", "vol", "0"}},
                        Case{"white noise at -70 dBFS", {"synth", "6", "whitenoise", "vol", "-70dB"}}}) {
    const auto frames = analyse(test::sox_wav(dir.path(), "quiet.wav", c.sox));
    ASSERT_GE(frames.size(), 170U) << c.what;
    for (const auto& f : frames) {
      EXPECT_EQ(f.bands, (Triple{0.0, 0.0, 0.0})) << c.what << " frame " << f.frame;
      EXPECT_FALSE(f.beats[0] || f.beats[1] || f.beats[2]) << c.what << " frame " << f.frame;
    }
    EXPECT_EQ(frames.back().lull_factor, 1.0) << c.what;
  }
  // A kick loop 40 dB down is still music: the same beats on the same frames as at full scale.
  auto beat_frames = [&](const char* volume) {
    std::vector<std::int64_t> out;
    for (const auto& f : analyse(test::sox_wav(dir.path(), "kick.wav", with_volume(volume)))) {
      if (f.beats[0] || f.beats[1] || f.beats[2]) out.push_back(f.frame);
    }
    return out;
  };
  const auto loud = beat_frames("0.9");
  ASSERT_GE(loud.size(), 11U);
  EXPECT_EQ(beat_frames("0.009"), loud);
}

TEST_F(OfflineAnalysis, three_tones_stepped_in_together_fire_one_superbeat_of_four_frames) {
  // 2 s of silence, then one tone per band (bins 6, 46 and 371) held for 3 s. At the step
  // every band jumps far above its silent average (intensity 1, smoothed 0.85 > 0.65); held
  // tones settle at 0.572 / 0.572 / 0.238, never all below 0.55, so it never re-arms.
  const auto wav = test::sox_wav(dir.path(), "three.wav",
                                 {"synth", "3", "sine", "129.2", "sine", "990.5", "sine", "7988.8", "channels", "3",
                                  "remix", "-", "pad", "2", "0"});
  AnalysisSummary summary;
  const auto frames = analyse(wav, &summary);
  std::vector<std::int64_t> active;
  for (const auto& f : frames) {
    if (f.superbeat_active) active.push_back(f.frame);
  }
  ASSERT_EQ(active.size(), 4U);
  EXPECT_EQ(active[3] - active[0], 3);
  EXPECT_EQ(summary.superbeats, 1);
  // The step is at sample 88200, the end of frame 60: the first frame that sees it is 61.
  EXPECT_GE(active[0], 61);
  EXPECT_LE(active[0], 62);
}

TEST_F(OfflineAnalysis, lull_confirmed_after_45_quiet_frames) {
  // 2 s of a mids tone, then 3 s of silence. The tone ends at sample 88200 (end of frame 60).
  // Frame 61's window [87622, 89670) still holds the tone's abrupt end, whose broadband edge
  // lifts every band far above its near-zero average. Frame 62's window [89092, 91140) holds
  // only silence: every smoothed band falls under the gate (0.05 x 0.85 < 0.08), so frame 62
  // is the first quiet frame and frame 106 the 45th.
  const auto wav = test::sox_wav(dir.path(), "lull.wav",
                                 {"synth", "2", "sine", "990.5", "vol", "0.5", "pad", "0", "3"});
  const auto frames = analyse(wav);
  ASSERT_GE(frames.size(), 110U);
  EXPECT_EQ(frames[61 - 1].lull_factor, 0.0);
  EXPECT_NEAR(frames[62 - 1].lull_factor, 1.0 / 45.0, 1e-9);
  EXPECT_NEAR(frames[105 - 1].lull_factor, 44.0 / 45.0, 1e-9);
  EXPECT_EQ(frames[106 - 1].lull_factor, 1.0);
}

TEST_F(OfflineAnalysis, a_48000_hz_stereo_file_is_analysed_at_its_own_rate_on_its_first_channel) {
  // Left: the mids tone; right: silence-free noise that must be ignored.
  const auto wav = test::sox_wav(dir.path(), "stereo48k.wav",
                                 {"synth", "2", "sine", "990.5", "whitenoise", "vol", "0.5"}, 48000, 2);
  AnalysisSummary summary;
  const auto frames = analyse(wav, &summary);
  EXPECT_EQ(summary.sample_rate, 48000);
  EXPECT_EQ(summary.hop_size, 1600);
  EXPECT_EQ(frames.size(), 60U);
  EXPECT_EQ(frames.back().bands[2], 0.0);  // white noise on the right would fill the highs
}

TEST_F(OfflineAnalysis, cli_prints_one_json_object_per_frame_and_a_summary) {
  const auto wav = test::sox_wav(dir.path(), "short.wav", {"synth", "1", "sine", "990.5", "vol", "0.5"});
  std::ostringstream out;
  std::ostringstream err;
  const std::string file = wav.string();
  const char* argv[] = {"beatforge-analyze", file.c_str(), "--json"};
  ASSERT_EQ(run_analyze_cli(3, argv, out, err), 0) << err.str();
  std::istringstream lines(out.str());
  std::string line;
  std::vector<Json> objects;
  while (std::getline(lines, line)) objects.push_back(Json::parse(line));
  ASSERT_EQ(objects.size(), 31U);  // 30 frames + summary
  const Json expected_keys =
      Json::array({"frame", "bands", "smoothed", "beat_energy", "beat_hue", "beats", "lull_factor",
                   "superbeat_active", "buildup_factor", "convergence_factor", "par_hue", "combined_energy", "bpm",
                   "locked", "confidence", "grid_beat", "bar_beat"});
  Json keys = Json::array();
  for (auto it = objects[0].begin(); it != objects[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(objects[0]["frame"], 1);
  EXPECT_EQ(objects[0]["beats"], Json::array({false, false, false}));
  EXPECT_EQ(objects.back()["summary"]["frames"], 30);

  const char* missing[] = {"beatforge-analyze", "/nonexistent/file.wav"};
  std::ostringstream out2;
  std::ostringstream err2;
  EXPECT_EQ(run_analyze_cli(2, missing, out2, err2), 1);
  EXPECT_NE(err2.str().find("/nonexistent/file.wav"), std::string::npos);
  const char* none[] = {"beatforge-analyze"};
  EXPECT_EQ(run_analyze_cli(1, none, out2, err2), 2);
}

std::string md5_of(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string analyse_json(const std::string& file) {
  std::ostringstream out, err;
  const char* argv[] = {"beatforge-analyze", file.c_str(), "--json"};
  EXPECT_EQ(run_analyze_cli(3, argv, out, err), 0) << err.str();
  return out.str();
}

// The analysis and the reactive engine are as they were before the beat tracker joined them:
// with the tracker's fields taken out, the output is byte for byte the one pinned here.
TEST_F(OfflineAnalysis, the_fields_before_the_trackers_are_byte_identical_to_the_pinned_output) {
  const auto loop = dir.path() / "house.wav";
  ASSERT_TRUE(test::write_loop(test::render_loop(*test::find_loop_style("house")), loop.string()));
  const std::regex tracker_fields(R"(,"bpm":[^,]*,"locked":[a-z]*,"confidence":[^,]*,"grid_beat":[a-z]*,"bar_beat":[0-9]|,"grid_beats":[0-9]+)");
  const struct {
    std::string file;
    const char* md5;
  } pinned[] = {{EXAMPLE_KICK, "2a02dacbe22434fc77c1af2ed5e0dd57"}, {loop.string(), "ed23b6e925d098066137d1d8be713f8f"}};
  for (const auto& p : pinned) {
    const std::string out = analyse_json(p.file);
    ASSERT_NE(out.find("\"grid_beat\""), std::string::npos);
    EXPECT_EQ(md5_of(std::regex_replace(out, tracker_fields, "")), p.md5) << p.file;
  }
}

// Per frame the tempo, the lock and the grid's beats; --beats prints the same beats, each on the
// loop's true grid once locked, with its place in the bar.
TEST_F(OfflineAnalysis, the_tracker_finds_the_loops_tempo_and_beats_per_frame_and_with_beats) {
  const test::RenderedLoop loop = test::render_loop(*test::find_loop_style("house"));
  const auto wav = dir.path() / "house.wav";
  ASSERT_TRUE(test::write_loop(loop, wav.string()));
  AnalysisSummary summary;
  const auto frames = analyse(wav, &summary);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.back().locked);
  EXPECT_NEAR(frames.back().bpm, 128.0, 0.5);
  EXPECT_GT(frames.back().confidence, 0.5);
  std::vector<double> frame_beats;
  for (const AnalysisFrame& f : frames) {
    // A grid beat's frame is the one whose span holds it: its middle is within half a frame
    // of the beat.
    if (f.grid_beat) frame_beats.push_back((static_cast<double>(f.frame) - 0.5) * summary.hop_size / summary.sample_rate);
  }
  EXPECT_EQ(summary.grid_beats, static_cast<std::int64_t>(frame_beats.size()));
  EXPECT_GE(test::score_beats(frame_beats, loop.beats, 0.5 / 30.0 + 0.004, 4.0).f_measure, 0.95);

  std::ostringstream out, err;
  const std::string file = wav.string();
  const char* argv[] = {"beatforge-analyze", file.c_str(), "--beats"};
  ASSERT_EQ(run_analyze_cli(3, argv, out, err), 0) << err.str();
  std::istringstream lines(out.str());
  std::vector<double> printed;
  double t = 0.0;
  int bar = 0;
  int bars_right = 0, bars_told = 0;
  while (lines >> t >> bar) {
    printed.push_back(t);
    for (std::size_t k = 0; k < loop.beats.size(); ++k) {
      if (bar > 0 && std::abs(loop.beats[k] - t) < 0.035) {
        ++bars_told;
        bars_right += loop.bar_beats[k] == bar ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(printed.size(), frame_beats.size());
  EXPECT_GE(test::score_beats(printed, loop.beats, 0.035, 4.0).f_measure, 0.95);
  EXPECT_GT(bars_told, 20);
  EXPECT_EQ(bars_right, bars_told);

  const char* both[] = {"beatforge-analyze", file.c_str(), "--beats", "--json"};
  EXPECT_EQ(run_analyze_cli(4, both, out, err), 2) << "--beats and --json exclude each other";
}

}  // namespace
}  // namespace beatforge
