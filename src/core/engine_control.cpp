/*
 * Switches the show's play flag on and off, reporting whether anything changed.
 */
#include "core/engine_control.h"

namespace beatforge {

bool play_engine(ShowState& state) {
  const bool released = state.release_blackout("Play");
  // When already playing, only a released blackout counts as a change.
  if (state.exchange_engine_playing(true)) return released;
  state.log_event("PLAY", LOG_OK);
  return true;
}

bool pause_engine(ShowState& state) {
  if (!state.exchange_engine_playing(false)) return false;
  state.log_event("PAUSE", PAUSED_COLOR);
  return true;
}

}  // namespace beatforge
