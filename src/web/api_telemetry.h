#pragma once

#include "telemetry/telemetry.h"
#include "web/api_routes.h"

namespace beatforge::web::api_telemetry {

// The page's own usage events (an allow-list) and script errors, forwarded to telemetry.
void register_routes(Router& router, const RouteDeps& deps);

// The exception route's input as telemetry takes it: texts cut, numbers whole, at most 50
// frames. Never fails.
FrontendException clean_frontend_exception(const Json& body);

}  // namespace beatforge::web::api_telemetry
