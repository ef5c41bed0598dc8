#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dmx/artnet.h"
#include "govee/control.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "web/router.h"

namespace beatforge {
class MidiSystem;
class ShowState;
class BeatforgeConfig;
class AppContext;
class AudioEngine;
class AudioHost;
}  // namespace beatforge

namespace beatforge::web {

// Starts a program (argv[0] looked up on the search path) without waiting for it; answers
// the error text, empty when it started.
using ProgramStarter = std::function<std::string(const std::vector<std::string>& argv)>;

// What every REST domain's register function receives.
struct RouteDeps {
  std::shared_ptr<ShowState> state;
  // The boot's own record: routes that change a setting update it as well as the file.
  std::shared_ptr<BeatforgeConfig> config;
  std::shared_ptr<AppContext> context;  // attachments read at request time
  // The operating system the routes answer for; tests pass another one.
  Platform platform = current_platform();
  // Empty: the real process start. Tests pass a recorder.
  ProgramStarter start_program = {};
  // Where the MIDI routes list ports. Empty: RtMidi. Tests pass a fake.
  std::function<std::shared_ptr<MidiSystem>()> midi_system = {};
  // Where midi_map.json and user_prefs.json live. Empty: ~/.beatforge.
  std::filesystem::path user_dir = {};
  std::filesystem::path user_folder() const { return user_dir.empty() ? beatforge::user_dir() : user_dir; }
  // The audio library the audio routes list, refresh and play through. Empty: PortAudio.
  std::function<std::shared_ptr<AudioHost>()> audio_host = {};
  // Whether a PulseAudio/PipeWire monitor can be recorded. Empty: parec and pactl.
  std::function<bool()> monitor_available = {};
  // The built-in fixture catalog. Empty: the one shipped with the program.
  std::filesystem::path catalog_dir = {};
  // How the RDM routes reach the wire. Empty: the Art-Net reply socket and the monotonic clock.
  ReplySocketFactory rdm_socket = {};
  std::function<double()> rdm_clock = {};
  // How the Govee routes scan the LAN, and their wall clock. Empty: the real scan and time.
  std::function<std::vector<GoveeScanEntry>(double timeout)> govee_scan = {};
  std::function<double()> govee_clock = {};
};

// Registers every REST route under /api/, domain by domain; stores `audio_engine` (normally
// none at start) in the application context first.
void register_routes(Router& router, const RouteDeps& deps, std::shared_ptr<AudioEngine> audio_engine);

}  // namespace beatforge::web
