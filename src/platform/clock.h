#pragma once

namespace beatforge {

// Wall-clock time in seconds since the Unix epoch (what the show state and JSON carry).
double wall_now();

// Monotonic seconds with an arbitrary origin, for intervals and time-outs.
double mono_now();

}  // namespace beatforge
