#include <cstdlib>

#include "runtime/app.h"
#include "platform/console.h"
#include "telemetry/usage_telemetry.h"
#include "web/dashboard.h"

#if BEATFORGE_HAVE_WINDOW
#include "shell/gtk_window.h"

namespace {

// The dashboard in a GTK window; the window closes itself when the shutdown event is set.
class GtkWindowBackend final : public beatforge::WindowBackend {
 public:
  bool open_window(const std::string& host, int port, const std::string& title, std::function<void()> on_closing,
                   const beatforge::Event& shutdown) override {
    beatforge::WindowOptions options;
    options.host = host;
    options.port = port;
    options.title = title;
    return beatforge::open_gtk_window(options, on_closing, shutdown);
  }
};

std::shared_ptr<beatforge::WindowBackend> make_gtk_window() {
  if (!beatforge::gtk_window_available()) {
    beatforge::console_line("  No display for the window (is DISPLAY or WAYLAND_DISPLAY set?): running headless.");
    return nullptr;
  }
  return std::make_shared<GtkWindowBackend>();
}

}  // namespace
#endif

int main(int argc, char** argv) {
  beatforge::AppServices services;
  services.make_dashboard = [](std::shared_ptr<beatforge::ShowState> state,
                               std::shared_ptr<beatforge::BeatforgeConfig> config,
                               std::shared_ptr<beatforge::AppContext> context) -> std::shared_ptr<beatforge::Dashboard> {
    return std::make_shared<beatforge::web::WebDashboard>(std::move(state), std::move(config), std::move(context));
  };
  services.make_telemetry = [] { return beatforge::make_process_telemetry(); };
#if BEATFORGE_HAVE_WINDOW
  services.make_window = make_gtk_window;
#endif
  const int status = beatforge::run_app(argc, argv, services);
  // Daemon threads (signal watcher, audio, network, dashboard) are never joined: flush and leave.
  beatforge::console_flush();
  std::_Exit(status);
}
