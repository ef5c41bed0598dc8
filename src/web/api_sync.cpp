#include "web/api_sync.h"

#include <algorithm>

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
  const double delay = d.state->output_delay_ms.load();
  status["settings"]["output_delay_ms"] = delay;
  // Without a beat clock an advance has nothing to serve it.
  status["output"] = Json{{"delay_ms", delay}, {"applied_ms", std::max(0.0, delay)}, {"latency_ms", 0.0}, {"lead_ms", 0.0}};
  return status;
}

Response put_config(const Deps& d, const Request& request) {
  const Json change = read_body_strict(request);
  if (const auto problem = sync_io::change_problem(change)) return error_not_ok(400, *problem);
  sync_io::write_sync(resolve_config_path(*d.config), change);
  if (change.contains("output_delay_ms")) d.state->output_delay_ms.store(change["output_delay_ms"].get<double>());
  // The delay alone is applied where it is read; the listeners restart only for their own settings.
  const bool delay_only = change.size() == 1 && change.contains("output_delay_ms");
  const std::optional<Json> reload = d.context && !delay_only ? try_sync_reload(*d.context) : std::nullopt;
  const bool live = delay_only || (reload && reload->value("live", false));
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
