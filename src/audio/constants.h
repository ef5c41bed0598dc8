#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "core/numeric.h"

namespace beatforge {

inline constexpr int SAMPLE_RATE = 44100;
inline constexpr int FFT_SIZE = 2048;
// Analysis frames per second, and the tick rate of the engine loop.
inline constexpr int FRAMERATE = 30;
inline constexpr int NUM_BANDS = 3;

inline constexpr std::array<std::string_view, NUM_BANDS> BAND_NAMES = {"BASS", "MIDS", "HIGHS"};
inline constexpr std::array<std::pair<double, double>, NUM_BANDS> FREQ_RANGES = {
    std::pair{30.0, 250.0}, std::pair{250.0, 4000.0}, std::pair{4000.0, 16000.0}};
inline constexpr std::array<Rgb, NUM_BANDS> BAND_COLORS = {Rgb{255, 60, 60}, Rgb{60, 220, 60},
                                                           Rgb{80, 120, 255}};

// Automatic gain control: each band is normalised against its own average of the last 10 s.
inline constexpr int AGC_WINDOW_SECONDS = 10;
// Band level relative to its average at which intensity starts to rise, and the slope above it.
inline constexpr double AGC_RATIO_OFFSET = 0.7;
inline constexpr double AGC_RATIO_SCALE = 1.5;
// Shaping exponent applied to each band's clamped intensity.
inline constexpr std::array<double, NUM_BANDS> BAND_EXPONENTS = {0.7, 0.7, 1.8};
// Weight of the previous value when a band rises (attack) and when it falls (release).
inline constexpr double ATTACK_SMOOTHING = 0.15;
inline constexpr double RELEASE_SMOOTHING = 0.05;
// Smoothed values below this are forced to 0.
inline constexpr double SILENCE_GATE = 0.08;
// An analysis window quieter than this (RMS, dBFS) is silence: hiss between tracks on a line-in
// or microphone must not be normalised up into "music" by the AGC. Setting audio.noise_floor_db.
inline constexpr double DEFAULT_NOISE_FLOOR_DB = -60.0;

}  // namespace beatforge
