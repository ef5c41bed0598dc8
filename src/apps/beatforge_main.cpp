#include <cstdlib>

#include "platform/console.h"
#include "platform/paths.h"
#include "runtime/app.h"
#include "shell/window_module.h"
#include "telemetry/usage_telemetry.h"
#include "web/dashboard.h"

namespace {

// The dashboard in the window module's window; it closes itself when the shutdown event is set.
class ModuleWindowBackend final : public beatforge::WindowBackend {
 public:
  explicit ModuleWindowBackend(beatforge::WindowModule module) : module_(module) {}
  bool open_window(const std::string& host, int port, const std::string& title, std::function<void()> on_closing,
                   const beatforge::Event& shutdown) override {
    beatforge::WindowOptions options;
    options.host = host;
    options.port = port;
    options.title = title;
    return beatforge::open_module_window(module_, options, on_closing, shutdown);
  }

 private:
  beatforge::WindowModule module_;
};

// GTK and WebKit are loaded only here, when a window is wanted and there is a display.
std::shared_ptr<beatforge::WindowBackend> make_module_window() {
  const char* no_display = "  No display for the window (is DISPLAY or WAYLAND_DISPLAY set?): running headless.";
  if (!beatforge::display_named()) {
    beatforge::console_line(no_display);
    return nullptr;
  }
  std::string error;
  const auto module = beatforge::load_window_module(beatforge::window_module_path(beatforge::self_executable()), error);
  if (!module) {
    beatforge::console_line("  " + error + ": running headless.");
    return nullptr;
  }
  if (module->available() == 0) {
    beatforge::console_line(no_display);
    return nullptr;
  }
  return std::make_shared<ModuleWindowBackend>(*module);
}

}  // namespace

int main(int argc, char** argv) {
  beatforge::AppServices services;
  services.make_dashboard = [](std::shared_ptr<beatforge::ShowState> state,
                               std::shared_ptr<beatforge::BeatforgeConfig> config,
                               std::shared_ptr<beatforge::AppContext> context) -> std::shared_ptr<beatforge::Dashboard> {
    return std::make_shared<beatforge::web::WebDashboard>(std::move(state), std::move(config), std::move(context));
  };
  services.make_telemetry = [] { return beatforge::make_process_telemetry(); };
#if BEATFORGE_HAVE_WINDOW
  services.make_window = make_module_window;
#endif
  const int status = beatforge::run_app(argc, argv, services);
  // Daemon threads (signal watcher, audio, network, dashboard) are never joined: flush and leave.
  beatforge::console_flush();
  std::_Exit(status);
}
