#pragma once

#include <string>
#include <vector>

namespace beatforge {

// ALSA and JACK print their own errors straight to stderr while PortAudio probes devices
// ("ALSA lib conf.c:…", "jack server is not running…"): about twenty lines on a machine
// without a sound server, before any of ours. This routes both libraries' error (and JACK's
// info) output into a small in-memory debug log instead. Safe to call more than once.
void quiet_audio_library_messages();

// The libraries' most recent lines (oldest first, at most 100), for diagnostics.
std::vector<std::string> audio_library_messages();

}  // namespace beatforge
