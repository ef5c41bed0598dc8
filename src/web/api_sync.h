#pragma once

#include "web/api_routes.h"

namespace beatforge::web::api_sync {

// Beat sync: its status, its settings (written to config.yaml and applied live), taps.
void register_routes(Router& router, const RouteDeps& deps);

}  // namespace beatforge::web::api_sync
