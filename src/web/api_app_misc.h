#pragma once

#include "web/api_routes.h"

namespace beatforge::web::api_app_misc {

// State snapshot, health, quit, configuration view and reset, notifications, event log.
void register_routes(Router& router, const RouteDeps& deps);

}  // namespace beatforge::web::api_app_misc
