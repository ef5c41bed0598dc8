// A window module without a toolkit, for the loader's tests: its window "asks" to navigate to a
// fixed list of addresses, then closes as a user would (the close request, then waiting for the
// program's shutdown) and reports what it was told. FAKE_WINDOW_NO_ENTRY_POINTS builds a library
// that is not a window module.
#include <chrono>
#include <string>
#include <thread>

#include "shell/window_module_abi.h"

#ifndef FAKE_WINDOW_NO_ENTRY_POINTS
namespace {
std::string report;
}

extern "C" {

__attribute__((visibility("default"))) int beatforge_window_available(void) { return 1; }

__attribute__((visibility("default"))) int beatforge_window_run(const BeatforgeWindowCall* call) {
  if (call->abi != BEATFORGE_WINDOW_ABI) return 0;
  report = std::string(call->title) + " " + std::to_string(call->width) + "x" + std::to_string(call->height) + " min " +
           std::to_string(call->min_width) + "x" + std::to_string(call->min_height) + " " + call->url;
  const std::string own = std::string(call->url) + "/help";
  const struct {
    const char* uri;
    int new_window;
  } asks[] = {{own.c_str(), 0}, {"https://example.com/docs", 0}, {own.c_str(), 1}, {"file:///etc/passwd", 0}};
  for (const auto& ask : asks) report += " " + std::to_string(call->allow_navigation(call->user, ask.uri, ask.new_window));
  call->on_closing(call->user);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (call->shutdown_set(call->user) == 0) {
    if (std::chrono::steady_clock::now() > give_up) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  report += " closed";
  return 1;
}

__attribute__((visibility("default"))) const char* fake_window_report(void) { return report.c_str(); }

}  // extern "C"
#endif
