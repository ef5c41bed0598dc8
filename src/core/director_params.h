#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace beatforge {

// The director's numeric show parameters: key, clamping range and default, in the
// order of the parameters map. Every reader applies these defaults while a key is
// missing (the show state's map is empty until the director's first decision).
struct DirectorParamSpec {
  std::string_view key;
  double lo;
  double hi;
  double default_value;
};

inline constexpr std::array<DirectorParamSpec, 12> DIRECTOR_NUMERIC_PARAMS = {{
    {"hue_offset_bass", -0.5, 0.5, 0.0},
    {"hue_offset_mids", -0.5, 0.5, 0.0},
    {"hue_offset_highs", -0.5, 0.5, 0.0},
    {"strobe_multiplier", 0.0, 2.0, 1.0},
    {"movement_multiplier", 0.3, 2.5, 1.0},
    {"par_wash_speed", 0.0003, 0.004, 0.0008},
    {"superbeat_threshold", 0.4, 0.9, 0.65},
    {"release_speed", 0.02, 0.15, 0.05},
    {"zoom_pulse_amount", 0.0, 1.0, 0.0},
    {"iris_response", 0.0, 1.0, 0.5},
    {"frost_amount", 0.0, 1.0, 0.0},
    {"cct_warm_cool_bias", -1.0, 1.0, 0.0},
}};

inline constexpr std::string_view DEFAULT_MOOD = "READY";
inline constexpr std::string_view DEFAULT_NOTE = "default parameters";
inline constexpr std::string_view DEFAULT_EMOTION = "default";

// The numeric parameters as plain fields, for the per-frame readers (reactive engine,
// role engine, engine loop): read once from the map, then used without lookups.
struct DirectorParams {
  double hue_offset_bass = 0.0;
  double hue_offset_mids = 0.0;
  double hue_offset_highs = 0.0;
  double strobe_multiplier = 1.0;
  double movement_multiplier = 1.0;
  double par_wash_speed = 0.0008;
  double superbeat_threshold = 0.65;
  double release_speed = 0.05;
  double zoom_pulse_amount = 0.0;
  double iris_response = 0.5;
  double frost_amount = 0.0;
  double cct_warm_cool_bias = 0.0;
};

// Reads the numeric parameters from a director map: a key that is missing or not a
// finite number takes its default. Values are not clamped here (the director clamps
// what it stores).
DirectorParams read_director_params(const Json& params);

// The numeric parameters in the order of DIRECTOR_NUMERIC_PARAMS, and back.
using DirectorParamArray = std::array<double, DIRECTOR_NUMERIC_PARAMS.size()>;
DirectorParamArray to_array(const DirectorParams& params);
DirectorParams from_array(const DirectorParamArray& values);

// The position of a numeric key in DIRECTOR_NUMERIC_PARAMS; none for other keys.
std::optional<std::size_t> director_param_index(std::string_view key);

// The complete defaults map, all 16 keys in order.
Json default_director_params();

}  // namespace beatforge
