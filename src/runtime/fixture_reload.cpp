/*
 * Swaps the rig under a running show. The file is loaded and validated apart from the live
 * configuration, a new fixture list is built from it, and movement state is copied over from the
 * old list. The affected universes are cleared before the new list and a new role engine go into
 * their slots. An output pause is lifted last, once the new rig is in place.
 */
#include "runtime/fixture_reload.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "config/config.h"
#include "core/state.h"
#include "dmx/universe.h"
#include "fixtures/loader.h"
#include "fixtures/roles.h"
#include "runtime/subsystem_init.h"

namespace beatforge {

namespace {

// Carries the same four keys as the success answer, so a caller can read them without checking
// which one it got.
Json failed(const Json& errors) {
  return Json{{"ok", false}, {"live", false}, {"errors", errors}, {"unpaused", false}};
}

Json one_error(const std::string& stage, const std::string& message) {
  return Json::array({Json{{"stage", stage}, {"message", message}}});
}

using Identity = std::tuple<std::string, int, int>;

// A change to any of the three makes it a different fixture: ("Spot", 1, 10) moved to address 20
// finds no match and starts from its newly built position.
Identity identity(const FixtureInstance& fixture) { return {fixture.name, fixture.universe, fixture.address}; }

// The new rig with the movement of fixtures that kept their identity, and the universes
// either rig uses.
std::set<int> carry_over(const std::vector<FixtureInstance>& old_rig, std::vector<FixtureInstance>& new_rig) {
  // The map points into old_rig, which must not change while it is in use. When two old fixtures
  // share an identity, emplace keeps the first.
  std::map<Identity, const FixtureInstance*> by_identity;
  std::set<int> universes;
  for (const auto& fixture : old_rig) {
    by_identity.emplace(identity(fixture), &fixture);
    universes.insert(fixture.universe);
  }
  for (auto& fixture : new_rig) {
    universes.insert(fixture.universe);
    const auto it = by_identity.find(identity(fixture));
    if (it == by_identity.end()) continue;
    const FixtureInstance& old = *it->second;
    fixture.pan_pos = old.pan_pos;
    fixture.tilt_pos = old.tilt_pos;
    fixture.pan_target = old.pan_target;
    fixture.tilt_target = old.tilt_target;
    // Empty extra values do not overwrite what the new fixture was built with.
    if (!old.extra_pos.empty()) fixture.extra_pos = old.extra_pos;
    if (!old.extra_target.empty()) fixture.extra_target = old.extra_target;
  }
  return universes;
}

}  // namespace

Json _reload_fixtures(ShowState& state, BeatforgeConfig& config, Subsystems& subsystems) {
  // One reload at a time, the file read inside the turn: the last to run saw the newest file.
  static std::mutex turn;
  std::lock_guard<std::mutex> lock(turn);

  const auto path = config.config_path();
  if (!path) return failed(one_error("config", "No config path"));
  BeatforgeConfig fresh;
  std::vector<ConfigValidationError> problems;
  try {
    problems = fresh.load_permissive(*path);
  } catch (const std::exception& e) {
    return failed(one_error("yaml", e.what()));
  }
  if (!problems.empty()) {
    Json errors = Json::array();
    for (const auto& problem : problems) errors.push_back(problem.to_dict());
    return failed(errors);
  }
  config.replace_document(fresh);

  try {
    const LineSink log = [&state](const std::string& line) { state.log_event(line, LOG_WARN); };
    std::vector<FixtureInstance> rig = build_fixture_instances(config.fixtures(), log);
    std::vector<FixtureInstance> old_rig;
    // The engine is asked first because the rig in the slot is const and cannot hold later
    // movement. The cast gives null for an empty slot or another engine type, and then the loaded
    // rig serves.
    if (auto engine = std::dynamic_pointer_cast<RoleEngine>(subsystems.role_engine.get())) {
      old_rig = engine->fixtures();
    } else if (auto loaded = subsystems.fixtures.get()) {
      old_rig = *loaded;
    }
    const std::set<int> universes = carry_over(old_rig, rig);
    for (int universe : universes) {
      // Guarded per universe, so one that fails does not keep the rest from being blacked out.
      // Ensuring comes first because a universe may be new with this file.
      try {
        subsystems.universes->ensure_universe(universe);
        subsystems.universes->blackout(universe);
      } catch (const std::exception&) {
      }
    }
    // The list is complete before it is published as const; code still holding the previous rig
    // keeps that one alive through its own pointer.
    auto shared_rig = std::make_shared<const std::vector<FixtureInstance>>(rig);
    subsystems.fixtures.set(shared_rig);
    subsystems.role_engine.set(std::make_shared<RoleEngine>(*shared_rig, subsystems.universes));
    state.log_event(fmt::format("Fixtures reloaded: {} configured", shared_rig->size()), LOG_OK);
  } catch (const std::exception& e) {
    return failed(one_error("fixture", e.what()));
  }

  bool unpaused = false;
  if (subsystems.output_paused()) {
    subsystems.unpause_output();
    state.clear_notification("config_validation");
    state.log_event("Config fixed \u2014 output resumed.", LOG_OK);
    state.push_notification("config_fixed", "info", "Configuration fixed", "Output resumed. Have a great show.");
    unpaused = true;
  }
  return Json{{"ok", true}, {"live", true}, {"errors", Json::array()}, {"unpaused", unpaused}};
}

}  // namespace beatforge
