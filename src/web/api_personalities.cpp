/*
 * Lists the personalities and switches the active one. A switch goes to the personality manager
 * first; once that accepts the id, the choice is copied to the shared state, saved as a
 * preference, passed to the director if one exists, and reported to telemetry. An unknown id ends
 * the request before any of those later steps.
 */
#include "web/api_personalities.h"

#include "config/user_prefs.h"
#include "core/state.h"
#include "core/text.h"
#include "director/personalities.h"
#include "platform/paths.h"
#include "runtime/app.h"
#include "runtime/subsystem_init.h"
#include "telemetry/telemetry.h"
#include "web/api_helpers.h"

namespace beatforge::web::api_personalities {
namespace {

struct Deps {
  std::shared_ptr<ShowState> state;
  std::shared_ptr<AppContext> context;
  std::filesystem::path dir;
};

Response list(const Deps& d) {
  auto subsystems = d.context->subsystems();
  if (!subsystems) {
    // Until the subsystems exist the list is empty, and the active id comes from the shared state
    // instead of the manager.
    return Response::json(Json{{"personalities", Json::array()}, {"active", d.state->active_personality.get()}});
  }
  return Response::json(Json{{"personalities", subsystems->personality_mgr->list_all()},
                             {"active", subsystems->personality_mgr->active_id()}});
}

Response activate(const Deps& d, const Request& request) {
  const Json body = read_body_strict(request);
  const Json raw = body.value("id", Json());
  // Trimmed and lowercased, so " Rock " looks up "rock". A missing or non-string id becomes empty
  // and is refused with 400.
  const std::string id = raw.is_string() ? to_lower_ascii(trim_space(raw.get_ref<const std::string&>())) : "";
  if (id.empty()) return Response::error(400, "missing_id");
  auto subsystems = d.context->subsystems();
  if (!subsystems) return Response::error(500, "personalities_not_loaded");
  PersonalityManager& manager = *subsystems->personality_mgr;
  // Must be read before activate(), which changes the active id; telemetry needs the old one.
  const std::string previous = manager.active_id();
  const Personality* chosen = manager.activate(id);
  if (chosen == nullptr) return Response::json(Json{{"error", "unknown_personality"}, {"id", id}}, 404);
  d.state->active_personality.store(chosen->id);
  set_pref("active_personality", chosen->id, d.dir);
  if (auto director = subsystems->director.get()) director->set_personality(chosen->prompt);
  track("personality.changed", Json{{"from", previous}, {"to", chosen->id}});
  return Response::json(Json{{"ok", true}, {"active", chosen->id}});
}

}  // namespace

void register_routes(Router& router, const RouteDeps& deps) {
  // Both handlers share this one record, and their captured pointers keep it alive as long as the
  // routes exist.
  auto d = std::make_shared<Deps>();
  d->state = deps.state;
  d->context = deps.context;
  d->dir = deps.user_folder();
  router.add("GET", "/api/personalities", [d](const Request&) { return list(*d); });
  router.add("POST", "/api/personalities/activate", [d](const Request& r) { return activate(*d, r); });
}

}  // namespace beatforge::web::api_personalities
