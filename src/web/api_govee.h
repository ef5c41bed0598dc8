#pragma once

#include "web/api_routes.h"

namespace beatforge::web::api_govee {

// The `govee` section (enable switch and device list, applied live), the lights' reachability,
// LAN scans and one-click adding of every light found.
void register_routes(Router& router, const RouteDeps& deps);

}  // namespace beatforge::web::api_govee
