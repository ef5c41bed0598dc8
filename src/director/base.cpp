/*
 * Runs the director's thread: after a warm-up, each pass checks for idleness and then, unless
 * paused, sends the newest music summary to the backend and stores the checked decision. run_cycle
 * copies what it needs under mutex_ and makes the slow call without it. There are two separate
 * pauses: paused_, set by pause and resume, and the show state's director_paused_reason, set here
 * by the idle check and cleared by note_presence. Either one stops the loop's cycles, and resume
 * does not lift an idle pause.
 */
#include "director/base.h"

#include <fmt/format.h>

#include <cstdlib>

#include "config/user_prefs.h"
#include "core/coerce.h"
#include "core/constants.h"
#include "core/director_params.h"
#include "core/state.h"
#include "director/claude.h"
#include "director/decision.h"
#include "director/prompt.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/threads.h"
#include "telemetry/telemetry.h"

namespace beatforge {
namespace {

constexpr Rgb DIRECTOR_COLOUR{180, 140, 255};
constexpr Rgb DIRECTOR_ERROR{255, 100, 100};
constexpr Rgb SLEEP_COLOUR{120, 120, 160};

// Keeps director_pending true while a cycle's call and its handling run. The destructor clears it
// on every way out, exceptions included; a copy would clear it too early.
struct PendingFlag {
  explicit PendingFlag(ShowState& state) : state_(state) { state_.director_pending.store(true); }
  ~PendingFlag() { state_.director_pending.store(false); }
  PendingFlag(const PendingFlag&) = delete;
  PendingFlag& operator=(const PendingFlag&) = delete;
  ShowState& state_;
};

}  // namespace

long long idle_threshold_seconds(const std::filesystem::path& prefs_dir) {
  if (const char* env = std::getenv("BEATFORGE_IDLE_THRESHOLD_SECONDS"); env != nullptr && *env != '\0') {
    return whole_number(Json(env)).value_or(IDLE_THRESHOLD_DEFAULT_SECONDS);
  }
  return saved_idle_threshold_seconds(prefs_dir);
}

long long saved_idle_threshold_seconds(const std::filesystem::path& prefs_dir) {
  // A damaged preference reads as the default rather than failing every pass.
  return whole_number(get_pref("idle_threshold_seconds", IDLE_THRESHOLD_DEFAULT_SECONDS, prefs_dir))
      .value_or(IDLE_THRESHOLD_DEFAULT_SECONDS);
}

bool note_presence(ShowState& state, const std::string& resume_method, double now) {
  const bool idle = state.director_paused_reason.get() == "idle";
  // Stored before the pause is cleared: in the other order, an idle check running in between could
  // read the old time and pause again.
  state.last_user_interaction.store(now);
  // Only the idle pause ends here; another reason stays in place.
  if (idle) {
    state.director_paused_reason.store("");
    state.clear_notification("director-paused-idle");
    state.clear_notification("director-idle-warn");
    track("director.idle_resumed", Json{{"resume_method", resume_method}});
  }
  return idle;
}

LightingDirector::LightingDirector(std::shared_ptr<ShowState> state, std::shared_ptr<DirectorBackend> backend,
                                   DirectorOptions options)
    : state_(std::move(state)),
      backend_(std::move(backend)),
      options_(std::move(options)),
      params_(default_director_params()),
      personality_(options_.personality) {
  if (options_.prefs_dir.empty()) options_.prefs_dir = user_dir();
}

double LightingDirector::now() const { return options_.now ? options_.now() : wall_now(); }

bool LightingDirector::start() {
  running_.store(true);
  stop_event_.clear();
  finished_.clear();
  // The thread holds its own shared_ptr, so the director stays alive until loop returns, even when
  // its other owners are gone.
  auto self = shared_from_this();
  start_daemon_thread("beatforge-director", [self] {
    self->loop();
    self->finished_.set();
  });
  const std::string name = backend_name();
  state_->log_event(fmt::format("\U0001F3AC AI Director online ({}, every {}s)", name, options_.interval_seconds),
                    DIRECTOR_COLOUR);
  state_->director_enabled.store(true);
  state_->director_backend.store(name);
  return true;
}

// The flag and the event end the loop and its waits, then cancel breaks off a call in flight, so
// finished_ should follow soon. After DIRECTOR_STOP_JOIN_SECONDS this returns anyway, and the
// thread may still be finishing.
void LightingDirector::stop() {
  running_.store(false);
  stop_event_.set();
  state_->director_enabled.store(false);
  // A call in flight is aborted, not waited for.
  if (auto backend = *backend_.load()) backend->cancel();
  finished_.wait(DIRECTOR_STOP_JOIN_SECONDS);
}

// Takes effect at the next pass: a cycle already under way completes and still stores its
// decision.
void LightingDirector::pause() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
  }
  state_->director_enabled.store(false);
  state_->log_event("\U0001F3AC Director paused", DIRECTOR_COLOUR);
}

void LightingDirector::resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
  }
  state_->director_enabled.store(true);
  state_->log_event("\U0001F3AC Director resumed", DIRECTOR_COLOUR);
}

bool LightingDirector::is_paused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paused_;
}

void LightingDirector::update_metrics(const Json& summary) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Overwrites a summary not sent yet, so the backend gets the newest one and no backlog builds
  // up.
  metrics_ = summary;
  metrics_fresh_ = true;
}

void LightingDirector::set_personality(const std::string& addendum) {
  std::lock_guard<std::mutex> lock(mutex_);
  personality_ = addendum;
}

// A cycle in flight holds its own shared_ptr and finishes with the old backend; the next cycle
// picks up the new one.
void LightingDirector::set_backend(std::shared_ptr<DirectorBackend> backend) { backend_.store(std::move(backend)); }

std::string LightingDirector::backend_name() const {
  auto backend = *backend_.load();
  return backend ? backend->name() : std::string();
}

Json LightingDirector::get_params() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return params_;
}

long long LightingDirector::call_count() const { return call_count_.load(); }

void LightingDirector::loop() {
  if (stop_event_.wait(options_.warmup_seconds)) return;
  while (running_.load()) {
    // An exception costs this pass only; the thread goes on to the next interval.
    try {
      run_idle_check();
      if (!is_paused() && state_->director_paused_reason.get().empty()) run_cycle();
    } catch (const std::exception& e) {
      state_->log_event(fmt::format("Director: error ({})", e.what()), DIRECTOR_ERROR);
    }
    if (stop_event_.wait(options_.interval_seconds)) return;
  }
}

void LightingDirector::run_idle_check() {
  if (!state_->director_paused_reason.get().empty()) return;
  const double t = now();
  if (const double until = state_->marathon_until.load(); until > 0.0) {
    if (t < until) return;
    // Zero means no marathon, so the expiry is reported once. The idle test below runs in the same
    // pass and can pause at once.
    state_->marathon_until.store(0.0);
    track("director.marathon_expired");
  }
  const long long threshold = idle_threshold_seconds(options_.prefs_dir);
  if (threshold <= 0) return;
  const double idle = t - state_->last_user_interaction.load();
  if (idle >= static_cast<double>(threshold)) {
    state_->director_paused_reason.store("idle");
    state_->push_notification("director-paused-idle", "warn", "Vexa paused",
                              "No dashboard activity for a while. Click anywhere to wake her up.");
    track("director.idle_paused", Json{{"idle_seconds_at_pause", static_cast<long long>(idle)},
                                        {"marathon_active", false},
                                        {"threshold_seconds", threshold}});
    return;
  }
  // Warns once per quiet spell. With the last interaction at 1000 and a warning at 6000,
  // idle_warned_at_ is 6000 and the test 6000 < 1000 blocks a repeat; a click at 6100 makes 6000 <
  // 6100 true and arms the next warning.
  if (idle >= static_cast<double>(threshold - IDLE_WARN_LEAD_SECONDS) &&
      idle_warned_at_ < state_->last_user_interaction.load()) {
    idle_warned_at_ = t;
    state_->push_notification("director-idle-warn", "info", "Still here?",
                              "Vexa will pause in a few minutes if no one's around. Click anywhere to keep her running.");
    track("director.idle_warned",
           Json{{"idle_seconds_at_warn", static_cast<long long>(idle)}, {"threshold_seconds", threshold}});
  }
}

void LightingDirector::run_cycle() {
  Json metrics;
  Json params;
  std::string personality;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each summary is sent once: with none fresh (audio stopped) there is nothing new to
    // ask about, and resending old figures all night would cost the user money.
    if (!metrics_fresh_ || metrics_.empty()) return;
    // Used up even if the call below fails: the next attempt waits for a new summary.
    metrics_fresh_ = false;
    metrics = metrics_;
    params = params_;
    personality = personality_;
  }
  // A missing or unreadable figure counts as 0, which means music, so the call is made.
  const double lull = finite_number(metrics.value("lull_pct", Json())).value_or(0.0);
  if (lull >= SILENCE_THRESHOLD_PCT) {
    if (!silent_) {
      state_->update_director("SLEEPING", "no music detected \u2014 waiting", params);
      state_->log_event("\U0001F3AC Director sleeping (silence)", SLEEP_COLOUR);
      silent_ = true;
    }
    return;
  }
  if (silent_) {
    state_->log_event("\U0001F3AC Director waking up", DIRECTOR_COLOUR);
    silent_ = false;
  }
  const long long call = ++call_count_;
  const std::string prompt = build_system_prompt(options_.interval_seconds, personality);
  const Json snapshot = build_snapshot(metrics, call, params);
  const auto backend = *backend_.load();
  PendingFlag pending(*state_);
  try {
    if (!backend) throw DirectorError("RuntimeError", "no backend");
    // Throws before params_ is touched, so a bad reply leaves the last good decision in force.
    // params, copied above, supplies the earlier values that validation may keep.
    const Json decision = validate_params(backend->get_direction(snapshot, prompt), params);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      params_ = decision;
    }
    const std::string note = decision["note"].get<std::string>();
    state_->update_director(decision["mood"].get<std::string>(), note, decision);
    state_->director_last_error.store("");
    no_key_logged_for_.reset();
    state_->log_event(fmt::format("\U0001F3AC Director #{}: {}", call, note), DIRECTOR_COLOUR);
    // Has its own try because trouble with the preferences or telemetry must not turn a good
    // decision into a failed cycle. The saved flag keeps the event from repeating after a restart.
    try {
      if (!get_pref_bool("director_first_call_emitted", false, options_.prefs_dir)) {
        track("director.first_call_succeeded", Json{{"call_number", call}});
        set_pref("director_first_call_emitted", true, options_.prefs_dir);
      }
    } catch (...) {
    }
  } catch (const DirectorError& e) {
    fail_cycle(e.kind(), e.what(), e.is_json_parse(), backend);
  } catch (const std::exception& e) {
    fail_cycle(exc_type(e), e.what(), false, backend);
  }
}

void LightingDirector::fail_cycle(const std::string& kind, const std::string& message, bool json_parse,
                                  const std::shared_ptr<DirectorBackend>& backend) {
  const std::string line =
      json_parse ? fmt::format("Director: bad JSON ({})", message) : fmt::format("Director: {}: {}", kind, message);
  // Stored before the early return below, so the state still shows the error while the log stays
  // quiet.
  state_->director_last_error.store(json_parse ? "bad JSON (" + message + ")" : kind + ": " + message);
  // Without a key every cycle fails the same way until one is saved: once per backend is enough.
  if (kind == "AuthenticationError" && message == NO_API_KEY_MESSAGE) {
    // Neither owner ordering before the other means both share one control block. The weak_ptr
    // keeps that block alive without keeping the backend, so a new backend cannot pass for the old
    // one by reusing its address.
    const bool same = !no_key_logged_for_.owner_before(backend) && !backend.owner_before(no_key_logged_for_) &&
                      !no_key_logged_for_.expired();
    if (same) return;
    no_key_logged_for_ = backend;
  }
  state_->log_event(line, DIRECTOR_ERROR);
}

}  // namespace beatforge
