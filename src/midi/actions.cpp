/*
 * Turns a control surface's action ids into show state overrides, except play and pause, which
 * call the engine control directly.
 */
#include "midi/actions.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/engine_control.h"
#include "core/state.h"
#include "midi/mapping.h"

namespace beatforge {

bool fire_momentary_action(ShowState& state, std::string_view action) {
  if (action == "blackout" || action == "full_flash" || action == "engine_stop" || action == "vexa_toggle") {
    state.set_override(std::string(action), true);
    return true;
  }
  if (action == "engine_play") {
    play_engine(state);
    return true;
  }
  if (action == "engine_pause") {
    pause_engine(state);
    return true;
  }
  return false;
}

std::optional<double> set_fader_action(ShowState& state, std::string_view action, double fraction) {
  const MidiAction* a = find_action(action);
  if (a == nullptr || a->kind != "continuous" || !std::isfinite(fraction)) return std::nullopt;
  // With lo 0.5 and hi 2.0, a fraction of 0.25 gives 0.875. NaN has to be refused beforehand,
  // since the clamp would pass it through.
  const double scaled = a->lo + std::clamp(fraction, 0.0, 1.0) * (a->hi - a->lo);
  state.set_override("director_" + std::string(action), scaled);
  return scaled;
}

}  // namespace beatforge
