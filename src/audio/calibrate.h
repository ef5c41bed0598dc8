#pragma once

// The "Test Audio" check: play a short sine tone on the default output and watch whether
// the audio engine hears it, which proves the loopback routing end to end.

#include <vector>

#include "audio/audio_host.h"
#include "core/json.h"

namespace beatforge {

class AudioEngine;

inline constexpr double CALIBRATION_FREQUENCY = 440.0;
inline constexpr double CALIBRATION_DURATION = 1.5;
inline constexpr double CALIBRATION_AMPLITUDE = 0.2;
inline constexpr int CALIBRATION_SAMPLE_RATE = 44100;
inline constexpr double CALIBRATION_FADE_SECONDS = 0.02;

// duration x rate samples of amplitude x envelope x sin(2 pi f t), with linear fades of
// 0.02 s (at most a quarter of the tone) at both ends.
std::vector<float> make_calibration_tone(double frequency, double duration, double amplitude, int sample_rate);

// Plays the tone through `host` and reports whether the engine heard it. Blocks for the
// tone's length plus 0.25 s.
Json play_calibration_tone(const AudioEngine* engine, AudioHost& host, double frequency = CALIBRATION_FREQUENCY,
                           double duration = CALIBRATION_DURATION, double amplitude = CALIBRATION_AMPLITUDE,
                           int sample_rate = CALIBRATION_SAMPLE_RATE);

}  // namespace beatforge
