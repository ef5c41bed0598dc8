#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <vector>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/subsystem_interfaces.h"
#include "config/bootstrap.h"
#include "config/config.h"
#include "director/personalities.h"
#include "dmx/universe.h"
#include "fixtures/profile.h"
#include "platform/event.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "sync/sync_system.h"

namespace beatforge {

class MidiSystem;

// One optional subsystem reference. Readers copy the pointer once per step and use the
// copy, so a reload that replaces or clears the slot never destroys an object in use.
template <class T>
class Slot {
 public:
  std::shared_ptr<T> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ptr_;
  }
  void set(std::shared_ptr<T> value) {
    std::shared_ptr<T> old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old = std::exchange(ptr_, std::move(value));
    }
    // `old` is released here, outside the lock.
  }
  void reset() { set(nullptr); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> ptr_;
};

// The holder of every running subsystem, the permission gate and the start-up
// output-pause latch. One per process, shared by the engine, reloads and web handlers.
class Subsystems {
 public:
  Subsystems() = default;
  Subsystems(const Subsystems&) = delete;
  Subsystems& operator=(const Subsystems&) = delete;

  const std::shared_ptr<UniverseManager> universes = std::make_shared<UniverseManager>();
  Slot<AudioInput> audio_engine;
  Slot<DirectorSummarySource> reactive;
  Slot<ClockBeatSink> clock_beats;  // the same reactive engine
  Slot<const LiveBeatTracker> beat_tracker;  // fed by the audio engine's worker
  Slot<FixtureRenderer> role_engine;
  Slot<DirectorControl> director;
  // Always present: the routes list and switch personalities before the director runs.
  const std::shared_ptr<PersonalityManager> personality_mgr = std::make_shared<PersonalityManager>();
  Slot<DmxSender> artnet_sender;
  Slot<DmxSender> sacn_sender;
  Slot<GoveeOutput> govee_controller;
  Slot<MidiInput> midi_listener;
  Slot<MidiFeedbackOutput> midi_feedback;
  Slot<SyncSystem> sync;
  // The rig as loaded from the configuration; replaced whole by a reload.
  Slot<const std::vector<FixtureInstance>> fixtures;

  Event init_complete;
  Event permission_gate;
  // Set by the audio worker after each analysis frame; the engine loop runs a pass on it.
  Event frame_ready;
  // Set by the audio worker when the beat tracker hears a hit; the engine loop shows it at once
  // when a clock leads and did not show it.
  Event hit_heard;

  // Output pause: set only at start-up (configuration errors); once lifted it never
  // returns in this run. Separate from Play/Pause and from show_running.
  void pause_output(const std::string& reason);
  void unpause_output();
  bool output_paused() const { return output_paused_.load(std::memory_order_acquire); }
  std::string output_paused_reason() const;

 private:
  mutable std::mutex pause_mutex_;
  std::atomic<bool> output_paused_{false};
  std::string output_paused_reason_;
  bool ever_unpaused_ = false;
};

class ShowState;
class BeatforgeConfig;
class AudioEngine;
struct AudioBackends;
struct CommandLine;
struct DmxBootHooks;
struct GoveeBootHooks;

// What the boot sequence works with.
struct BootContext {
  std::shared_ptr<ShowState> state;
  std::shared_ptr<const BeatforgeConfig> config;
  std::shared_ptr<const CommandLine> args;
  std::shared_ptr<Subsystems> subsystems;
  std::shared_ptr<const Event> shutdown;
  Platform platform = current_platform();
  // Where audio is captured; tests pass fakes. Empty: the platform's real capture paths.
  std::function<AudioBackends()> audio_backends;
  // Called with the audio engine once it runs (the dashboard's audio routes use it).
  std::function<void(std::shared_ptr<AudioEngine>)> on_audio_started;
  // The network side of the DMX start; tests pass fakes. Empty: real polls and sockets.
  std::function<DmxBootHooks()> dmx_hooks;
  // The network side of the Govee start (scan, Bluetooth wake, controller options); tests
  // pass fakes. Empty: the real ones.
  std::function<GoveeBootHooks()> govee_hooks;
  // The MIDI system; tests pass a fake. Empty: RtMidi (ALSA, else JACK).
  std::function<std::shared_ptr<MidiSystem>()> midi_system;
};

// The boot sequence on the engine thread: waits for the permission gate (or a stop),
// starts each subsystem in its own guarded step, and sets init_complete. A stop requested
// meanwhile ends it early, before the next step. Never raises.
void _init_subsystems(const BootContext& boot);

// Fixtures from the configuration into the holder; an empty rig when they cannot be built.
void _load_fixtures(const BootContext& boot);

// The DMX start decision and, when it says so, the senders.
void _start_dmx(const BootContext& boot);

// The role engine on the fixtures and the universes; created even when no sender runs.
void _start_role_engine(const BootContext& boot);

// Audio: the audio engine (capture + analysis) feeding the reactive engine. Never raises;
// true when audio runs.
bool _start_audio(const BootContext& boot);

// Govee lights, unless --no-govee, when govee.enabled is on and devices are listed.
void _start_govee(const BootContext& boot);

// MIDI, when enabled and not --no-midi: the listener (kept when its port opened), then the
// LED feedback with the optional midi.band_pads / midi.scene_pads (kept when its port opened).
void _start_midi(const BootContext& boot);

// Beat sync (the OS2L server for DJ software), unless --no-sync.
void _start_sync(const BootContext& boot);

// Logs each validation error, pushes the config_validation notification and pauses output.
void _surface_validation_errors(ShowState& state, Subsystems& subsystems,
                                const std::vector<ConfigValidationError>& errors);

// On macOS, the banner that asks for a privacy permission ("microphone"); nothing elsewhere.
void _surface_mac_permission_hint(ShowState& state, Platform platform, const std::string& permission,
                                  const std::string& detail);


// With --config: that file made absolute (none, with a log line, when it does not exist).
// Otherwise ~/.beatforge/config.yaml, bootstrapped from the template (forced by
// --reset-config), migrated and with the legacy shows folder removed. Never raises.
std::optional<std::filesystem::path> _resolve_config_path(const CommandLine& args, ShowState& state);

// What makes a --config path unusable ("Cannot use --config PATH: it is a folder, not a
// file."), or nothing when it names a readable file.
std::optional<std::string> _explicit_config_problem(const std::string& given);

struct LoadedConfig {
  std::shared_ptr<BeatforgeConfig> config;
  std::vector<ConfigValidationError> errors;
};

// Loads the configuration permissively. A file that is not valid YAML is copied into
// `backups_dir` and announced with the config_unreadable notification, as is (without a
// copy) a file over MAX_CONFIG_FILE_BYTES; any load failure
// gives a default record without a path. Never raises.
LoadedConfig _safe_load_config(const std::optional<std::filesystem::path>& path, ShowState& state,
                               const std::filesystem::path& backups_dir = user_dir() / BACKUPS_DIR);

}  // namespace beatforge
