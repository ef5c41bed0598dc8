#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/numeric.h"
#include "core/shared_value.h"
#include "core/director_params.h"

namespace beatforge {

inline constexpr Rgb LOG_INFO{180, 180, 180};
inline constexpr Rgb LOG_OK{120, 220, 140};
inline constexpr Rgb LOG_WARN{255, 200, 110};
inline constexpr Rgb LOG_ERR{255, 120, 120};

// The reactive record of the latest audio frame. Each field is replaced as a whole by its
// writer (the reactive engine on the audio thread; a few by the engine loop) and read
// without a lock; a reader may see fields of two consecutive frames.
struct FrameState {
  std::atomic<std::int64_t> tick{0};
  AtomicTriple smoothed;
  AtomicTriple beat_energy;
  AtomicTriple beat_hue;
  AtomicTriple prev_bands;
  AtomicTriple agc_baseline;
  std::atomic<double> lull_factor{0.0};
  std::atomic<int> lull_counter{0};
  std::atomic<bool> superbeat_active{false};
  std::atomic<int> superbeat_frames{0};
  std::atomic<double> convergence_factor{0.0};
  std::atomic<double> buildup_factor{0.0};
  std::atomic<double> par_hue{0.0};
  std::atomic<double> combined_energy{0.0};
  // A manual flash (dashboard, MIDI) the engine loop holds for its ticks; the reactive engine
  // never writes it, so audio frames cannot cut the flash short. Readers treat it as a superbeat.
  std::atomic<bool> manual_flash{false};

  // A superbeat or a manual flash: the white flash is on.
  bool flash_on() const {
    return superbeat_active.load(std::memory_order_relaxed) || manual_flash.load(std::memory_order_relaxed);
  }
};

struct LogEntry {
  std::int64_t tick = 0;
  std::string message;
  Rgb rgb = LOG_INFO;
  double timestamp = 0.0;
};

struct Notification {
  std::string key;
  std::string level;  // "info", "warn" or "error"
  std::string title;
  std::string detail;
  Json actions = Json::array();  // each with "id" and "label", maybe more
  double timestamp = 0.0;
  bool dismissed = false;
  bool dismissible = true;
};

Json to_json(const Notification& n);
Json to_json(const LogEntry& e);

// The one shared show state of the process. Every operation is safe from any thread.
// The lock is a leaf: nothing here calls out or does I/O while holding it.
class ShowState {
 public:
  static constexpr std::size_t DEFAULT_MAX_LOG_ENTRIES = 500;
  static constexpr std::size_t SNAPSHOT_LOG_ENTRIES = 80;

  explicit ShowState(std::size_t max_log_entries = DEFAULT_MAX_LOG_ENTRIES);
  ShowState(const ShowState&) = delete;
  ShowState& operator=(const ShowState&) = delete;

  FrameState frame;

  // Written without the lock, each by its owner, always as a whole value.
  SharedValue<std::string> director_backend;
  std::atomic<bool> director_enabled{false};
  std::atomic<bool> director_pending{false};
  SharedValue<std::string> director_paused_reason;
  // Why the director's last cycle failed ("AuthenticationError: no API key"); empty after a success.
  SharedValue<std::string> director_last_error;
  SharedValue<std::string> active_personality{std::string("default")};
  std::atomic<double> last_user_interaction;
  std::atomic<double> marathon_until{0.0};
  SharedValue<Json> dmx_snapshot{Json::object()};
  SharedValue<std::vector<Rgb>> govee_colors{std::vector<Rgb>(3, Rgb{0, 0, 0})};
  std::atomic<bool> show_running{false};
  SharedValue<std::string> audio_device_name;
  std::atomic<double> start_time{0.0};
  std::atomic<bool> midi_connected{false};
  SharedValue<std::string> midi_last_action;
  // Beats from outside the audio (OS2L, taps): the snapshot's "sync", pushed by the sync part.
  SharedValue<Json> sync_status{Json{{"enabled", false}, {"source", "onsets"}, {"locked", false}}};
  // show.output_delay_ms: what leaves for the lights waits this long (speakers that lag); below
  // zero, beats fire this much earlier while a beat clock is locked.
  std::atomic<double> output_delay_ms{0.0};

  // Event log.
  void log_event(const std::string& message, Rgb rgb = LOG_INFO);
  // The most recent entries, oldest first.
  std::vector<LogEntry> recent_log(std::size_t count) const;

  // Banner notifications, keyed; a key keeps its first-push position.
  void push_notification(const std::string& key, const std::string& level, const std::string& title,
                         const std::string& detail = "", const Json& actions = Json::array(),
                         bool dismissible = true);
  bool dismiss_notification(const std::string& key);
  bool clear_notification(const std::string& key);
  // Copies of every visible notification, newest first.
  std::vector<Notification> get_notifications() const;

  // Play/pause flag gating DMX and Govee output.
  void set_engine_playing(bool playing);
  // Sets the play flag and returns what it was, in one step, so two requests at the same
  // moment cannot both see the old value.
  bool exchange_engine_playing(bool playing);
  bool engine_playing() const { return engine_playing_.load(std::memory_order_acquire); }

  // Blackout held by the Blackout action until a second Blackout, Play or Flash releases it.
  void hold_blackout() { blackout_held_.store(true, std::memory_order_release); }
  bool blackout_held() const { return blackout_held_.load(std::memory_order_acquire); }
  // Releases a held blackout, logging "⬛ Blackout released ({by})"; false when none was held.
  bool release_blackout(const std::string& by);

  // One-shot manual actions posted by the dashboard and MIDI for the engine loop. A key
  // "director_<parameter>" of a numeric director parameter is different: it holds that
  // parameter (clamped) for every reader until released with null or by
  // clear_director_overrides; a value that is not a finite number is ignored.
  void set_override(const std::string& key, const Json& value);
  Json pop_override(const std::string& key, const Json& fallback = nullptr);
  std::map<std::string, Json> get_overrides() const;
  void clear_overrides();
  // The held director parameters, {parameter: value}.
  Json director_overrides() const;
  void clear_director_overrides();

  // Hardware health; a side passed as nullopt keeps its value.
  void update_hardware_status(const std::optional<Json>& dmx, const std::optional<Json>& govee);
  Json dmx_status() const;
  Json govee_status() const;

  // Director output.
  void update_director(const std::string& mood, const std::string& note, const Json& params);
  // The latest decision's map (empty before the first) with held parameters in force.
  Json get_director_params() const;
  // The numeric parameters in force (decision and held parameters), read per audio frame
  // without a lock or a map copy (defaults until the first decision).
  DirectorParams director_numeric_params() const { return from_array(director_numeric_.load()); }
  std::string director_mood() const;
  std::string director_note() const;
  std::string director_emotion() const;
  double director_last_decision_ts() const;

  // The whole-show snapshot pushed to the dashboard and returned by the state route.
  Json get_state_snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::size_t max_log_entries_;
  std::deque<LogEntry> event_log_;
  std::vector<Notification> notifications_;  // insertion order; few entries, so a linear scan
  std::map<std::string, Json> overrides_;
  std::atomic<bool> engine_playing_{true};
  std::atomic<bool> blackout_held_{false};
  Json dmx_status_;
  Json govee_status_;
  std::string director_mood_;
  std::string director_note_;
  std::string director_emotion_;
  Json director_params_ = Json::object();
  double director_last_decision_ts_ = 0.0;
  DirectorParams director_decided_;                  // the decision's numbers
  std::map<std::string, double> director_overrides_;  // held parameters
  SeqLockArray<DIRECTOR_NUMERIC_PARAMS.size()> director_numeric_;
  // Decision plus held parameters into the lock-free copy; called with mutex_ held.
  void publish_director_numeric_locked();
};

}  // namespace beatforge
