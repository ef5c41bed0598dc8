#pragma once

#include "web/api_routes.h"

namespace beatforge::web::api_fixtures {

// The configured fixtures (list, add, edit, re-stamp, delete; each change applied with the
// fixture hot reload), the template catalog, channel types with their hints and address
// suggestions.
void register_routes(Router& router, const RouteDeps& deps);

}  // namespace beatforge::web::api_fixtures
