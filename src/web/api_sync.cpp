#include "web/api_sync.h"

#include "config/config.h"
#include "core/state.h"
#include "runtime/app.h"
#include "runtime/subsystem_init.h"
#include "sync/config_io.h"
#include "sync/sync_system.h"
#include "web/api_helpers.h"

namespace beatforge::web::api_sync {
namespace {

struct Deps {
  std::shared_ptr<ShowState> state;
  std::shared_ptr<const BeatforgeConfig> config;
  std::shared_ptr<AppContext> context;
};

std::shared_ptr<SyncSystem> sync_of(const Deps& d) {
  const auto holder = d.context ? d.context->subsystems() : nullptr;
  return holder ? holder->sync.get() : nullptr;
}

Json status(const Deps& d) {
  if (auto sync = sync_of(d)) return sync->status();
  // Not running (--no-sync, or before the boot step): what the file asks for.
  Json status = *d.state->sync_status.load();
  status["settings"] = sync_settings_json(d.config->config_path() ? sync_io::read_sync(*d.config->config_path())
                                                                  : sync_settings_from(Json()));
  return status;
}

Response put_config(const Deps& d, const Request& request) {
  const Json change = read_body_strict(request);
  if (const auto problem = sync_io::change_problem(change)) return error_not_ok(400, *problem);
  sync_io::write_sync(resolve_config_path(*d.config), change);
  const std::optional<Json> reload = d.context ? try_sync_reload(*d.context) : std::nullopt;
  const bool live = reload && reload->value("live", false);
  Json out{{"ok", true}, {"live", live}, {"restart_required", !live}};
  if (reload && reload->contains("error")) out["error"] = (*reload)["error"];
  out["sync"] = status(d);
  return Response::json(out);
}

}  // namespace

void register_routes(Router& router, const RouteDeps& deps) {
  Deps d{deps.state, deps.config, deps.context};
  router.add("GET", "/api/sync", [d](const Request&) { return Response::json(status(d)); });
  // Restarting the OS2L server joins its thread: not on an I/O thread.
  router.add("PUT", "/api/sync/config", [d](const Request& request) { return put_config(d, request); },
             RouteOptions{true});
  router.add("POST", "/api/sync/tap", [d](const Request&) {
    auto sync = sync_of(d);
    if (!sync) return error_not_ok(409, "Beat sync is not running (started with --no-sync?)");
    sync->tap();
    return Response::json(Json{{"ok", true}, {"sync", sync->status()}});
  });
}

}  // namespace beatforge::web::api_sync
