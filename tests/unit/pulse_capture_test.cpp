#include "audio/pulse_capture.h"

#include <gtest/gtest.h>

#include "audio_fakes.h"

namespace beatforge {
namespace {

TEST(PulseMonitorBackend, libpulse_records_when_it_can_and_parec_takes_over_with_the_reason_when_it_cannot) {
  auto primary = std::make_shared<test::FakeMonitor>();
  auto fallback = std::make_shared<test::FakeMonitor>();
  auto backend = pulse_monitor_backend(primary, fallback);
  std::vector<std::string> lines;
  const LineSink out = [&](const std::string& line) { lines.push_back(line); };
  auto noop = [](const float*, std::size_t, int, double) {};

  EXPECT_TRUE(backend->start(44100, 1470, noop, out));
  EXPECT_EQ(primary->starts, 1);
  EXPECT_EQ(fallback->starts, 0);
  EXPECT_TRUE(lines.empty());

  primary->start_fails = true;
  EXPECT_TRUE(backend->start(44100, 1470, noop, out));
  EXPECT_EQ(fallback->starts, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"  [PulseAudio] Recording through parec instead"});

  // The monitor source is found with the fallback's tools (pactl comes with parec).
  fallback->available = false;
  fallback->source.reset();
  EXPECT_FALSE(backend->is_available());
  EXPECT_FALSE(backend->find_monitor_source());
}

TEST(PulseCapture, a_server_that_is_not_there_is_refused_with_its_reason) {
  // An address where no server listens: the record stream cannot open.
  setenv("PULSE_SERVER", "unix:/nonexistent/beatforge-test/native", 1);
  PulseCapture capture("bf_null.monitor", 44100, 512, [](const float*, std::size_t, int, double) {});
  std::string error;
  EXPECT_FALSE(capture.start(error));
  EXPECT_FALSE(error.empty());
  capture.stop();  // nothing started: nothing to wait for
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace beatforge
