#include <cstdlib>

#include "core/app.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  const int status = beatforge::run_app(argc, argv, beatforge::AppServices{});
  // Daemon threads (signal watcher, audio, network) are never joined: flush and leave.
  beatforge::console_flush();
  std::_Exit(status);
}
