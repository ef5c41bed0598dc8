/*
 * Reads the system clock and the steady clock as fractional seconds; only the system clock can
 * jump when the time is set.
 */
#include "platform/clock.h"

#include <chrono>

namespace beatforge {

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double mono_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace beatforge
