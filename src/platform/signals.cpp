#include "platform/signals.h"

#include <pthread.h>

#include <atomic>
#include <csignal>

#include "platform/threads.h"

namespace beatforge {
namespace {

std::atomic<bool> watcher_ready{false};
std::atomic<bool> early_signal{false};
pthread_t watcher_thread;

// A thread started before main (a linked library may start one as it loads: WebKit's
// JavaScript engine did while it was linked) has the shutdown signals unblocked and may be the one the kernel picks:
// this hands the signal on to the watcher instead of letting the default action end us. One
// that arrives before the watcher runs is noted for it.
void forward_to_watcher(int sig) {
  early_signal.store(true);
  if (watcher_ready.load()) pthread_kill(watcher_thread, sig);
}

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
  struct sigaction action {};
  action.sa_handler = forward_to_watcher;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  start_daemon_thread("signal-watcher", [shutdown] {
    watcher_thread = pthread_self();
    watcher_ready.store(true);
    if (early_signal.load()) shutdown->set();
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
