#pragma once

#include <string>
#include <vector>

#include "web/api_routes.h"

namespace beatforge::web::api_permissions {

// First-run welcome: state, opening the macOS privacy panes, continue.
void register_routes(Router& router, const RouteDeps& deps);

// Starts the program without waiting (a background thread reaps it); the error text, or
// empty when it started.
std::string start_detached(const std::vector<std::string>& argv);

}  // namespace beatforge::web::api_permissions
