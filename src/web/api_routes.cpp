#include "web/api_routes.h"

#include "core/app.h"
#include "web/api_app_misc.h"

namespace beatforge::web {

void register_routes(Router& router, const RouteDeps& deps, std::shared_ptr<AudioEngine> audio_engine) {
  if (deps.context) deps.context->set_audio_engine(std::move(audio_engine));
  api_app_misc::register_routes(router, deps);
}

}  // namespace beatforge::web
