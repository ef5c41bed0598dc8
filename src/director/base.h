#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.h"
#include "core/shared_value.h"
#include "core/subsystem_interfaces.h"
#include "director/backend.h"
#include "platform/event.h"

namespace beatforge {

class ShowState;

inline constexpr double DIRECTOR_WARMUP_SECONDS = 10.0;
inline constexpr double SILENCE_THRESHOLD_PCT = 80.0;
inline constexpr double DIRECTOR_STOP_JOIN_SECONDS = 3.0;

struct DirectorOptions {
  int interval_seconds = 15;
  double warmup_seconds = DIRECTOR_WARMUP_SECONDS;
  std::string personality;             // the active personality's addendum
  std::function<double()> now;         // wall clock; empty: the system's
  std::filesystem::path prefs_dir;     // user_prefs.json; empty: ~/.beatforge
};

// The idle pause's threshold: BEATFORGE_IDLE_THRESHOLD_SECONDS when set (5400 when it does not
// read as a whole number), else the preference idle_threshold_seconds (5400 when absent or
// damaged). 0 or less: auto-pause off.
long long idle_threshold_seconds(const std::filesystem::path& prefs_dir);
// The preference alone (what the dashboard offers to change): 5400 when absent or damaged.
long long saved_idle_threshold_seconds(const std::filesystem::path& prefs_dir);

// Someone is at the controls (a dashboard click, the MIDI director pad): refreshes
// last_user_interaction and, when the director was idle-paused, clears the pause and both idle
// notifications and reports the resume. Answers whether it was idle-paused.
bool note_presence(ShowState& state, const std::string& resume_method, double now);

// The AI lighting director: every interval, the latest music summary goes to the backend and
// the checked decision into the show state. Its own thread never holds the lock during the
// call, so the tick loop never waits on the network. Create with std::make_shared.
class LightingDirector final : public DirectorControl, public std::enable_shared_from_this<LightingDirector> {
 public:
  LightingDirector(std::shared_ptr<ShowState> state, std::shared_ptr<DirectorBackend> backend,
                   DirectorOptions options = {});

  bool start();
  void stop() override;
  void pause() override;
  void resume() override;
  bool is_paused() const override;
  void update_metrics(const Json& summary) override;
  void set_personality(const std::string& addendum) override;
  void set_backend(std::shared_ptr<DirectorBackend> backend) override;
  std::string backend_name() const override;

  Json get_params() const;
  long long call_count() const;

  // One pass of each step of the loop, for the loop itself and for tests.
  void run_idle_check();
  void run_cycle();

 private:
  void loop();
  double now() const;
  void fail_cycle(const std::string& kind, const std::string& message, bool json_parse,
                  const std::shared_ptr<DirectorBackend>& backend);

  std::shared_ptr<ShowState> state_;
  SharedValue<std::shared_ptr<DirectorBackend>> backend_;
  DirectorOptions options_;

  mutable std::mutex mutex_;  // paused_, params_, metrics_, metrics_fresh_, personality_
  bool paused_ = false;
  Json params_;
  Json metrics_ = Json::object();
  bool metrics_fresh_ = false;
  std::string personality_;

  // Touched by the director thread only (and by tests calling the steps directly).
  std::atomic<long long> call_count_{0};
  bool silent_ = false;
  double idle_warned_at_ = 0.0;
  std::weak_ptr<DirectorBackend> no_key_logged_for_;  // the backend whose missing key was logged

  std::atomic<bool> running_{false};
  Event stop_event_;
  Event finished_;
};

}  // namespace beatforge
