#pragma once

#include <optional>
#include <string_view>

namespace beatforge {

class ShowState;

// The catalog's actions as every control surface fires them (MIDI pads and knobs, OS2L
// buttons and commands, OSC).

// A momentary action: blackout, full_flash, engine_stop and vexa_toggle go to the engine loop,
// which acts on its next tick; engine_play and engine_pause act at once. False for any other id.
bool fire_momentary_action(ShowState& state, std::string_view action);

// A continuous action set from a control's position `fraction` (0-1, clamped) over the action's
// range, held as the director parameter of that name. The value set; none for another id.
std::optional<double> set_fader_action(ShowState& state, std::string_view action, double fraction);

}  // namespace beatforge
