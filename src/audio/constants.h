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

}  // namespace beatforge
