#pragma once

#include "web/api_routes.h"

namespace beatforge::web::api_engine {

// Output-pause status, blackout and flash actions, play/pause/stop.
void register_routes(Router& router, const RouteDeps& deps);

}  // namespace beatforge::web::api_engine
