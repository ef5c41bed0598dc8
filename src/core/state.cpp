/*
 * Holds the show's shared state and turns it into JSON. Two kinds of data live side by side:
 * atomics and whole-value holders read without mutex_, and the log, notifications, overrides and
 * director fields that mutex_ guards. Director numbers take a longer path: a decision or a held
 * parameter changes the guarded copies, and publish_director_numeric_locked merges both into a
 * lock-free array for per-frame readers. The mutex is not recursive, so a method holding it must
 * not call another that locks it.
 */
#include "core/state.h"

#include <algorithm>

#include "core/coerce.h"
#include "core/text.h"
#include "platform/clock.h"

namespace beatforge {
namespace {

Json triple_json(const Triple& t) { return Json::array({t[0], t[1], t[2]}); }
Json rgb_json(const Rgb& c) { return Json::array({c[0], c[1], c[2]}); }

// A missing or falsy emotion gives an empty text; a truthy value that is not a string, such as a
// list, is kept as its JSON text instead of being dropped.
std::string emotion_text(const Json& params) {
  if (!params.is_object()) return "";
  auto it = params.find("emotion");
  if (it == params.end() || !truthy(*it)) return "";
  return it->is_string() ? it->get<std::string>() : dump_json(*it);
}

}  // namespace

Json to_json(const Notification& n) {
  Json j = Json::object();
  j["key"] = n.key;
  j["level"] = n.level;
  j["title"] = n.title;
  j["detail"] = n.detail;
  j["actions"] = n.actions;
  j["timestamp"] = n.timestamp;
  j["dismissed"] = n.dismissed;
  j["dismissible"] = n.dismissible;
  return j;
}

Json to_json(const LogEntry& e) {
  Json j = Json::object();
  j["tick"] = e.tick;
  j["message"] = e.message;
  j["rgb"] = rgb_json(e.rgb);
  j["timestamp"] = e.timestamp;
  return j;
}

// A limit of 0 becomes 1, because log_event would otherwise call pop_front on an empty deque.
ShowState::ShowState(std::size_t max_log_entries)
    : last_user_interaction(wall_now()),
      max_log_entries_(max_log_entries == 0 ? 1 : max_log_entries),
      dmx_status_(Json{{"configured", false}, {"nodes", Json::array()}}),
      govee_status_(Json{{"configured", false}, {"devices", Json::array()}}) {
  // Runs without the lock its name asks for: no other thread can reach the object during
  // construction.
  publish_director_numeric_locked();  // the defaults, before anyone reads them
}

void ShowState::log_event(const std::string& message, Rgb rgb) {
  // The entry is stamped before the lock is taken, so two threads logging at once may be stored in
  // an order that differs slightly from their timestamps.
  LogEntry entry{frame.tick.load(std::memory_order_relaxed), valid_utf8(message), rgb, wall_now()};
  std::lock_guard<std::mutex> lock(mutex_);
  // Evicting before the push keeps the size within the limit: with 500 entries stored and a limit
  // of 500, the oldest goes and the size stays 500.
  if (event_log_.size() >= max_log_entries_) event_log_.pop_front();
  event_log_.push_back(std::move(entry));
}

std::vector<LogEntry> ShowState::recent_log(std::size_t count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Capping the count keeps the start iterator inside the deque: asking for 80 of 30 entries
  // returns all 30.
  const std::size_t n = std::min(count, event_log_.size());
  return {event_log_.end() - static_cast<std::ptrdiff_t>(n), event_log_.end()};
}

// A push with a known key overwrites the whole record in place, so a dismissed banner becomes
// visible again with a new timestamp.
void ShowState::push_notification(const std::string& key, const std::string& level,
                                  const std::string& title, const std::string& detail,
                                  const Json& actions, bool dismissible) {
  Notification record;
  record.key = key;
  record.level = level;
  record.title = valid_utf8(title);
  record.detail = valid_utf8(detail);
  record.actions = actions.is_array() ? actions : Json::array();
  record.timestamp = wall_now();
  record.dismissed = false;
  record.dismissible = dismissible;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(notifications_.begin(), notifications_.end(),
                         [&](const Notification& n) { return n.key == key; });
  if (it != notifications_.end()) {
    *it = std::move(record);
  } else {
    notifications_.push_back(std::move(record));
  }
}

// Only hides the record: it stays in the list and keeps its position for a later push. Dismissing
// it a second time still returns true; false means the key is unknown.
bool ShowState::dismiss_notification(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& n : notifications_) {
    if (n.key == key) {
      n.dismissed = true;
      return true;
    }
  }
  return false;
}

// Removes the record itself, dismissed or not, so a later push of the same key is appended at the
// end.
bool ShowState::clear_notification(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(notifications_.begin(), notifications_.end(),
                         [&](const Notification& n) { return n.key == key; });
  if (it == notifications_.end()) return false;
  notifications_.erase(it);
  return true;
}

std::vector<Notification> ShowState::get_notifications() const {
  std::vector<Notification> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& n : notifications_) {
      if (!n.dismissed) out.push_back(n);
    }
  }
  // Sorts the copies after the lock is released; the stable sort leaves records with equal
  // timestamps in insertion order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Notification& a, const Notification& b) { return a.timestamp > b.timestamp; });
  return out;
}

void ShowState::set_engine_playing(bool playing) {
  std::lock_guard<std::mutex> lock(mutex_);
  engine_playing_.store(playing, std::memory_order_release);
}

bool ShowState::release_blackout(const std::string& by) {
  // The exchange lets just one of several simultaneous callers see true, so a release is logged
  // once. log_event takes mutex_, so the caller must not hold it.
  if (!blackout_held_.exchange(false, std::memory_order_acq_rel)) return false;
  log_event("\u2B1B Blackout released (" + by + ")", {200, 200, 200});
  return true;
}

bool ShowState::exchange_engine_playing(bool playing) {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_playing_.exchange(playing, std::memory_order_acq_rel);
}

// Splits keys between two stores: "director_" plus a known numeric parameter goes to the held
// values, while any other key, including "director_" with an unknown name, becomes a one-shot
// override.
void ShowState::set_override(const std::string& key, const Json& value) {
  constexpr std::string_view HELD_PREFIX = "director_";
  if (key.rfind(HELD_PREFIX, 0) == 0) {
    const std::string name = key.substr(HELD_PREFIX.size());
    if (const auto index = director_param_index(name)) {
      const auto& spec = DIRECTOR_NUMERIC_PARAMS[*index];
      const auto number = finite_number(value);
      std::lock_guard<std::mutex> lock(mutex_);
      // Null releases the hold and a finite number is clamped to the parameter's range; with a
      // range of 0 to 2, for instance, 5 would be held as 2.
      if (value.is_null()) {
        director_overrides_.erase(name);
      } else if (number) {
        director_overrides_[name] = std::clamp(*number, spec.lo, spec.hi);
      } else {
        // Leaves before publishing, so an unusable value changes neither an existing hold nor the
        // published numbers.
        return;
      }
      publish_director_numeric_locked();
      return;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Posting a key again before it is popped replaces the earlier value. Null is stored here like
  // any other value and releases nothing.
  overrides_[key] = value;
}

Json ShowState::director_overrides() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json out = Json::object();
  for (const auto& spec : DIRECTOR_NUMERIC_PARAMS) {
    auto it = director_overrides_.find(std::string(spec.key));
    if (it != director_overrides_.end()) out[std::string(spec.key)] = it->second;
  }
  return out;
}

void ShowState::clear_director_overrides() {
  std::lock_guard<std::mutex> lock(mutex_);
  // With the holds gone, publishing brings back the latest decision's numbers, or the defaults if
  // there was no decision yet.
  director_overrides_.clear();
  publish_director_numeric_locked();
}

// Rebuilds the full array from the decision and lays the holds on top, so a released parameter
// returns to its decided value: decided 0.4 and held 0.9 publishes 0.9, then 0.4 after the
// release. Every change to either source must be followed by this call under the same lock, or
// per-frame readers keep old numbers.
void ShowState::publish_director_numeric_locked() {
  DirectorParamArray values = to_array(director_decided_);
  for (const auto& [name, value] : director_overrides_) {
    if (const auto index = director_param_index(name)) values[*index] = value;
  }
  director_numeric_.store(values);
}

// Finding and erasing under one lock means a posted action is consumed once, even with several
// callers. A stored null comes back as null, not as the fallback.
Json ShowState::pop_override(const std::string& key, const Json& fallback) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = overrides_.find(key);
  if (it == overrides_.end()) return fallback;
  Json value = std::move(it->second);
  overrides_.erase(it);
  return value;
}

std::map<std::string, Json> ShowState::get_overrides() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return overrides_;
}

// Drops the one-shot overrides only; held director parameters stay in force.
void ShowState::clear_overrides() {
  std::lock_guard<std::mutex> lock(mutex_);
  overrides_.clear();
}

void ShowState::update_hardware_status(const std::optional<Json>& dmx, const std::optional<Json>& govee) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dmx) dmx_status_ = *dmx;
  if (govee) govee_status_ = *govee;
}

Json ShowState::dmx_status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dmx_status_;
}

Json ShowState::govee_status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return govee_status_;
}

// Cleaning and parsing happen before the lock, then all fields change under it, so the snapshot
// never mixes two decisions' mood, note and params. Holds survive a new decision because
// publishing applies them again.
void ShowState::update_director(const std::string& mood, const std::string& note, const Json& params) {
  std::string emotion = valid_utf8(emotion_text(params));
  std::string clean_mood = valid_utf8(mood);
  std::string clean_note = valid_utf8(note);
  const double now = wall_now();
  const DirectorParams decided = read_director_params(params);
  std::lock_guard<std::mutex> lock(mutex_);
  director_decided_ = decided;
  publish_director_numeric_locked();
  director_mood_ = std::move(clean_mood);
  director_note_ = std::move(clean_note);
  // The map is kept as given, including entries that are not numeric; anything but an object
  // becomes an empty map.
  director_params_ = params.is_object() ? params : Json::object();
  director_emotion_ = std::move(emotion);
  director_last_decision_ts_ = now;
}

Json ShowState::get_director_params() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (director_overrides_.empty()) return director_params_;
  Json params = director_params_;
  for (const auto& [name, value] : director_overrides_) params[name] = value;
  return params;
}

std::string ShowState::director_mood() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return director_mood_;
}

std::string ShowState::director_note() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return director_note_;
}

std::string ShowState::director_emotion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return director_emotion_;
}

double ShowState::director_last_decision_ts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return director_last_decision_ts_;
}

// Works in three steps: lock-free frame values, guarded fields copied under one lock, then
// assembly after the lock. The parts may therefore come from slightly different moments.
Json ShowState::get_state_snapshot() const {
  // Fields written without the lock are read first, outside it.
  const double start = start_time.load();
  // A start time of 0 means none has been set, so uptime is reported as 0 rather than as the time
  // since the clock's epoch.
  const double uptime = start == 0.0 ? 0.0 : wall_now() - start;
  Json snap = Json::object();
  snap["tick"] = frame.tick.load();
  snap["smoothed"] = triple_json(frame.smoothed.load());
  snap["beat_energy"] = triple_json(frame.beat_energy.load());
  snap["beat_hue"] = triple_json(frame.beat_hue.load());
  snap["agc_baseline"] = triple_json(frame.agc_baseline.load());
  snap["lull_factor"] = frame.lull_factor.load();
  snap["superbeat_active"] = frame.flash_on();
  snap["convergence_factor"] = frame.convergence_factor.load();
  snap["buildup_factor"] = frame.buildup_factor.load();
  snap["par_hue"] = frame.par_hue.load();
  snap["combined_energy"] = frame.combined_energy.load();

  std::string mood, note, emotion;
  Json params;
  double last_decision_ts = 0.0;
  Json log = Json::array();
  Json notifications = Json::array();
  Json dmx_status;
  Json govee_status;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mood = director_mood_;
    note = director_note_;
    emotion = director_emotion_;
    // This is the decision without the holds, unlike get_director_params; the holds appear
    // separately under "overrides".
    params = director_params_;
    last_decision_ts = director_last_decision_ts_;
    const std::size_t n = std::min(SNAPSHOT_LOG_ENTRIES, event_log_.size());
    // Starts at most 80 entries from the end: with 500 logged, at index 420, so the output runs
    // oldest to newest.
    for (auto it = event_log_.end() - static_cast<std::ptrdiff_t>(n); it != event_log_.end(); ++it) {
      log.push_back(to_json(*it));
    }
    // Visible records keep insertion order here, whereas get_notifications sorts them newest
    // first.
    for (const auto& record : notifications_) {
      if (!record.dismissed) notifications.push_back(to_json(record));
    }
    dmx_status = dmx_status_;
    govee_status = govee_status_;
  }
  Json director = Json::object();
  director["mood"] = std::move(mood);
  director["note"] = std::move(note);
  director["emotion"] = std::move(emotion);
  director["params"] = std::move(params);
  director["backend"] = director_backend.get();
  director["enabled"] = director_enabled.load();
  director["pending"] = director_pending.load();
  director["last_decision_ts"] = last_decision_ts;
  director["paused_reason"] = director_paused_reason.get();
  director["last_user_interaction"] = last_user_interaction.load();
  director["marathon_until"] = marathon_until.load();
  director["active_personality"] = active_personality.get();
  // Locks mutex_ itself, so this call has to stay outside the locked block above; inside it the
  // thread would deadlock.
  director["overrides"] = director_overrides();
  director["last_error"] = director_last_error.get();
  snap["director"] = std::move(director);

  snap["dmx_snapshot"] = *dmx_snapshot.load();
  Json colors = Json::array();
  for (const Rgb& c : *govee_colors.load()) colors.push_back(rgb_json(c));
  snap["govee_colors"] = std::move(colors);
  snap["dmx_status"] = std::move(dmx_status);
  snap["govee_status"] = std::move(govee_status);
  snap["show_running"] = show_running.load();
  snap["engine_playing"] = engine_playing();
  snap["blackout_held"] = blackout_held();
  snap["audio_device"] = audio_device_name.get();
  snap["uptime"] = uptime;
  snap["midi"] = Json{{"connected", midi_connected.load()}, {"last_action", midi_last_action.get()}};
  snap["sync"] = *sync_status.load();
  snap["recent_log"] = std::move(log);
  snap["notifications"] = std::move(notifications);
  return snap;
}

}  // namespace beatforge
