// Reads what a capture delivers (s16le mono on stdin) while a steady sine of known frequency
// plays into the captured sink, and counts what went wrong: samples missing against the wall
// clock, and breaks in the sine (a dropped or repeated stretch shows as a step no sine of that
// frequency and level can make). The measuring end of bench/capture_buffer.sh: prints its line
// after SECONDS of sound, then drains the input until it ends.
//
//   parec ... | capture_check SECONDS RATE FREQ
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: capture_check SECONDS RATE FREQ\n");
    return 2;
  }
  const double seconds = std::stod(argv[1]);
  const double rate = std::stod(argv[2]);
  const double freq = std::stod(argv[3]);
  // Largest step between neighbours of a full-scale sine, with room for the sink's rounding.
  const double max_step = 1.5 * 2 * M_PI * freq / rate * 32768.0 + 64;

  using Clock = std::chrono::steady_clock;
  std::int16_t buf[4096];
  std::int64_t samples = 0, breaks = 0, zeros_run = 0, silent_gaps = 0;
  bool started = false, have_prev = false;
  std::int16_t prev = 0;
  Clock::time_point first{};
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n / 2; ++i) {
      const std::int16_t v = buf[i];
      // Count from the first sound: the stream opens with silence until the tone reaches it.
      if (!started) {
        if (v == 0) continue;
        started = true;
        first = Clock::now();
      }
      ++samples;
      if (have_prev && std::abs(static_cast<int>(v) - prev) > max_step) ++breaks;
      zeros_run = v == 0 ? zeros_run + 1 : 0;
      if (zeros_run == 8) ++silent_gaps;  // a sine is never zero eight samples in a row
      prev = v;
      have_prev = true;
    }
    if (started && std::chrono::duration<double>(Clock::now() - first).count() >= seconds) break;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - first).count();
  const double expected = elapsed * rate;
  std::printf("samples %lld of %.0f expected (%.3f%%), breaks %lld, silent gaps %lld\n",
              static_cast<long long>(samples), expected, 100.0 * static_cast<double>(samples) / expected,
              static_cast<long long>(breaks), static_cast<long long>(silent_gaps));
  std::fflush(stdout);
  // Keep reading until the capture is stopped, so the caller can still measure it.
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
