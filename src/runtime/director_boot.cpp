/*
 * Starts the personality and the lighting director at boot, and swaps the director's backend while
 * it runs. The personality must be started first, because the director takes its prompt from the
 * manager's active entry when it is built. Boot and reload create the backend through the same
 * function, so both read the settings alike. Exceptions caught at boot are logged and reported to
 * telemetry, and start-up goes on; those caught during a reload come back in the answer.
 */
#include "runtime/director_boot.h"

#include <fmt/format.h>

#include "config/config.h"
#include "config/user_prefs.h"
#include "core/coerce.h"
#include "core/constants.h"
#include "core/state.h"
#include "director/base.h"
#include "director/claude.h"
#include "director/personalities.h"
#include "runtime/command_line.h"
#include "telemetry/telemetry.h"

namespace beatforge {

std::shared_ptr<DirectorBackend> create_director_backend(const BeatforgeConfig& config, ShowState& state) {
  const Json section = config.director();
  const Json backend = section.value("backend", Json("claude"));
  // A value that isn't a string becomes its JSON text, so 5 is shown as '5' in the warning and
  // takes the fallback.
  const std::string name = backend.is_string() ? backend.get<std::string>() : backend.dump();
  if (name != "claude") {
    // Claude with the user's own model and key rather than bare defaults: the setting is
    // most likely a typo, and the key they saved should still work.
    state.log_event(fmt::format("Director: unknown backend '{}', falling back to Claude", name), LOG_WARN);
  }
  const Json model = section.value("model", Json(""));
  // A missing, empty or non-string model ends up as the empty string here, and so as the default
  // model.
  std::string model_id = model.is_string() ? model.get<std::string>() : "";
  if (model_id.empty()) model_id = CLAUDE_DEFAULT_MODEL;
  return std::make_shared<ClaudeBackend>(model_id, config.get_api_key());
}

void _start_personality(const BootContext& boot) {
  try {
    auto& manager = *boot.subsystems->personality_mgr;
    const std::string saved = get_pref_string("active_personality", "default");
    // nullptr means the saved id could not be activated. If "default" fails too and nothing is
    // active, the show state is left as it was.
    if (manager.activate(saved) == nullptr) manager.activate("default");
    if (const Personality* active = manager.active()) {
      boot.state->active_personality.store(manager.active_id());
      boot.state->log_event(fmt::format("Vexa personality: {}", active->name), LOG_INFO);
    }
  } catch (const std::exception& e) {
    boot.state->log_event(fmt::format("Personality activate failed: {}", e.what()), LOG_ERR);
    track_error("subsystem_init", "personalities", Json{{"exc_type", exc_type(e)}});
  }
}

void _start_director(const BootContext& boot) {
  // Missing args count as no flag given, so the director starts.
  if (boot.args && boot.args->no_director) return;
  try {
    DirectorOptions options;
    options.interval_seconds = DIRECTOR_INTERVAL;
    if (const Personality* active = boot.subsystems->personality_mgr->active()) options.personality = active->prompt;
    auto director = std::make_shared<LightingDirector>(boot.state, create_director_backend(*boot.config, *boot.state),
                                                       options);
    // A director that fails to start isn't stored in the subsystems, so this boot leaves nothing
    // for a reload to swap.
    if (!director->start()) {
      boot.state->log_event("Director failed to start", LOG_WARN);
      return;
    }
    boot.subsystems->director.set(director);
    const Json section = boot.config->director();
    // A disabled director is still started and stored, then paused, so a reload can reach it.
    if (!flag_value(section.value("enabled", Json(true)))) director->pause();
    boot.state->log_event("Director: started", LOG_OK);
    const Json backend = section.value("backend", Json("claude"));
    // Only "claude" or "other" is sent, which keeps free text from the configuration out of
    // telemetry.
    track("feature.used", Json{{"name", "ai_director"}, {"backend", backend == Json("claude") ? "claude" : "other"}});
  } catch (const std::exception& e) {
    boot.state->log_event(fmt::format("Director init failed: {}", e.what()), LOG_ERR);
    track_error("subsystem_init", "director", Json{{"exc_type", exc_type(e)}});
  }
}

Json _reload_director_backend(ShowState& state, BeatforgeConfig& config, Subsystems& subsystems) {
  auto director = subsystems.director.get();
  if (!director) return Json{{"ok", true}, {"backend", nullptr}, {"note", "director not running"}};
  std::shared_ptr<DirectorBackend> backend;
  try {
    // The file as it is now: a model saved a moment ago by the dashboard must count.
    if (const auto path = config.config_path()) {
      // Loaded into a separate record first: if the load throws, the running configuration keeps
      // its document.
      BeatforgeConfig fresh;
      fresh.load_permissive(*path);
      config.replace_document(fresh);
    }
    backend = create_director_backend(config, state);
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", fmt::format("backend rebuild failed: {}", e.what())}};
  }
  // Read before the move below, which leaves the pointer empty.
  const std::string name = backend->name();
  director->set_backend(std::move(backend));
  state.director_backend.store(name);
  state.log_event(fmt::format("Director: backend reloaded ({})", name), LOG_INFO);
  return Json{{"ok", true}, {"backend", name}};
}

}  // namespace beatforge
