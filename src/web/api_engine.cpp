#include "web/api_engine.h"

#include <exception>

#include "config/config.h"
#include "runtime/app.h"
#include "core/engine_control.h"
#include "core/state.h"
#include "runtime/subsystem_init.h"
#include "web/api_helpers.h"

namespace beatforge::web::api_engine {
namespace {

// Re-reads the file on every call so the page sees edits that are not applied yet.
Json config_errors(const BeatforgeConfig& config) {
  Json errors = Json::array();
  const auto path = config.config_path();
  if (!path) return errors;
  try {
    BeatforgeConfig fresh;
    for (const auto& error : fresh.load_permissive(*path)) errors.push_back(error.to_dict());
  } catch (const std::exception& e) {
    errors = Json::array({Json{{"stage", "yaml"}, {"message", e.what()}}});
  }
  return errors;
}

Json engine_status(const AppContext* context, const BeatforgeConfig& config) {
  const auto holder = context ? context->subsystems() : nullptr;
  return Json{{"paused", holder ? holder->output_paused() : false},
              {"reason", holder ? holder->output_paused_reason() : std::string()},
              {"errors", config_errors(config)}};
}

Response post_action(ShowState& state, const char* override_key, const char* action) {
  state.set_override(override_key, true);
  return Response::json(Json{{"status", "ok"}, {"action", action}});
}

// Play also brings the lights back from a held blackout, even while the show already plays.
Response play(ShowState& state) {
  const bool changed = play_engine(state);
  return Response::json(Json{{"status", changed ? "ok" : "noop"}, {"running", true}});
}

// Fixtures hold their last values; no blackout.
Response pause(ShowState& state) {
  const bool changed = pause_engine(state);
  return Response::json(Json{{"status", changed ? "ok" : "noop"}, {"running", false}});
}

// The override is posted every time: a stop must always black the rig out, even when the
// play flag already says stopped.
Response stop(ShowState& state) {
  const bool was_playing = state.exchange_engine_playing(false);
  state.set_override("engine_stop", true);
  return Response::json(Json{{"status", was_playing ? "ok" : "reasserted"}, {"running", false}});
}

}  // namespace

void register_routes(Router& router, const RouteDeps& deps) {
  auto state = deps.state;
  auto config = deps.config;
  auto context = deps.context;
  router.add("GET", "/api/engine/status",
             [context, config](const Request&) { return Response::json(engine_status(context.get(), *config)); });
  router.add("POST", "/api/action/blackout",
             [state](const Request&) { return post_action(*state, "blackout", "blackout"); });
  router.add("POST", "/api/action/flash",
             [state](const Request&) { return post_action(*state, "full_flash", "flash"); });
  router.add("GET", "/api/engine/state", [state, config](const Request&) {
    return Response::json(Json{{"running", state->engine_playing()}, {"autoplay", config->autoplay()}});
  });
  router.add("POST", "/api/engine/play", [state](const Request&) { return play(*state); });
  router.add("POST", "/api/engine/pause", [state](const Request&) { return pause(*state); });
  router.add("POST", "/api/engine/stop", [state](const Request&) { return stop(*state); });
}

}  // namespace beatforge::web::api_engine
