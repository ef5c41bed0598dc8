#include "web/api_app_misc.h"

#include "core/constants.h"
#include "core/state.h"

namespace beatforge::web::api_app_misc {

void register_routes(Router& router, const RouteDeps& deps) {
  auto state = deps.state;
  router.add("GET", "/api/state", [state](const Request&) { return Response::json(state->get_state_snapshot()); });
  // This exact shape is how the port lifecycle recognises a running Beatforge.
  router.add("GET", "/api/health", [](const Request&) {
    return Response::json(Json{{"app", "beatforge"}, {"ok", true}, {"version", std::string(app_version())}});
  });
}

}  // namespace beatforge::web::api_app_misc
