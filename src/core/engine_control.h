#pragma once

#include "core/state.h"

namespace beatforge {

inline constexpr Rgb PAUSED_COLOR{200, 200, 120};

// Play as the dashboard's Play and a MIDI pad do it: releases a held blackout (even while the
// show already plays), then sets the play flag, logging "PLAY" when it was off. Returns
// whether anything changed.
bool play_engine(ShowState& state);

// Pause: the play flag off, logging "PAUSE" when it was on; fixtures hold their last values.
// Returns whether it changed.
bool pause_engine(ShowState& state);

}  // namespace beatforge
