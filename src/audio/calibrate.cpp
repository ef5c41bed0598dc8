/*
 * Checks the audio path from output back to capture by playing a generated sine and watching
 * whether the engine's last-signal time moves. The engine is only read, so it must already be
 * capturing; the host plays the tone and blocks until it ends. Each outcome, failures included,
 * comes back as the same five-field JSON object.
 */
#include "audio/calibrate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "audio/engine.h"
#include "core/text.h"

namespace beatforge {
namespace {

// No signal seen yet becomes JSON null, not 0, which would mean signal right now.
Json optional_seconds(const std::optional<double>& s) { return s ? Json(*s) : Json(nullptr); }

Json result(bool success, bool played, const Json& before, const Json& after, const Json& error) {
  return Json{{"success", success},
              {"tone_played", played},
              {"seconds_before", before},
              {"seconds_after", after},
              {"error", error}};
}

}  // namespace

std::vector<float> make_calibration_tone(double frequency, double duration, double amplitude, int sample_rate) {
  // A negative duration gives an empty tone.
  const auto n = static_cast<std::size_t>(std::max(0.0, duration * sample_rate));
  std::vector<float> tone(n);
  // At most a quarter of the tone goes to each fade, so the two ramps cannot overlap: 100 samples
  // allow 25 at each end.
  const std::size_t fade = std::min(static_cast<std::size_t>(CALIBRATION_FADE_SECONDS * sample_rate), n / 4);
  for (std::size_t k = 0; k < n; ++k) {
    double env = 1.0;
    // A fade of one sample is skipped, as fade - 1 would divide by zero.
    if (fade > 1 && k < fade) env = static_cast<double>(k) / static_cast<double>(fade - 1);
    if (fade > 1 && k >= n - fade) env = static_cast<double>(n - 1 - k) / static_cast<double>(fade - 1);
    const double t = static_cast<double>(k) / sample_rate;
    tone[k] = static_cast<float>(amplitude * env * std::sin(2.0 * std::numbers::pi * frequency * t));
  }
  return tone;
}

Json play_calibration_tone(const AudioEngine* engine, AudioHost& host, double frequency, double duration,
                           double amplitude, int sample_rate) {
  if (engine == nullptr) return result(false, false, nullptr, nullptr, "No audio engine running");
  const Json before = optional_seconds(engine->seconds_since_signal());
  const double ts_before = engine->last_signal_ts();
  try {
    host.play(make_calibration_tone(frequency, duration, amplitude, sample_rate), sample_rate);
  } catch (const std::exception& e) {
    return result(false, false, before, optional_seconds(engine->seconds_since_signal()),
                  "Tone playback failed: " + valid_utf8(e.what()));
  }
  // Playback has finished by now; the pause gives the tail of the tone time to pass through
  // capture before the second reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const double ts_after = engine->last_signal_ts();
  const auto after = engine->seconds_since_signal();
  // The time must have moved since before the tone, so earlier sound does not count, and it must
  // be recent: for a 2 s tone, less than 3 s ago.
  const bool heard = ts_after > ts_before && after && *after < duration + 1.0;
  if (heard) return result(true, true, before, optional_seconds(after), nullptr);
  return result(false, true, before, optional_seconds(after),
                "Tone played but no signal reached Beatforge. Check that System Settings \u2192 Sound \u2192 Output "
                "is set to your Multi-Output Device (the one that includes BlackHole).");
}

}  // namespace beatforge
