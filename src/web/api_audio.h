#pragma once

#include "web/api_routes.h"

namespace beatforge::web::api_audio {

// The input picker (device list, live backend switch), the set-up card's dismissal, and the
// loopback onboarding (health, calibration tone, snooze, device-list refresh). The backend
// switch, the refresh and the calibration each stop or use the one engine, so they run one
// at a time.
void register_routes(Router& router, const RouteDeps& deps);

}  // namespace beatforge::web::api_audio
