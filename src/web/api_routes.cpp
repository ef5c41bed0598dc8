/*
 * Assembles the REST interface: it hands the audio engine to the application context, then lets
 * each domain add its own routes to the same router from the same dependencies. The engine is
 * stored first, so it is already in the context while the domains register.
 */
#include "web/api_routes.h"

#include "runtime/app.h"
#include "web/api_app_misc.h"
#include "web/api_audio.h"
#include "web/api_diagnostics.h"
#include "web/api_director.h"
#include "web/api_engine.h"
#include "web/api_dmx.h"
#include "web/api_govee.h"
#include "web/api_fixtures.h"
#include "web/api_midi.h"
#include "web/api_permissions.h"
#include "web/api_personalities.h"
#include "web/api_settings.h"
#include "web/api_sync.h"
#include "web/api_telemetry.h"

namespace beatforge::web {

// Domains register in a fixed order; those not built yet are simply absent.
void register_routes(Router& router, const RouteDeps& deps, std::shared_ptr<AudioEngine> audio_engine) {
  // Ownership moves into the context. Without a context the engine is not stored, and this
  // function's reference to it ends on return, while the routes are still registered.
  if (deps.context) deps.context->set_audio_engine(std::move(audio_engine));
  api_app_misc::register_routes(router, deps);
  api_engine::register_routes(router, deps);
  api_diagnostics::register_routes(router, deps);
  api_fixtures::register_routes(router, deps);
  api_dmx::register_routes(router, deps);
  api_govee::register_routes(router, deps);
  api_permissions::register_routes(router, deps);
  api_director::register_routes(router, deps);
  api_personalities::register_routes(router, deps);
  api_midi::register_routes(router, deps);
  api_sync::register_routes(router, deps);
  api_audio::register_routes(router, deps);
  api_settings::register_routes(router, deps);
  api_telemetry::register_routes(router, deps);
}

}  // namespace beatforge::web
