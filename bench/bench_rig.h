#pragma once

// A rig for the benches: four fixture kinds of 6 to 16 channels, cycling, spread evenly over
// the universes.
#include <memory>

#include "core/json.h"
#include "fixtures/loader.h"
#include "fixtures/roles.h"
#include "runtime/subsystem_init.h"

namespace beatforge::bench {

// Four fixture kinds, 6 to 16 channels, cycling through the rig.
inline const Json KINDS = Json::parse(R"([
  {"role": "mid_wash", "channel_map": {"1": "dimmer", "2": "rgb_r", "3": "rgb_g", "4": "rgb_b", "5": "rgb_w",
                                        "6": "strobe"}},
  {"role": "bass_mover", "channel_map": {"1": "pan", "2": "pan_fine", "3": "tilt", "4": "tilt_fine", "5": "speed",
      "6": "dimmer", "7": "strobe", "8": {"type": "color_wheel", "positions": {"0": "o", "16": "r", "32": "b"}},
      "9": {"type": "gobo_wheel", "positions": 8, "step": 16}, "10": {"type": "prism", "open": 20,
      "rotate_start": 200, "threshold": 0.3}, "11": "zoom", "12": "iris", "13": "frost", "14": "color_temperature",
      "15": "function", "16": {"type": "dimmer", "invert": true}}},
  {"role": "high_accent", "channel_map": {"1": "dimmer", "2": "rgb_r", "3": "rgb_g", "4": "rgb_b", "5": "flash",
      "6": "effect", "7": "effect_speed", "8": "beam"}},
  {"role": "ambient", "channel_map": {"1": "dimmer", "2": "rgb_r", "3": "rgb_g", "4": "rgb_b"}}
])");

inline Json make_rig(int fixtures, int universes) {
  Json entries = Json::array();
  const int per_universe = (fixtures + universes - 1) / universes;
  for (int i = 0; i < fixtures; ++i) {
    Json e = KINDS[static_cast<std::size_t>(i % 4)];
    e["name"] = "Fixture " + std::to_string(i);
    e["universe"] = i / per_universe;
    e["address"] = 1 + (i % per_universe) * 16;
    entries.push_back(e);
  }
  return entries;
}

// A holder with that rig and a role engine on it, as the engine loop finds it in a show.
inline std::shared_ptr<Subsystems> rig_subsystems(int fixtures, int universes) {
  auto subs = std::make_shared<Subsystems>();
  const auto rig = build_fixture_instances(make_rig(fixtures, universes), [](const std::string&) {});
  for (const auto& fx : rig) subs->universes->ensure_universe(fx.universe);
  subs->role_engine.set(std::make_shared<RoleEngine>(rig, subs->universes));
  return subs;
}

}  // namespace beatforge::bench
