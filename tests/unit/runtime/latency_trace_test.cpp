/*
 * Plays blocks of known content through an engine with a fake audio host and checks the text file
 * left by the trace writer. The writer is set as block observer before the engine starts, and the
 * file is read after it stops. Lines must come in block order.
 */
#include "runtime/latency_trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "audio_fakes.h"
#include "platform/clock.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

// Has to read the steady clock, because its values are compared directly with the times in the
// trace.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Three blocks through a running engine: silent, loud from sample 1000, and one longer than the
// analysis window (only its tail is kept) loud from sample 2500 of its full length.
TEST(LatencyTrace, one_line_per_block_with_hand_over_time_and_first_loud_sample) {
  test::TempDir dir;
  const auto path = dir.path() / "trace.txt";
  auto host = std::make_shared<test::FakeHost>();
  host->list = {test::input(0, "Monitor of Built-in Audio", "ALSA")};
  AudioBackends backends;
  backends.host = host;
  backends.platform = Platform::Linux;
  backends.out = [](const std::string&) {};
  AudioEngine engine({}, backends);
  auto writer = latency_trace_writer(path);
  ASSERT_TRUE(writer);
  engine.set_block_observer(writer);
  ASSERT_TRUE(engine.start());

  // 0.01 must still count as quiet, which gives -1 as the first loud sample.
  std::vector<float> quiet(1470, 0.01f);
  std::vector<float> click(1470, 0.0f);
  std::fill(click.begin() + 1000, click.end(), 0.5f);
  std::vector<float> long_block(3000, 0.0f);
  // A negative sample, so loudness has to be judged by size and not by sign. The expected 2500 is
  // counted from the start of the full block.
  long_block[2500] = -0.2f;
  const std::int64_t before = steady_ns();
  host->last_callback(quiet.data(), quiet.size(), 1);
  host->last_callback(click.data(), click.size(), 1);
  host->last_callback(long_block.data(), long_block.size(), 1);
  // Analysis runs apart from the callbacks, so the test waits for three blocks, but for ten
  // seconds at most so that a stuck engine fails instead of hanging.
  const double deadline = mono_now() + 10.0;
  while (engine.frames_analyzed() < 3 && mono_now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  engine.stop();
  const std::int64_t after = steady_ns();

  std::ifstream in(path);
  std::vector<std::tuple<std::int64_t, long, long>> lines;
  std::int64_t at = 0, latency = -1;
  long length = 0, first = 0;
  // Stops at the first line that does not give four numbers, so a malformed trace shows up as a
  // wrong line count.
  while (in >> at >> length >> first >> latency) {
    lines.emplace_back(at, length, first);
    EXPECT_EQ(latency, 0) << "this host tells no latency";
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(std::get<1>(lines[0]), 1470);
  EXPECT_EQ(std::get<2>(lines[0]), -1);
  EXPECT_EQ(std::get<2>(lines[1]), 1000);
  EXPECT_EQ(std::get<1>(lines[2]), 3000);
  EXPECT_EQ(std::get<2>(lines[2]), 2500);
  EXPECT_GE(std::get<0>(lines[0]), before);
  EXPECT_LE(std::get<0>(lines[0]), std::get<0>(lines[1]));
  EXPECT_LE(std::get<0>(lines[1]), std::get<0>(lines[2]));
  EXPECT_LE(std::get<0>(lines[2]), after);
}

TEST(LatencyTrace, unwritable_path_gives_no_writer) {
  // The result is an empty writer and not an exception, so the caller can simply test it.
  EXPECT_FALSE(latency_trace_writer("/nonexistent-dir/trace.txt"));
}

}  // namespace
}  // namespace beatforge
