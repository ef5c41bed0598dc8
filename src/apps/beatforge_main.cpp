#include <cstdlib>

#include "runtime/app.h"
#include "platform/console.h"
#include "telemetry/usage_telemetry.h"
#include "web/dashboard.h"

int main(int argc, char** argv) {
  beatforge::AppServices services;
  services.make_dashboard = [](std::shared_ptr<beatforge::ShowState> state,
                               std::shared_ptr<beatforge::BeatforgeConfig> config,
                               std::shared_ptr<beatforge::AppContext> context) -> std::shared_ptr<beatforge::Dashboard> {
    return std::make_shared<beatforge::web::WebDashboard>(std::move(state), std::move(config), std::move(context));
  };
  services.make_telemetry = [] { return beatforge::make_process_telemetry(); };
  const int status = beatforge::run_app(argc, argv, services);
  // Daemon threads (signal watcher, audio, network, dashboard) are never joined: flush and leave.
  beatforge::console_flush();
  std::_Exit(status);
}
