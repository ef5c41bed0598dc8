#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/app.h"
#include "core/constants.h"
#include "platform/paths.h"

namespace beatforge {
class BeatforgeConfig;
class AudioEngine;
}  // namespace beatforge

namespace beatforge::web {

class EngineIo;
class HttpServer;
class Router;

// One "state_update" packet: the show-state snapshot plus the logo frame of `logo_tick`,
// serialised once (text that is not valid UTF-8 is replaced, never fatal).
std::shared_ptr<const std::string> build_state_packet(const ShowState& state, long long logo_tick);

struct WebDashboardOptions {
  std::string host = std::string(WEB_HOST);
  int preferred_port = WEB_PORT;
  std::filesystem::path user_dir = beatforge::user_dir();  // run-time files
  std::filesystem::path web_root;                          // empty: find_web_root()
  double push_period = 0.1;
  double bind_wait = 5.0;
};

// The local dashboard: HTTP routes, page, static files and the Socket.IO push of the show
// state, on one loopback port chosen by the port lifecycle.
class WebDashboard : public Dashboard {
 public:
  WebDashboard(std::shared_ptr<ShowState> state, std::shared_ptr<BeatforgeConfig> config,
               std::shared_ptr<AppContext> context, std::shared_ptr<AudioEngine> audio_engine = nullptr,
               WebDashboardOptions options = {});
  ~WebDashboard() override;

  bool start() override;
  void stop() override;
  int port() const override { return port_.load(); }
  bool port_fell_back() const { return port_fell_back_.load(); }

 private:
  void create_app();
  bool wait_for_bind() const;
  void start_push_thread();

  std::shared_ptr<ShowState> state_;
  std::shared_ptr<BeatforgeConfig> config_;
  std::shared_ptr<AppContext> context_;
  std::shared_ptr<AudioEngine> audio_engine_;
  WebDashboardOptions options_;
  std::atomic<int> port_;
  std::atomic<bool> port_fell_back_{false};
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Router> router_;
  std::shared_ptr<EngineIo> engine_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace beatforge::web
