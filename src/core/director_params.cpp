/*
 * Moves the numeric show parameters between a JSON map, a plain struct and an array. field_of ties
 * the table's keys to the struct's fields, and the conversions loop over DIRECTOR_NUMERIC_PARAMS,
 * so the table alone sets the array order.
 */
#include "core/director_params.h"

#include <cmath>

namespace beatforge {
namespace {

// Each key in DIRECTOR_NUMERIC_PARAMS needs a branch here: an unknown key gives nullptr, and the
// callers dereference the result without a check.
double* field_of(DirectorParams& p, std::string_view key) {
  if (key == "hue_offset_bass") return &p.hue_offset_bass;
  if (key == "hue_offset_mids") return &p.hue_offset_mids;
  if (key == "hue_offset_highs") return &p.hue_offset_highs;
  if (key == "strobe_multiplier") return &p.strobe_multiplier;
  if (key == "movement_multiplier") return &p.movement_multiplier;
  if (key == "par_wash_speed") return &p.par_wash_speed;
  if (key == "superbeat_threshold") return &p.superbeat_threshold;
  if (key == "release_speed") return &p.release_speed;
  if (key == "zoom_pulse_amount") return &p.zoom_pulse_amount;
  if (key == "iris_response") return &p.iris_response;
  if (key == "frost_amount") return &p.frost_amount;
  if (key == "cct_warm_cool_bias") return &p.cct_warm_cool_bias;
  return nullptr;
}

}  // namespace

DirectorParamArray to_array(const DirectorParams& params) {
  DirectorParamArray out{};
  // field_of takes a mutable reference, so the const input is copied first.
  DirectorParams copy = params;
  for (std::size_t i = 0; i < DIRECTOR_NUMERIC_PARAMS.size(); ++i) out[i] = *field_of(copy, DIRECTOR_NUMERIC_PARAMS[i].key);
  return out;
}

DirectorParams from_array(const DirectorParamArray& values) {
  DirectorParams out;
  for (std::size_t i = 0; i < DIRECTOR_NUMERIC_PARAMS.size(); ++i) *field_of(out, DIRECTOR_NUMERIC_PARAMS[i].key) = values[i];
  return out;
}

std::optional<std::size_t> director_param_index(std::string_view key) {
  for (std::size_t i = 0; i < DIRECTOR_NUMERIC_PARAMS.size(); ++i) {
    if (DIRECTOR_NUMERIC_PARAMS[i].key == key) return i;
  }
  return std::nullopt;
}

DirectorParams read_director_params(const Json& params) {
  // Starts from the struct's own defaults, which stay for skipped keys; default_director_params
  // takes them from the table, so the two sets must agree.
  DirectorParams out;
  if (!params.is_object()) return out;
  for (const auto& spec : DIRECTOR_NUMERIC_PARAMS) {
    auto it = params.find(spec.key);  // no key copy: called every tick
    // Booleans and numeric text such as "1.5" are not JSON numbers and leave the default.
    if (it == params.end() || !it->is_number()) continue;
    const double v = it->get<double>();
    if (std::isfinite(v)) *field_of(out, spec.key) = v;
  }
  return out;
}

Json default_director_params() {
  Json j = Json::object();
  for (const auto& spec : DIRECTOR_NUMERIC_PARAMS) j[std::string(spec.key)] = spec.default_value;
  j["mood"] = DEFAULT_MOOD;
  j["note"] = DEFAULT_NOTE;
  j["mood_color"] = "";
  j["emotion"] = DEFAULT_EMOTION;
  return j;
}

}  // namespace beatforge
