#pragma once

#include "web/api_routes.h"

namespace beatforge::web::api_midi {

// Ports, the midi section of config.yaml, live status, learn, and the mapping file.
void register_routes(Router& router, const RouteDeps& deps);

}  // namespace beatforge::web::api_midi
