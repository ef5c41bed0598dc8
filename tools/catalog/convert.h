#pragma once

// One mode of a fixture definition turned into a catalog template: each channel mapped
// to a channel type of ours, then proved against the real role engine — every value the
// engine can send must land in a fitting capability of the source channel. A channel
// that fails falls back to a pass-through with a safe default; a mode that cannot emit
// light is dropped.

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "fixtures/profile.h"
#include "qxf.h"

namespace beatforge::catalog {

// What a capability does, as far as the role engine's values care.
enum class CapClass {
  open,          // shutter open, no strobe: light passes
  closed,        // shutter closed, blackout
  strobe,        // strobe, pulse, ramp
  reset,
  lamp_on,
  lamp_off,      // lamp, laser or output switched off
  auto_program,  // sound-active, auto and built-in programs: the fixture ignores DMX
  no_function,
  color_slot,    // a static colour of a wheel or a colour macro
  gobo_slot,     // a static gobo (or the open slot)
  prism_on,
  prism_off,
  rotation,
  speed,
  effect,
  other,
};

CapClass classify_capability(const QxfChannel& channel, const QxfCapability& cap);

// The catalog category of a definition type; none for fog machines (left out).
std::optional<std::string> category_for_type(const std::string& type);

// Lower-case words joined by "-": the template id's parts.
std::string slug(const std::string& text);

struct ConvertedMode {
  std::string name;  // "Model (Mode)"
  std::string manufacturer;
  std::string category;
  int channels = 0;
  std::vector<ChannelDef> channel_map;
  std::vector<std::string> notes;  // channels that fell back to a pass-through, and why
};

struct ModeOutcome {
  std::optional<ConvertedMode> mode;  // none: dropped
  std::string dropped_because;
};

ModeOutcome convert_mode(const QxfDefinition& def, const QxfMode& mode);

// The values the role engine sends on each channel of a profile over a fixed set of
// frames (idle, lull, a hue sweep, loud beats with every optics setting, superbeat,
// hard bass), for every role. Index = position in the channel map.
std::vector<std::vector<int>> values_sent(const std::vector<ChannelDef>& channel_map);

// Whether `value` on a channel of our `type` lands in a fitting capability of `source`.
bool value_fits(const std::string& type, int value, const QxfChannel& source);

// A channel as it is written in a template (long form, defaults left out).
Json channel_to_json(const ChannelDef& ch);

}  // namespace beatforge::catalog
