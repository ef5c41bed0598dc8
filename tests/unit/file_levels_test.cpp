/*
 * Checks that measuring a file in chunks gives the same bands as the live engine. One helper feeds
 * the file to AudioEngine hop by hop and collects its frames; the other lets measure_file_levels
 * produce raw levels and turns them into bands with a BandAnalyzer. The results are compared for
 * exact equality, so both paths must use the same hop, window, frame rate and noise floor.
 */
#include "audio/file_levels.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "audio/analyzer.h"
#include "audio/engine.h"
#include "audio_fakes.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

// What the live engine makes of the file fed to it one hop at a time.
std::vector<Triple> live_bands(const std::filesystem::path& path) {
  AudioFileReader reader(path);
  AudioEngineConfig config;
  config.sample_rate = reader.sample_rate();
  AudioEngine engine(config, AudioBackends{});
  std::vector<Triple> bands;
  engine.set_on_frame([&](const Triple& b) { bands.push_back(b); });
  std::vector<float> block;
  const auto hop = static_cast<std::size_t>(engine.hop_size());
  while (const std::size_t got = reader.read(block, hop)) engine.process_interleaved(block.data(), got, reader.channels());
  return bands;
}

std::vector<Triple> pipeline_bands(const std::filesystem::path& path) {
  AudioFileReader reader(path);
  const int hop = hop_size_for(reader.sample_rate(), FRAMERATE);
  BandAnalyzer analyzer(reader.sample_rate(), FFT_SIZE, FRAMERATE, DEFAULT_NOISE_FLOOR_DB);
  std::vector<Triple> bands;
  // The analyzer runs inside the callback, one call per hop, so the bands come out in the order
  // the levels are handed over.
  measure_file_levels(reader, hop, FFT_SIZE, DEFAULT_NOISE_FLOOR_DB,
                      [&](const Triple& levels) { bands.push_back(analyzer.apply_levels(levels)); });
  return bands;
}

// Frame for frame the same numbers as the live engine, across chunk boundaries, a last
// partial hop, a hop longer than the window and a file shorter than one hop.
TEST(FileLevels, measured_in_chunks_on_two_threads_the_bands_equal_the_live_engine_exactly) {
  test::TempDir dir;
  // frames is the expected number of whole hops at 30 a second: 20.3 s gives 609 and 3 s gives 90.
  // The 0.02 s file has 882 samples, less than one hop of 1470, and gives none.
  struct Case {
    std::string name;
    std::vector<std::string> effects;
    int rate, channels;
    std::size_t frames;
  } cases[] = {
      {"long_stereo.wav", {"synth", "20.3", "sine", "60", "pinknoise", "tremolo", "3", "80", "vol", "0.5"}, 44100, 2, 609},
      {"fast.wav", {"synth", "3", "sine", "990.5", "pinknoise", "vol", "0.3"}, 96000, 1, 90},
      {"short.wav", {"synth", "0.02", "sine", "60"}, 44100, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = test::sox_wav(dir.path(), c.name, c.effects, c.rate, c.channels);
    const auto expected = live_bands(path);
    // Without this count, two results that are both empty or cut short would still compare equal.
    EXPECT_EQ(expected.size(), c.frames);
    EXPECT_EQ(pipeline_bands(path), expected);
  }
}

TEST(FileLevels, an_error_in_the_consumer_ends_the_run_and_propagates) {
  test::TempDir dir;
  const auto path = test::sox_wav(dir.path(), "long.wav", {"synth", "30", "pinknoise"});
  AudioFileReader reader(path);
  int seen = 0;
  EXPECT_THROW(measure_file_levels(reader, 1470, FFT_SIZE, DEFAULT_NOISE_FLOOR_DB,
                                   [&](const Triple&) {
                                     // Thrown with much of the file still unread, so measuring has
                                     // to stop early.
                                     if (++seen == 300) throw std::runtime_error("output closed");
                                   }),
               std::runtime_error);
  // Still 300, so the callback was not called again after it threw.
  EXPECT_EQ(seen, 300);
}

}  // namespace
}  // namespace beatforge
