/*
 * Moves a name and a body into a detached thread and catches what the body throws, because an
 * exception leaving a thread function would end the process.
 */
#include "platform/threads.h"

#include <pthread.h>

#include <exception>
#include <thread>

#include "platform/console.h"

namespace beatforge {

void start_daemon_thread(const std::string& name, std::function<void()> body) {
  // The closure owns both values, since the caller may return before the thread runs.
  std::thread t([name, body = std::move(body)] {
#if defined(__linux__)
    // The kernel keeps 15 characters of a thread name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
    try {
      body();
    } catch (const std::exception& e) {
      console_error_line("[" + name + "] thread error: " + e.what());
    } catch (...) {
      console_error_line("[" + name + "] thread error");
    }
  });
  t.detach();
}

}  // namespace beatforge
