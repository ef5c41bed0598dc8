/*
 * Drives Govee lights over the LAN with small JSON commands. GoveeController compares new colours
 * with the last ones it handed over and passes the differences to a sink; the default sink is a
 * process-wide queue emptied by one background thread, so network sends happen off the caller's
 * thread. A second thread scans the network and records when each light last answered, which
 * status_snapshot reads. Call startup once before the first update; after shutdown, update and
 * force do nothing.
 */
#include "govee/control.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>

#include "core/text.h"
#include "govee/catalog.h"
#include "govee/discovery.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/threads.h"
#include "platform/udp_socket.h"

namespace beatforge {

// ---- commands ----

namespace {

// data is inserted as raw JSON, not quoted or escaped, so it must already be valid. Doubled braces
// are fmt's escape for one literal brace.
std::string command(std::string_view cmd, std::string_view data) {
  return fmt::format(R"({{"msg": {{"cmd": "{}", "data": {}}}}})", cmd, data);
}

}  // namespace

std::string turn_payload(bool on) { return command("turn", on ? R"({"value": 1})" : R"({"value": 0})"); }

// Components are clamped to 0..255, so {300, -5, 10} is sent as 255, 0, 10.
std::string color_payload(const Rgb& c) {
  auto part = [](int v) { return std::clamp(v, 0, 255); };
  return command("colorwc", fmt::format(R"({{"color": {{"r": {}, "g": {}, "b": {}}}, "colorTemInKelvin": 0}})",
                                        part(c[0]), part(c[1]), part(c[2])));
}

std::string brightness_payload(int value) {
  return command("brightness", fmt::format(R"({{"value": {}}})", std::clamp(value, 0, 100)));
}

// ---- the sender thread ----

namespace {

// A queue that keeps at most one waiting payload per (ip, cmd). order_ holds the sending order and
// waiting_ the payloads; under the lock both contain exactly the same keys. If colours A and then
// B are posted for one light before A is sent, a single packet with B goes out in A's place, so a
// slow sender skips stale colours instead of falling behind.
class CommandQueue {
 public:
  // One lock and one wake-up per frame: the tick thread never waits for the sender.
  void post(std::vector<GoveeCommand> commands) {
    if (commands.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (GoveeCommand& c : commands) {
      Key key{std::move(c.ip), std::move(c.cmd)};
      auto it = waiting_.find(key);
      if (it != waiting_.end()) {
        it->second = std::move(c.payload);  // keeps its place in the line
      } else {
        // Copies the key, because the next line moves it away.
        order_.push_back(key);
        waiting_.emplace(std::move(key), std::move(c.payload));
      }
    }
    // The thread is started by the first post that has commands, and then runs for good. It tests
    // the queue before sleeping, so commands posted before it gets going are not missed.
    if (!running_) {
      running_ = true;
      start_daemon_thread("govee-sender", [this] { run(); });
    }
    wake_.notify_all();
  }

  // Waits until everything is sent or the timeout in seconds runs out; the caller is not told
  // which.
  void flush(double timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // sending_ matters because the last command has already left order_ while its packet is still
    // going out.
    drained_.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return order_.empty() && !sending_; });
  }

 private:
  using Key = std::pair<std::string, std::string>;

  void run() {
    auto socket = UdpSocket::open({});
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !order_.empty(); });
      const Key key = order_.front();
      order_.pop_front();
      // Takes the entry out of the map, so the payload can be used without the lock and a new post
      // with this key queues a fresh entry.
      auto node = waiting_.extract(key);
      sending_ = true;
      // Released during the send so that post never waits for the network.
      lock.unlock();
      const auto ip = parse_ipv4(key.first);
      // Without a socket or a valid IPv4 address the command is dropped, but the queue still
      // drains and flush can finish.
      if (socket && ip) {
        const std::string& payload = node.mapped();
        socket->send_to(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                        Endpoint{*ip, GOVEE_CONTROL_PORT});
      }
      lock.lock();
      sending_ = false;
      if (order_.empty()) drained_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, drained_;
  std::deque<Key> order_;
  std::map<Key, std::string> waiting_;
  bool running_ = false;
  bool sending_ = false;
};

CommandQueue& command_queue() {
  static auto* queue = new CommandQueue();  // never destroyed: the sender may run at exit
  return *queue;
}

}  // namespace

GoveeCommandSink udp_command_sink() {
  // The flush waits for the shared queue, so commands from another controller count too, for at
  // most one second.
  return GoveeCommandSink{[](std::vector<GoveeCommand> c) { command_queue().post(std::move(c)); },
                          [] { command_queue().flush(1.0); }};
}

// ---- controller ----

struct GoveeController::Health {
  // Sized once here: atomics cannot be moved, so this vector must not grow later. The state is
  // shared between the controller and its monitor thread.
  explicit Health(std::size_t n) : last_alive(n) {}
  std::vector<std::atomic<double>> last_alive;  // monotonic seconds; 0 = never
  std::vector<std::string> ips;
  Event stop;
};

namespace {

GoveeControllerOptions with_defaults(GoveeControllerOptions o) {
  if (!o.sink.send) o.sink = udp_command_sink();
  if (!o.scanner) o.scanner = [](double timeout) { return scan_lan(timeout); };
  if (!o.clock) o.clock = mono_now;
  if (!o.product_name) o.product_name = product_name_for;
  // update takes a remainder by this value, so zero must not get through.
  o.send_interval = std::max(1, o.send_interval);
  return o;
}

// Lights without a connection are left out for good; the later *d.ip dereferences rely on this
// filter.
std::vector<GoveeDevice> connected_only(const std::vector<GoveeDevice>& devices) {
  std::vector<GoveeDevice> out;
  std::copy_if(devices.begin(), devices.end(), std::back_inserter(out), [](const auto& d) { return d.connected(); });
  return out;
}

}  // namespace

GoveeController::GoveeController(const std::vector<GoveeDevice>& devices, GoveeControllerOptions options)
    : options_(with_defaults(std::move(options))), devices_(connected_only(devices)) {
  const std::size_t n = devices_.size();
  health_ = std::make_shared<Health>(n);
  const double now = options_.clock();
  for (std::size_t i = 0; i < n; ++i) {
    health_->ips.push_back(*devices_[i].ip);
    // Lights start out as just seen, so they show as responding until health_dead_seconds pass
    // without an answer.
    health_->last_alive[i].store(now);
  }
  // 0, 1, 2, 0, 1, 2 ... shuffled: band counts differ by at most one, the lights change each start.
  for (std::size_t i = 0; i < n; ++i) bands_.push_back(static_cast<int>(i % 3));
  // A given seed makes the assignment repeatable; otherwise it differs between runs.
  std::mt19937_64 random(options_.seed ? *options_.seed : std::random_device{}());
  std::shuffle(bands_.begin(), bands_.end(), random);
  // All three bands start as active, so no light is moved during the first
  // QUIET_THRESHOLD_SECONDS.
  band_last_active_.fill(now);
  last_move_.resize(n);
  last_sent_.resize(n);
}

// Only signals the monitor thread and does not wait for it; that thread owns its share of Health.
GoveeController::~GoveeController() { health_->stop.set(); }

void GoveeController::startup() {
  std::vector<GoveeCommand> commands;
  // Black is queued before full brightness, so the light's previous colour is not turned up.
  // last_sent_ stays empty here, so the first update sends every light its colour, even black.
  for (const GoveeDevice& d : devices_) {
    commands.push_back({*d.ip, "turn", turn_payload(true)});
    commands.push_back({*d.ip, "colorwc", color_payload({0, 0, 0})});
    commands.push_back({*d.ip, "brightness", brightness_payload(100)});
  }
  options_.sink.send(std::move(commands));
  if (devices_.empty()) return;
  // Captures copies and never this, so a scan still running when the controller is destroyed
  // touches nothing of it.
  start_daemon_thread("govee-health-monitor", [health = health_, scanner = options_.scanner, clock = options_.clock,
                                               interval = options_.health_scan_interval,
                                               timeout = options_.health_scan_timeout] {
    // The wait comes first, so the first scan happens one interval after startup, and setting stop
    // ends the loop without waiting out the interval.
    while (!health->stop.wait(interval)) {
      std::vector<GoveeScanEntry> answers;
      try {
        answers = scanner(timeout);
      } catch (...) {
        continue;  // a failed scan counts as no answers; the next one may work
      }
      const double now = clock();
      for (std::size_t i = 0; i < health->ips.size(); ++i) {
        const bool answered =
            std::any_of(answers.begin(), answers.end(), [&](const auto& a) { return a.ip == health->ips[i]; });
        if (answered) health->last_alive[i].store(now);
      }
    }
  });
}

std::vector<int> GoveeController::device_bands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bands_;
}

void GoveeController::update_activity(const Triple& smoothed) {
  std::lock_guard<std::mutex> lock(mutex_);
  const double now = options_.clock();
  for (int b = 0; b < 3; ++b) {
    if (smoothed[b] > 0.0) band_last_active_[b] = now;
  }
}

// Moves lights off bands that have gone quiet. With bands 0 and 2 active and lights on 0, 1, 2, 1,
// the second light sees a tie of one each and goes to 0; the fourth then sees two against one and
// goes to 2.
void GoveeController::reroll_quiet_devices(const GravitationLog& log) {
  struct Move {
    std::string name;
    int from, to;
  };
  // Collected under the lock but logged after it is released, so a log callback may call back into
  // the controller without deadlock.
  std::vector<Move> moves;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const double now = options_.clock();
    std::vector<int> active;
    for (int b = 0; b < 3; ++b) {
      if (now - band_last_active_[b] < QUIET_THRESHOLD_SECONDS) active.push_back(b);
    }
    if (active.empty()) return;  // silence: nobody moves
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      const int band = bands_[i];
      if (std::find(active.begin(), active.end(), band) != active.end()) continue;
      // A light that moved recently stays put even if its new band is quiet, which stops it from
      // hopping back and forth.
      if (last_move_[i] && now - *last_move_[i] < REROLL_COOLDOWN_SECONDS) continue;
      // The active band with the fewest lights now; ties go to the lower band.
      int best = active.front();
      auto count = [&](int b) { return std::count(bands_.begin(), bands_.end(), b); };
      for (int b : active) {
        // Counts include the moves already made in this pass, which spreads the lights out; the
        // strict comparison keeps the lower band on a tie.
        if (count(b) < count(best)) best = b;
      }
      bands_[i] = best;
      last_move_[i] = now;
      moves.push_back({devices_[i].name, band, best});
    }
  }
  if (!log) return;
  for (const Move& m : moves) {
    try {
      log(m.name, GOVEE_BAND_NAMES[m.from], GOVEE_BAND_NAMES[m.to]);
    } catch (...) {
      // a failing log line must not undo or stop the moves
    }
  }
}

// Needs mutex_ held. Surplus colours are ignored, and lights beyond the end of a short list keep
// their colour.
void GoveeController::send_changed_locked(const std::vector<Rgb>& colors) {
  const std::size_t n = std::min(colors.size(), devices_.size());
  std::vector<GoveeCommand> commands;
  for (std::size_t i = 0; i < n; ++i) {
    if (last_sent_[i] == colors[i]) continue;
    commands.push_back({*devices_[i].ip, "colorwc", color_payload(colors[i])});
    // Records what was handed to the sink, not what a light confirmed.
    last_sent_[i] = colors[i];
  }
  if (!commands.empty()) options_.sink.send(std::move(commands));
}

void GoveeController::update(const std::vector<Rgb>& colors) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shut_down_) return;
  // With send_interval 3, calls 3, 6 and 9 send. A change in a skipped call is not lost if it
  // persists, since the comparison is with the last colour sent.
  if (++calls_ % static_cast<std::uint64_t>(options_.send_interval) != 0) return;
  send_changed_locked(colors);
}

// Ignores the send interval and leaves its count alone, but still sends just the colours that
// changed.
void GoveeController::force(const std::vector<Rgb>& colors) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shut_down_) return;
  send_changed_locked(colors);
}

std::vector<Rgb> GoveeController::get_colors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Rgb> out;
  // A light that has not been sent a colour yet reads as black.
  for (const auto& c : last_sent_) out.push_back(c.value_or(Rgb{0, 0, 0}));
  return out;
}

Json GoveeController::status_snapshot() const {
  Json devices = Json::array();
  // The lock covers just this check; the loop below reads the device list, which is fixed after
  // construction, and atomics.
  const bool driving = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return !shut_down_ && !devices_.empty();
  }();
  // A shut-down controller drives nothing: a tick still holding one must not show its lights.
  if (!driving) return Json{{"configured", false}, {"devices", std::move(devices)}};
  const double now = options_.clock();
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    const GoveeDevice& d = devices_[i];
    const double alive = health_->last_alive[i].load();
    Json entry{{"ip", d.ip.value_or("")}, {"name", d.name.empty() ? d.sku : d.name}, {"responding", false},
               {"last_ack_age_ms", nullptr}};
    if (alive > 0.0) {
      // The monitor may store a newer time after now was read, which would make the age negative.
      const double age = std::max(0.0, now - alive);
      entry["responding"] = age < options_.health_dead_seconds;
      entry["last_ack_age_ms"] = static_cast<long long>(age * 1000.0);
    }
    devices.push_back(std::move(entry));
  }
  return Json{{"configured", true}, {"devices", std::move(devices)}};
}

void GoveeController::shutdown() {
  health_->stop.set();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated call leaves here, so the final colour is sent once.
    if (shut_down_) return;
    shut_down_ = true;
    std::vector<GoveeCommand> commands;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      commands.push_back({*devices_[i].ip, "colorwc", color_payload(GOVEE_POST_SHOW_COLOR)});
      last_sent_[i] = GOVEE_POST_SHOW_COLOR;
    }
    // Sent under the same lock that set shut_down_, so no update can queue a colour after it. In
    // the default queue it also replaces a colour still waiting.
    options_.sink.send(std::move(commands));
  }
  // Outside the lock, because the flush may block and would hold up a concurrent update.
  if (options_.sink.flush) options_.sink.flush();
}

std::string GoveeController::band_summary() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    const GoveeDevice& d = devices_[i];
    // Prefers the catalogue name, then the device's own name, then the SKU; with the default
    // lookup, H6076 appears as "RGBIC Floor Lamp=" and its band in capitals.
    std::string label = options_.product_name(d.sku).value_or(d.name.empty() ? d.sku : d.name);
    if (!out.empty()) out += ", ";
    out += label + "=" + to_upper_ascii(GOVEE_BAND_NAMES[bands_[i]]);
  }
  return out;
}

}  // namespace beatforge
