#pragma once

#include <memory>

#include "platform/event.h"

namespace beatforge {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it starts
// afterwards) and ignores SIGPIPE. Call first thing in main.
void block_shutdown_signals();

// Starts the one thread that receives SIGINT/SIGTERM (sigwait) and sets the event; a thread
// that has them unblocked anyway (started by a library before main) hands them on to it.
void start_signal_watcher(std::shared_ptr<Event> shutdown);

}  // namespace beatforge
