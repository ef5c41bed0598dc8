#pragma once

#include <memory>

#include "web/router.h"

namespace beatforge {
class ShowState;
class BeatforgeConfig;
class AppContext;
class AudioEngine;
}  // namespace beatforge

namespace beatforge::web {

// What every REST domain's register function receives.
struct RouteDeps {
  std::shared_ptr<ShowState> state;
  std::shared_ptr<const BeatforgeConfig> config;
  std::shared_ptr<AppContext> context;  // attachments read at request time
};

// Registers every REST route under /api/, domain by domain; stores `audio_engine` (normally
// none at start) in the application context first.
void register_routes(Router& router, const RouteDeps& deps, std::shared_ptr<AudioEngine> audio_engine);

}  // namespace beatforge::web
