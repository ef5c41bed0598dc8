/*
 * Writes the track in small blocking chunks and, after each one, turns the stream's latency into
 * an estimate of when the first sample sounded. Each estimate is taken on both clocks, and the
 * medians become the result, so a few late wake-ups barely move it. A failed write ends the loop
 * but keeps the estimates gathered so far.
 */
#include "support/pulse_player.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace beatforge::test {
namespace {

template <typename Clock>
double seconds_now() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// Takes a copy, so sorting leaves the caller's order alone; an even count gives the upper middle
// value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

bool play_through_pulse(const std::vector<float>& samples, int sample_rate, int channels, const std::string& sink,
                        PlayedAt& played, std::string& error) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = static_cast<std::uint32_t>(sample_rate);
  spec.channels = static_cast<std::uint8_t>(channels);
  // Counts floats, not frames: 44100 Hz stereo gives 441 * 2 = 882.
  const std::size_t chunk = static_cast<std::size_t>(sample_rate / 100) * static_cast<std::size_t>(channels);
  // A short buffer: each write waits for the sink, so the times below are taken in real time.
  pa_buffer_attr attr{};
  attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(3 * chunk * sizeof(float));
  int code = 0;
  pa_simple* out =
      pa_simple_new(nullptr, "beatforge tests", PA_STREAM_PLAYBACK, sink.c_str(), "track", &spec, nullptr, &attr, &code);
  if (out == nullptr) {
    error = std::string("cannot play into ") + sink + ": " + pa_strerror(code);
    return false;
  }
  std::vector<double> steady, system;
  std::size_t written = 0;
  while (written < samples.size()) {
    const std::size_t n = std::min(chunk, samples.size() - written);
    if (pa_simple_write(out, samples.data() + written, n * sizeof(float), &code) < 0) {
      error = std::string("playing stopped: ") + pa_strerror(code);
      break;
    }
    written += n;
    const pa_usec_t latency = pa_simple_get_latency(out, &code);
    if (latency == static_cast<pa_usec_t>(-1)) continue;
    // The last sample written sounds `latency` from now; sample 0 that much before it.
    const double back = static_cast<double>(written / static_cast<std::size_t>(channels)) / sample_rate -
                        static_cast<double>(latency) / 1e6;
    // With 88200 stereo floats written at 44100 Hz and 30 ms latency, `back` is 1.0 - 0.03 = 0.97
    // s.
    steady.push_back(seconds_now<std::chrono::steady_clock>() - back);
    system.push_back(seconds_now<std::chrono::system_clock>() - back);
  }
  // Lets the queued tail sound before the stream is freed.
  pa_simple_drain(out, &code);
  pa_simple_free(out);
  if (steady.empty()) {
    if (error.empty()) error = "the sink never told its latency";
    return false;
  }
  played = {median(steady), median(system)};
  // After a failed write `played` may be filled, yet the answer is false.
  return error.empty();
}

}  // namespace beatforge::test
