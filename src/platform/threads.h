#pragma once

#include <functional>
#include <string>

namespace beatforge {

// Starts a detached thread with a name visible to debuggers and `ps -L`.
// The body must own (share) everything it touches; an exception escaping it is
// reported on stderr and swallowed, never allowed to terminate the process.
void start_daemon_thread(const std::string& name, std::function<void()> body);

}  // namespace beatforge
