#include "platform/signals.h"

#include <csignal>

#include "platform/threads.h"

namespace beatforge {
namespace {

sigset_t shutdown_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_shutdown_signals() {
  sigset_t set = shutdown_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

void start_signal_watcher(std::shared_ptr<Event> shutdown) {
  start_daemon_thread("signal-watcher", [shutdown] {
    sigset_t set = shutdown_signal_set();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0 && (sig == SIGINT || sig == SIGTERM)) {
        shutdown->set();
      }
    }
  });
}

}  // namespace beatforge
