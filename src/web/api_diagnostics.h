#pragma once

#include "web/api_routes.h"

namespace beatforge::web::api_diagnostics {

// The snapshot for the page's feedback form: version, system, uptime, a configuration
// summary and the log tail — never keys, addresses or audio.
void register_routes(Router& router, const RouteDeps& deps);

}  // namespace beatforge::web::api_diagnostics
