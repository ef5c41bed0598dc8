#pragma once

// What the engine loop, boot and shutdown ask of each running subsystem. The real
// subsystems implement these; tests drive the loop with fakes.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/director_params.h"
#include "core/json.h"
#include "core/numeric.h"

namespace beatforge {

class DirectorBackend;  // director/backend.h

struct FrameState;

// Audio capture and analysis.
class AudioInput {
 public:
  virtual ~AudioInput() = default;
  virtual Triple agc_baseline() const = 0;
  // Wall-clock time real signal last passed the silence gate; 0 when never.
  virtual double last_signal_ts() const = 0;
  virtual void stop() = 0;
};

// The reactive engine's music summary for the director.
class DirectorSummarySource {
 public:
  virtual ~DirectorSummarySource() = default;
  // A summary once per director interval, nothing in between.
  virtual std::optional<Json> get_director_snapshot() = 0;
};

// Where the beats of a locked beat clock (DJ software, taps) go: the reactive engine.
class ClockBeatSink {
 public:
  virtual ~ClockBeatSink() = default;
  // The show's beats come from the clock (true) or from the audio analysis.
  virtual void set_clock_beats(bool on) = 0;
  // One beat of the clock, at the moment the lights are to show it; `bar_start` when the clock
  // knows it is the first beat of a bar.
  virtual void clock_beat(const DirectorParams& params, bool bar_start) = 0;
  // A hit heard in the music while a clock leads (a kick, a clap, a fill), as soon as it is
  // heard: `predicted` when the clock had a beat there, `level` its strength (0..1). It pulses
  // at once unless that beat already showed it.
  virtual void heard_hit(const DirectorParams& params, double level, bool predicted) = 0;
};

// The role engine: frame -> channel values of every fixture.
class FixtureRenderer {
 public:
  virtual ~FixtureRenderer() = default;
  virtual void update_movement(const FrameState& frame, double movement_multiplier) = 0;
  virtual void process_frame(const FrameState& frame, const Json& director_params) = 0;
  virtual Json get_dmx_snapshot() const = 0;
};

// A DMX protocol sender (Art-Net, sACN). A stopped sender accepts sends and drops them.
class DmxSender {
 public:
  virtual ~DmxSender() = default;
  virtual void send_all() = 0;
  virtual void send_blackout_all() = 0;
  virtual void stop() = 0;
  // Node health for the show state; only the Art-Net sender has one.
  virtual std::optional<Json> status_snapshot() const { return std::nullopt; }
};

// The lighting director loop.
class DirectorControl {
 public:
  virtual ~DirectorControl() = default;
  virtual bool is_paused() const = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void update_metrics(const Json& summary) = 0;
  // The personality addendum of the system prompt, from the next call on.
  virtual void set_personality(const std::string& /*addendum*/) {}
  // Swaps the backend between calls; a call in flight finishes on the old one.
  virtual void set_backend(std::shared_ptr<DirectorBackend> /*backend*/) {}
  virtual std::string backend_name() const { return {}; }
  virtual void stop() = 0;
};

// Govee lights with their band assignment.
class GoveeOutput {
 public:
  // (device name, old band name, new band name) with band names "bass", "mids", "highs".
  using GravitationLog =
      std::function<void(const std::string& device, const std::string& from_band, const std::string& to_band)>;

  virtual ~GoveeOutput() = default;
  // The band index (0..2) of each device, in device order.
  virtual std::vector<int> device_bands() const = 0;
  virtual void update_activity(const Triple& smoothed) = 0;
  virtual void reroll_quiet_devices(const GravitationLog& log) = 0;
  // Rate-limited: only some calls send.
  virtual void update(const std::vector<Rgb>& colors) = 0;
  // Sends at once (Stop, blackout), still only what changed.
  virtual void force(const std::vector<Rgb>& colors) = 0;
  virtual std::vector<Rgb> get_colors() const = 0;
  virtual Json status_snapshot() const = 0;
  virtual void shutdown() = 0;
};

// MIDI controller LED feedback.
class MidiFeedbackOutput {
 public:
  virtual ~MidiFeedbackOutput() = default;
  virtual void update() = 0;
  virtual void stop() = 0;
};

// MIDI input listener, as the engine and the dashboard's MIDI routes use it. Mappings are
// {"notes": {"36": "blackout"}, "cc": {"1": "strobe_multiplier"}}.
class MidiInput {
 public:
  virtual ~MidiInput() = default;
  virtual std::string port_name() const = 0;
  // The next note or controller within 10 s becomes the action's only binding.
  virtual void arm_learn(const std::string& action) = 0;
  virtual void cancel_learn() = 0;
  // The armed action, or none (a window older than 10 s is closed first).
  virtual std::optional<std::string> is_learning() = 0;
  // The last five messages, oldest first: [{"type", "number", "value", "ts"}].
  virtual Json recent_messages() const = 0;
  virtual Json mapping() const = 0;
  // The default mapping in use and the file deleted; returns the mapping.
  virtual Json restore_defaults() = 0;
  // Every binding of the action removed and saved; returns the mapping.
  virtual Json clear_binding(const std::string& action) = 0;
  virtual void stop() = 0;
};

}  // namespace beatforge
