#pragma once

#include "web/api_routes.h"

namespace beatforge::web::api_director {

// The director's state, on/off and model, held parameters, the idle pause (presence pings,
// resume, marathon, threshold).
void register_routes(Router& router, const RouteDeps& deps);

}  // namespace beatforge::web::api_director
