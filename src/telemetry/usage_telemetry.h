#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "telemetry/analytics_client.h"
#include "telemetry/telemetry.h"

namespace beatforge {

inline constexpr std::size_t TELEMETRY_MAX_QUEUE = 100;

struct TelemetryOptions {
  std::string platform;  // "macos", "windows" or "linux"
  std::string version;
  std::filesystem::path prefs_dir;  // where user_prefs.json lives
  // Creates the analytics client; none when the service is not configured or cannot start.
  std::function<std::shared_ptr<AnalyticsClient>()> make_client;
  // How long shutdown may take to deliver what is left.
  double shutdown_deadline_seconds = 1.8;
};

// The process's usage telemetry. Nothing leaves the machine unless the user opted in; until
// the user has answered, events wait in a queue of the last 100 (sent on yes, dropped on
// no). `track` never waits on the network: it appends to the client's buffer or the queue.
class Telemetry final : public TelemetrySink {
 public:
  explicit Telemetry(TelemetryOptions options);
  ~Telemetry() override;

  void track(const std::string& event, const Json& properties) override;
  void track_error(const std::string& kind, const std::string& stage, const Json& extra) override;
  void track_frontend_exception(const FrontendException& exception) override;
  void track_exception(const std::string& type, const Json& extra) override;
  void choice_changed(bool opted_in) override;
  void shutdown() override;

  const std::string& anon_id() const { return anon_id_; }
  std::size_t queued() const;

 private:
  enum class Choice { not_asked, declined, opted_in };

  Json standard_properties() const;
  void capture(const std::string& event, Json properties);
  // Creates the client when opted in, drops it when not; answers the client to use.
  std::shared_ptr<AnalyticsClient> client_check();

  TelemetryOptions options_;
  std::string anon_id_;

  std::mutex client_mutex_;  // serialises creating and tearing down the client
  Choice choice_;
  std::shared_ptr<AnalyticsClient> client_;

  mutable std::mutex queue_mutex_;
  std::deque<std::pair<std::string, Json>> queue_;
};

// The id kept in user_prefs.json as `telemetry_anon_id`: used when it is 32 characters,
// else a new random one (32 lower-case hex digits) is stored and used.
std::string load_or_create_anon_id(const std::filesystem::path& prefs_dir);

// The process's telemetry as the program runs it: the build's analytics service (none when
// no address is configured), stamped with platform, version and early access.
std::shared_ptr<Telemetry> make_process_telemetry();

}  // namespace beatforge
