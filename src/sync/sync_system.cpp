/*
 * Chooses which beat source drives the show, says when its beats are due, and links the OS2L and
 * OSC servers to the show state. Server threads feed beats and taps into two clocks, and on_tick
 * brings in the tracker's view. source_locked picks the leader, next_fire tells when to wake and
 * take_beat consumes the beat. mutex_ guards the clocks, the tracker view and the firing state;
 * helpers ending in _locked need it held already and do not take it. feedback_mutex_ guards what
 * the OS2L clients were last told.
 */
#include "sync/sync_system.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/numeric.h"
#include "core/state.h"
#include "midi/actions.h"

namespace beatforge {
namespace {

constexpr Rgb SYNC_COLOR{120, 220, 200};
constexpr double STATUS_PUSH_SECONDS = 0.1;
constexpr double LATENCY_SMOOTHING = 0.2;   // weight of each new output latency sample
constexpr double MAX_OUTPUT_LATENCY = 0.02;  // a slower pass (a stall) says nothing of the path
constexpr double FIRE_SLACK = 1e-4;          // a beat due within this counts as due now
constexpr const char* SERVICE_NAME = "Beatforge";

std::string bind_address(bool lan) { return lan ? "0.0.0.0" : "127.0.0.1"; }

// Where a server listens, or why it cannot: the event log, and the error the status shows.
bool report_start(ShowState& state, const char* protocol, const std::string& error, int port, bool lan,
                  std::string& error_out) {
  if (!error.empty()) {
    error_out = error;
    state.log_event(error, LOG_WARN);
    return false;
  }
  state.log_event(fmt::format("{}: listening on {}:{}{}", protocol, bind_address(lan), port, lan ? " (open to the LAN)" : ""),
                  SYNC_COLOR);
  return true;
}

// The age is null while the clock has no last beat to measure from.
Json clock_json(const BeatClock& clock, double now) {
  const auto age = clock.last_beat_age(now);
  return Json{{"locked", clock.locked(now)},
              {"bpm", clock.bpm()},
              {"phase", clock.phase(now)},
              {"last_beat_age", age ? Json(*age) : Json()}};
}

}  // namespace

// `clock` must run on the same timeline as the arrival times the OS2L server reports, since beats
// observed at those times are compared with its readings.
SyncSystem::SyncSystem(std::shared_ptr<ShowState> state, SyncSettings settings, std::function<double()> clock)
    : state_(std::move(state)), settings_(std::move(settings)), clock_(std::move(clock)) {}

// The server handlers capture `this`, so their threads must be joined before the members they use
// are destroyed.
SyncSystem::~SyncSystem() { stop(); }

void SyncSystem::start() {
  if (settings_.os2l_enabled) start_os2l();
  if (settings_.osc_enabled) start_osc();
}

// The handlers can run on the server's thread as soon as it starts, before os2l_ is set, so they
// must not use os2l_.
void SyncSystem::start_os2l() {
  Os2lServer::Options options;
  options.bind_address = bind_address(settings_.os2l_listen_lan);
  options.port = settings_.os2l_port;
  Os2lServer::Handlers handlers;
  handlers.message = [this](const Os2lMessage& message, double received) { handle_os2l(message, received); };
  handlers.log = [state = state_](const std::string& line) { state->log_event(line, SYNC_COLOR); };
  // Forgetting what was told makes send_feedback repeat both states, and the repeat goes to every
  // client, not just the new one.
  handlers.connected = [this] {
    std::lock_guard<std::mutex> lock(feedback_mutex_);
    told_blackout_.reset();
    told_playing_.reset();
  };
  auto server = std::make_unique<Os2lServer>(options, handlers);
  std::string error;
  server->start(error);
  // On failure the local server is destroyed and os2l_ stays null, which send_feedback and the
  // status read as not listening.
  if (!report_start(*state_, "OS2L", error, server->port(), settings_.os2l_listen_lan, os2l_error_)) return;
  // Announced only where it can be reached: a server on 127.0.0.1 announced on the network
  // would send DJ software to an address that refuses it.
  if (settings_.os2l_listen_lan) announcer_ = std::make_unique<Os2lAnnouncer>(SERVICE_NAME, server->port());
  os2l_ = std::move(server);
}

void SyncSystem::start_osc() {
  OscServer::Options options;
  options.bind_address = bind_address(settings_.osc_listen_lan);
  options.port = settings_.osc_port;
  auto server = std::make_unique<OscServer>(options, [this](const OscCommand& command) { handle_osc(command); });
  std::string error;
  server->start(error);
  if (!report_start(*state_, "OSC", error, server->port(), settings_.osc_listen_lan, osc_error_)) return;
  osc_ = std::move(server);
}

void SyncSystem::stop() {
  // The announcement ends first, so the network is not pointed at a port that is closing.
  announcer_.reset();
  if (os2l_) os2l_->stop();
  if (osc_) osc_->stop();
}

void SyncSystem::tap() {
  // Read before taking the lock, so a wait for the mutex does not shift the tap.
  const double now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  tap_clock_.observe(now);
}

void SyncSystem::handle_os2l(const Os2lMessage& message, double received) {
  if (const auto* beat = std::get_if<Os2lBeat>(&message)) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reset comes before observe, so this beat becomes the first of the new grid.
    if (beat->change) os2l_clock_.reset();  // a new track or a jump: the old grid is gone
    // Uses the time the bytes arrived, not the present, so handling delays do not move the grid.
    os2l_clock_.observe(received, beat->bpm);
    return;
  }
  if (const auto* button = std::get_if<Os2lButton>(&message)) {
    const auto action = os2l_button_action(button->name);
    if (!action) return;
    // Blackout follows the button's state (a toggle in the DJ software, or held down);
    // the others fire when pressed.
    if (*action == "blackout") {
      set_blackout(button->on);
    } else if (button->on) {
      fire_momentary_action(*state_, *action);
    }
    return;
  }
  if (const auto* command = std::get_if<Os2lCommand>(&message)) {
    const auto mapped = settings_.os2l_commands.find(command->id);
    // The parameter is a percentage: 50 sets the fader to 0.5. Ids without a mapping do nothing.
    if (mapped != settings_.os2l_commands.end()) set_fader_action(*state_, mapped->second, command->param / 100.0);
  }
}

void SyncSystem::set_blackout(bool on) {
  // The action toggles, so it is fired only when the wanted state differs; a repeated "on" would
  // otherwise switch blackout off.
  if (on != state_->blackout_held()) fire_momentary_action(*state_, "blackout");
}

void SyncSystem::handle_osc(const OscCommand& command) {
  switch (command.kind) {
    case OscCommand::Kind::press:
    case OscCommand::Kind::toggle:
      fire_momentary_action(*state_, command.action);
      break;
    case OscCommand::Kind::hold:
      set_blackout(command.on);
      break;
    case OscCommand::Kind::fader:
      set_fader_action(*state_, command.action, command.value);
      break;
    case OscCommand::Kind::tap:
      tap();
      break;
    case OscCommand::Kind::release:
    case OscCommand::Kind::unknown:
    case OscCommand::Kind::ignored:
      break;
  }
}

// Stores the tracker's view on each call, ahead of the rate limit, so beat decisions use the
// newest one. The status and the feedback go out at most once per STATUS_PUSH_SECONDS; a negative
// last_push_ skips that wait.
void SyncSystem::on_tick(const std::optional<TrackerView>& tracker) {
  const double now = clock_();
  Json status;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tracker_ = tracker;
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
  // An empty told value differs from both true and false, so a state not yet told is sent. When
  // both states changed, blackout goes now and the play state waits for the next push.
  if (told_blackout_ != blackout) {
    os2l_->send_all(os2l_feedback("blackout", blackout));
    told_blackout_ = blackout;
  } else if (told_playing_ != playing) {
    os2l_->send_all(os2l_feedback("engine_play", playing));
    told_playing_ = playing;
  }
}

// The order of the checks is the priority. With "auto", locked taps win over a leading tracker,
// but a locked OS2L clock wins over both; with "os2l", taps and tracker are not considered.
std::string SyncSystem::source_locked(double now) const {
  const std::string& setting = settings_.beat_source;
  if (setting == "onsets") return "onsets";
  const bool grid = tracker_ && tracker_->leads();
  if (setting == "audio") return grid ? "audio" : "onsets";
  if (os2l_clock_.locked(now)) return "os2l";
  if (setting == "auto" && tap_clock_.locked(now)) return "tap";
  if (setting == "auto" && grid) return "audio";
  return "onsets";
}

// No value means the onsets lead: there is no grid to predict from, so next_fire and take_beat
// have nothing to offer.
std::optional<BeatGrid> SyncSystem::leading_locked(double now) const {
  const std::string source = source_locked(now);
  if (source == "os2l") return os2l_clock_.grid();
  if (source == "tap") return tap_clock_.grid();
  if (source == "audio") return tracker_grid_locked();
  return std::nullopt;
}

std::optional<BeatGrid> SyncSystem::tracker_grid_locked() const {
  // Written as a negation so that a NaN period is refused along with zero and negative ones.
  if (!tracker_ || !(tracker_->period > 0.0)) return std::nullopt;
  return BeatGrid{tracker_->next_beat, tracker_->period};
}

// The position in the bar, 1 to 4, of the beat at `time`, or 0 when unknown. mutex_ must be held,
// though the name does not say so.
int SyncSystem::tracker_bar_beat(double time) const {
  const auto grid = tracker_grid_locked();
  if (!grid || tracker_->next_bar_beat == 0) return 0;
  const long k = grid->beats_from_origin(time);
  // The second modulo corrects negative remainders: with next_bar_beat 1 and k -1, -1 % 4 is -1,
  // plus 4 is 3, which gives beat 4.
  return static_cast<int>(((tracker_->next_bar_beat - 1 + k) % 4 + 4) % 4) + 1;
}

double SyncSystem::tracker_phase_locked(double now) const {
  const auto grid = tracker_grid_locked();
  // The origin is the next beat, usually ahead of `now`: 0.1 s before it with a period of 0.5 s
  // gives -0.2, which wraps to 0.8.
  return grid ? mod1((now - grid->origin) / grid->period) : 0.0;
}

// How far ahead of a beat its output must start. With 4 ms of latency, a delay of -30 ms gives 34
// ms while a clock leads and 4 ms otherwise. A positive delay adds nothing here; output_delay()
// reports it.
double SyncSystem::lead_locked(double now) const {
  const double delay = state_->output_delay_ms.load() / 1000.0;
  return output_latency_ + (delay < 0.0 && leading_locked(now) ? -delay : 0.0);
}

bool SyncSystem::clock_leads() const {
  const double now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  return leading_locked(now).has_value();
}

std::optional<double> SyncSystem::next_fire(double now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto clock = leading_locked(now);
  if (!clock) return std::nullopt;
  const double lead = lead_locked(now);
  const double period = clock->period;
  // A beat fired already is not due again, even if the grid moved a little since.
  double after = now + lead;
  // last_fired_ holds the beat's own time, not the moment it was fired. With a period of 0.5 s and
  // a beat fired at 10.0, a grid that moves that beat to 10.03 is searched only from 10.25, so the
  // next one found is 10.53.
  if (last_fired_) after = std::max(after, *last_fired_ + 0.5 * period);
  const auto beat = clock->next_beat(after);
  if (!beat) return std::nullopt;
  // Back from the beat's time to the time to act: a beat at 10.53 with a lead of 0.02 s is due at
  // 10.51.
  return *beat - lead;
}

bool SyncSystem::take_beat(double now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto clock = leading_locked(now);
  if (!clock) {
    // Without a leading clock the old beat is forgotten, so it cannot suppress the first beat of
    // the next clock.
    last_fired_.reset();
    return false;
  }
  const double period = clock->period;
  // The slack covers a caller that wakes at next_fire's time but lands a rounding error short of
  // it.
  const double to = now + lead_locked(now) + FIRE_SLACK;
  // Looks back half a period, so a late call still gets its beat: at 0.5 s per beat, up to 0.25 s
  // late. A beat missed by more is dropped, not fired off the rhythm.
  const auto beat = clock->beat_in(to - 0.5 * period, to);
  // A beat less than half a period after the last one is taken as the same beat on a shifted grid,
  // so a second call does not fire it again.
  if (!beat || (last_fired_ && *beat - *last_fired_ < 0.5 * period)) return false;
  last_fired_ = beat;
  // Only the tracker supplies bar positions, so beats led by OS2L or taps are not marked as bar
  // starts.
  fired_bar_start_ = source_locked(now) == "audio" && tracker_bar_beat(*beat) == 1;
  return true;
}

// Describes the last beat taken and keeps its value until another is, so read it after take_beat
// returns true.
bool SyncSystem::fired_bar_start() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fired_bar_start_;
}

void SyncSystem::note_output_latency(double seconds) {
  // The negated test also refuses NaN, which would otherwise stay in the average for good.
  if (!(seconds >= 0.0) || seconds > MAX_OUTPUT_LATENCY) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // A running average: from 4 ms, a sample of 9 ms moves it to 5 ms.
  output_latency_ += LATENCY_SMOOTHING * (seconds - output_latency_);
}

// Only the positive part of the setting: 30 ms gives 0.03 and -30 ms gives 0, since lead_locked
// handles the advance.
double SyncSystem::output_delay() const { return std::max(0.0, state_->output_delay_ms.load() / 1000.0); }

Json SyncSystem::output_status_locked(double now) const {
  const double delay_ms = state_->output_delay_ms.load();
  const bool leads = leading_locked(now).has_value();
  return Json{{"delay_ms", delay_ms},
              {"applied_ms", delay_ms >= 0.0 ? delay_ms : (leads ? delay_ms : 0.0)},
              {"latency_ms", output_latency_ * 1000.0},
              {"lead_ms", leads ? lead_locked(now) * 1000.0 : 0.0}};
}

std::string SyncSystem::source_in_use() const {
  const double now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  return source_locked(now);
}

Json SyncSystem::tracker_json_locked(double now) const {
  const TrackerView t = tracker_.value_or(TrackerView{});
  Json predicted = Json::array();
  // Milliseconds from `now`, rounded to a tenth: 0.01234 s gives 123.4, then 123, then 12.3. Past
  // beats come out negative.
  for (std::size_t i = 0; i < t.grid_count; ++i) predicted.push_back(std::round((t.grid_beats[i] - now) * 10000.0) / 10.0);
  // The coming beat is appended after the stored grid beats, and left out when there is no period.
  if (t.period > 0.0) predicted.push_back(std::round((t.next_beat - now) * 10000.0) / 10.0);
  Json heard = Json::array();
  for (std::size_t i = 0; i < t.kick_count; ++i) heard.push_back(std::round((t.kicks[i] - now) * 10000.0) / 10.0);
  const double phase = tracker_phase_locked(now);
  // The bar position of the grid's last beat at or before now.
  const int bar_beat = t.period > 0.0 ? tracker_bar_beat(now - phase * t.period) : 0;
  return Json{{"state", std::string(tracker_state_name(t.state))},
              {"bpm", std::round(t.bpm * 100.0) / 100.0},
              {"confidence", std::round(t.confidence * 1000.0) / 1000.0},
              {"bar_beat", bar_beat},
              {"bar_confidence", std::round(t.bar_confidence * 1000.0) / 1000.0},
              {"phase", phase},
              {"predicted_ms", std::move(predicted)},
              {"heard_ms", std::move(heard)}};
}

// Builds the whole status under mutex_. The top-level beat fields follow the source in use, while
// "os2l_beats" and "tracker" are filled whichever source leads.
Json SyncSystem::status_locked(double now) const {
  const std::string source = source_locked(now);
  Json status;
  if (source == "os2l" || source == "tap") {
    status = clock_json(source == "os2l" ? os2l_clock_ : tap_clock_, now);
  } else {
    // The tracker's grid, whether it leads or not: a tempo it is sure of, or none.
    const TrackerView t = tracker_.value_or(TrackerView{});
    status = Json{{"locked", t.state == TrackerState::locked},
                  {"bpm", t.bpm},
                  {"phase", tracker_phase_locked(now)},
                  {"last_beat_age", t.grid_count > 0 ? Json(now - t.grid_beats[t.grid_count - 1]) : Json()}};
  }
  status["tracker"] = tracker_json_locked(now);
  status["enabled"] = true;
  status["source"] = source;
  status["os2l_beats"] = clock_json(os2l_clock_, now);
  Json os2l{{"enabled", settings_.os2l_enabled}, {"listening", os2l_ != nullptr}, {"error", os2l_error_},
            {"lan", settings_.os2l_listen_lan}};
  Json clients = Json::array();
  if (os2l_) {
    os2l["address"] = fmt::format("{}:{}", bind_address(settings_.os2l_listen_lan), os2l_->port());
    os2l["port"] = os2l_->port();
    os2l["messages"] = os2l_->messages();
    for (const Os2lClientInfo& c : os2l_->clients()) {
      clients.push_back(Json{{"address", c.address}, {"connected_at", c.connected_at}, {"messages", c.messages}});
    }
  }
  os2l["clients"] = std::move(clients);
  status["os2l"] = std::move(os2l);
  status["dnssd"] = announcer_ ? announcer_->status()
                               : dnssd_status_without_announcer(os2l_ != nullptr, settings_.os2l_listen_lan,
                                                                os2l_ ? os2l_->port() : settings_.os2l_port);
  // The counters start at zero so their fields exist without a server; "address" and "port" appear
  // only with one.
  Json osc{{"enabled", settings_.osc_enabled}, {"listening", osc_ != nullptr}, {"error", osc_error_},
           {"lan", settings_.osc_listen_lan}, {"packets", 0}, {"unknown", 0}, {"ignored", 0}, {"last_address", ""}};
  if (osc_) {
    // Takes the OSC server's lock while mutex_ is held, so that server must not call its handler
    // under its own lock.
    const OscCounters counters = osc_->counters();
    osc["address"] = fmt::format("{}:{}", bind_address(settings_.osc_listen_lan), osc_->port());
    osc["port"] = osc_->port();
    osc["packets"] = counters.packets;
    osc["unknown"] = counters.unknown;
    osc["ignored"] = counters.ignored;
    osc["last_address"] = counters.last_address;
  }
  status["osc"] = std::move(osc);
  status["output"] = output_status_locked(now);
  status["settings"] = sync_settings_json(settings_);
  // The delay belongs to the show section, not to SyncSettings, so it is added here.
  status["settings"]["output_delay_ms"] = state_->output_delay_ms.load();
  return status;
}

// Builds a fresh status on demand, without the rate limit and without delaying the next push from
// on_tick.
Json SyncSystem::status() const {
  const double now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  return status_locked(now);
}

}  // namespace beatforge
