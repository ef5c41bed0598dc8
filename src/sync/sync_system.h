#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "beat/live_tracker.h"
#include "core/json.h"
#include "sync/beat_clock.h"
#include "sync/dnssd.h"
#include "sync/os2l_server.h"
#include "sync/osc_server.h"
#include "sync/sync_settings.h"

namespace beatforge {

class ShowState;

// Where the show's beats come from: OS2L from DJ software and taps, each on its own beat
// clock, and the beat grid the tracker finds in the audio; which one the show follows (none:
// the analysis's own bass onsets); the remote controls' actions and the feedback they get back.
class SyncSystem {
 public:
  SyncSystem(std::shared_ptr<ShowState> state, SyncSettings settings, std::function<double()> clock);
  ~SyncSystem();
  SyncSystem(const SyncSystem&) = delete;
  SyncSystem& operator=(const SyncSystem&) = delete;

  // Starts what the settings switch on, logging where each listens or why it cannot.
  void start();
  void stop();

  // One tap of the beat (the page's Tap button, OSC).
  void tap();
  // Each engine tick: what the beat tracker knows now (none: no audio); the status pushed to
  // the show state (10 times a second) and the remotes' feedback.
  void on_tick(const std::optional<TrackerView>& tracker);

  // "os2l" while its clock is locked (unless the setting is "audio" or "onsets"), with "auto"
  // then "tap" while taps come, then "audio" while the tracker's grid leads; else "onsets".
  std::string source_in_use() const;

  // A locked clock other than the audio's leads: the show's beats come from it (take_beat).
  bool clock_leads() const;
  // When the engine loop is to fire the leading clock's next beat: its predicted time less the
  // lead (the measured output latency, and the advance a negative output delay asks for).
  std::optional<double> next_fire(double now) const;
  // True once for each beat of the leading clock whose firing time has come by `now`.
  bool take_beat(double now);
  // Whether the beat take_beat last gave starts a bar (the tracker's grid, when it knows).
  bool fired_bar_start() const;
  // How long a beat's pass took from its firing time until its packets left.
  void note_output_latency(double seconds);
  // What the output delay holds everything back by now, in seconds (0 for an advance).
  double output_delay() const;
  // The status the dashboard shows (the snapshot's "sync").
  Json status() const;
  const SyncSettings& settings() const { return settings_; }

  // What the OS2L and OSC servers hand over (public for tests and the benchmark).
  void handle_os2l(const Os2lMessage& message, double received);
  void handle_osc(const OscCommand& command);

 private:
  std::string source_locked(double now) const;  // with mutex_ held
  std::optional<BeatGrid> leading_locked(double now) const;
  // The tracker's grid (none without one), the bar position of its beat at `time` (0 when not
  // known) and where `now` falls between its beats.
  std::optional<BeatGrid> tracker_grid_locked() const;
  int tracker_bar_beat(double time) const;
  double tracker_phase_locked(double now) const;
  Json tracker_json_locked(double now) const;
  double lead_locked(double now) const;
  Json status_locked(double now) const;
  Json output_status_locked(double now) const;
  void send_feedback();
  void start_os2l();
  void start_osc();
  // Blackout to `on` (a held button's state), through the action so it acts like a MIDI pad.
  void set_blackout(bool on);

  std::shared_ptr<ShowState> state_;
  const SyncSettings settings_;
  std::function<double()> clock_;
  mutable std::mutex mutex_;  // the clocks
  BeatClock os2l_clock_, tap_clock_;
  std::optional<TrackerView> tracker_;
  bool fired_bar_start_ = false;
  std::unique_ptr<Os2lServer> os2l_;
  std::string os2l_error_;
  std::unique_ptr<Os2lAnnouncer> announcer_;
  std::unique_ptr<OscServer> osc_;
  std::string osc_error_;
  std::optional<double> last_fired_;  // the predicted time of the last beat fired
  double output_latency_ = 0.0;      // seconds, smoothed
  double last_push_ = -1.0;
  // The states the remotes were last told; none: due again.
  std::optional<bool> told_blackout_, told_playing_;
  std::mutex feedback_mutex_;
};

}  // namespace beatforge
