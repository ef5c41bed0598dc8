#include "sync/sync_system.h"

#include <fmt/format.h>

#include "core/state.h"
#include "midi/actions.h"

namespace beatforge {
namespace {

constexpr Rgb SYNC_COLOR{120, 220, 200};
constexpr double STATUS_PUSH_SECONDS = 0.1;

Json clock_json(const BeatClock& clock, double now) {
  const auto age = clock.last_beat_age(now);
  return Json{{"locked", clock.locked(now)},
              {"bpm", clock.bpm()},
              {"phase", clock.phase(now)},
              {"last_beat_age", age ? Json(*age) : Json()}};
}

}  // namespace

SyncSystem::SyncSystem(std::shared_ptr<ShowState> state, SyncSettings settings, std::function<double()> clock)
    : state_(std::move(state)), settings_(std::move(settings)), clock_(std::move(clock)) {}

SyncSystem::~SyncSystem() { stop(); }

void SyncSystem::start() {
  if (!settings_.os2l_enabled) return;
  Os2lServer::Options options;
  options.bind_address = settings_.os2l_listen_lan ? "0.0.0.0" : "127.0.0.1";
  options.port = settings_.os2l_port;
  Os2lServer::Handlers handlers;
  handlers.message = [this](const Os2lMessage& message, double received) { handle_os2l(message, received); };
  handlers.log = [state = state_](const std::string& line) { state->log_event(line, SYNC_COLOR); };
  handlers.connected = [this] {
    std::lock_guard<std::mutex> lock(feedback_mutex_);
    told_blackout_.reset();
    told_playing_.reset();
  };
  auto server = std::make_unique<Os2lServer>(options, handlers);
  std::string error;
  if (!server->start(error)) {
    os2l_error_ = error;
    state_->log_event(error, LOG_WARN);
    return;
  }
  state_->log_event(fmt::format("OS2L: listening on {}:{}{}", options.bind_address, server->port(),
                                settings_.os2l_listen_lan ? " (open to the LAN)" : ""),
                    SYNC_COLOR);
  os2l_ = std::move(server);
}

void SyncSystem::stop() {
  if (os2l_) os2l_->stop();
}

void SyncSystem::tap() {
  const double now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  tap_clock_.observe(now);
}

void SyncSystem::handle_os2l(const Os2lMessage& message, double received) {
  if (const auto* beat = std::get_if<Os2lBeat>(&message)) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (beat->change) os2l_clock_.reset();  // a new track or a jump: the old grid is gone
    os2l_clock_.observe(received, beat->bpm);
    return;
  }
  if (const auto* button = std::get_if<Os2lButton>(&message)) {
    const auto action = os2l_button_action(button->name);
    if (!action) return;
    // Blackout follows the button's state (a toggle in the DJ software, or held down);
    // the others fire when pressed.
    if (*action == "blackout") {
      if (button->on != state_->blackout_held()) fire_momentary_action(*state_, *action);
    } else if (button->on) {
      fire_momentary_action(*state_, *action);
    }
    return;
  }
  if (const auto* command = std::get_if<Os2lCommand>(&message)) {
    const auto mapped = settings_.os2l_commands.find(command->id);
    if (mapped != settings_.os2l_commands.end()) set_fader_action(*state_, mapped->second, command->param / 100.0);
  }
}

void SyncSystem::on_tick(bool audio_bass_beat) {
  const double now = clock_();
  Json status;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (audio_bass_beat) audio_clock_.observe(now);
    if (last_push_ >= 0.0 && now - last_push_ < STATUS_PUSH_SECONDS) return;
    last_push_ = now;
    status = status_locked(now);
  }
  state_->sync_status.store(std::move(status));
  send_feedback();
}

void SyncSystem::send_feedback() {
  if (!os2l_) return;
  const bool blackout = state_->blackout_held();
  const bool playing = state_->engine_playing();
  // One message per push: some clients parse each packet they read as one JSON object, and
  // two objects sent together would arrive in one read.
  std::lock_guard<std::mutex> lock(feedback_mutex_);
  if (told_blackout_ != blackout) {
    os2l_->send_all(os2l_feedback("blackout", blackout));
    told_blackout_ = blackout;
  } else if (told_playing_ != playing) {
    os2l_->send_all(os2l_feedback("engine_play", playing));
    told_playing_ = playing;
  }
}

std::string SyncSystem::source_locked(double now) const {
  if (settings_.beat_source == "audio") return "audio";
  if (os2l_clock_.locked(now)) return "os2l";
  if (settings_.beat_source == "auto" && tap_clock_.locked(now)) return "tap";
  return "audio";
}

std::string SyncSystem::source_in_use() const {
  const double now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  return source_locked(now);
}

Json SyncSystem::status_locked(double now) const {
  const std::string source = source_locked(now);
  const BeatClock& in_use = source == "os2l" ? os2l_clock_ : source == "tap" ? tap_clock_ : audio_clock_;
  Json status = clock_json(in_use, now);
  status["enabled"] = true;
  status["source"] = source;
  status["os2l_beats"] = clock_json(os2l_clock_, now);
  Json os2l{{"enabled", settings_.os2l_enabled}, {"listening", os2l_ != nullptr}, {"error", os2l_error_},
            {"lan", settings_.os2l_listen_lan}};
  Json clients = Json::array();
  if (os2l_) {
    os2l["address"] = fmt::format("{}:{}", settings_.os2l_listen_lan ? "0.0.0.0" : "127.0.0.1", os2l_->port());
    os2l["port"] = os2l_->port();
    os2l["messages"] = os2l_->messages();
    for (const Os2lClientInfo& c : os2l_->clients()) {
      clients.push_back(Json{{"address", c.address}, {"connected_at", c.connected_at}, {"messages", c.messages}});
    }
  }
  os2l["clients"] = std::move(clients);
  status["os2l"] = std::move(os2l);
  status["settings"] = sync_settings_json(settings_);
  return status;
}

Json SyncSystem::status() const {
  const double now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  return status_locked(now);
}

}  // namespace beatforge
