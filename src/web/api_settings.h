#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/api_routes.h"

namespace beatforge::web::api_settings {

// The user's own Anthropic API key (save, remove, show masked, test), the telemetry opt-in,
// autoplay, and the update check against the release manifest.
void register_routes(Router& router, const RouteDeps& deps);

// How a key may be shown: the vendor prefix, the ellipsis and its last four characters, for
// keys of at least 16 characters; shorter keys are not shown at all (four of four would be
// the key).
std::optional<std::string> masked_api_key(const std::string& key, std::string_view ellipsis = "...");

}  // namespace beatforge::web::api_settings
