#pragma once

#include "web/api_routes.h"

namespace beatforge::web::api_personalities {

// The personality list and the choice of the active one (saved, and handed to the director).
void register_routes(Router& router, const RouteDeps& deps);

}  // namespace beatforge::web::api_personalities
