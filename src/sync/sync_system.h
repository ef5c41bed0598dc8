#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "sync/beat_clock.h"
#include "sync/os2l_server.h"
#include "sync/sync_settings.h"

namespace beatforge {

class ShowState;

// Beats from outside the audio: OS2L from DJ software and taps, each on its own beat clock
// beside the one the audio's bass beats feed; which one the show follows; the remote
// controls' actions and the feedback they get back.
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
  // Each engine tick: a bass beat the audio analysis heard in it feeds the audio clock; the
  // status pushed to the show state (10 times a second) and the remotes' feedback.
  void on_tick(bool audio_bass_beat);

  // "os2l" while its clock is locked (unless the setting is "audio"), with "auto" then "tap"
  // while taps come, else "audio".
  std::string source_in_use() const;
  // The status the dashboard shows (the snapshot's "sync").
  Json status() const;
  const SyncSettings& settings() const { return settings_; }

  // What the OS2L server hands over (public for tests and the benchmark).
  void handle_os2l(const Os2lMessage& message, double received);

 private:
  std::string source_locked(double now) const;  // with mutex_ held
  Json status_locked(double now) const;
  void send_feedback();

  std::shared_ptr<ShowState> state_;
  const SyncSettings settings_;
  std::function<double()> clock_;
  mutable std::mutex mutex_;  // the clocks
  BeatClock os2l_clock_, tap_clock_, audio_clock_;
  std::unique_ptr<Os2lServer> os2l_;
  std::string os2l_error_;
  double last_push_ = -1.0;
  // The states the remotes were last told; none: due again.
  std::optional<bool> told_blackout_, told_playing_;
  std::mutex feedback_mutex_;
};

}  // namespace beatforge
