#pragma once

#include "web/api_routes.h"

namespace beatforge::web::api_dmx {

// The `dmx` section (enable switch applied live, protocol, Art-Net nodes), RDM discovery with
// its progress, adding reviewed fixtures, and re-patching an RDM fixture's start address.
void register_routes(Router& router, const RouteDeps& deps);

}  // namespace beatforge::web::api_dmx
