#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/numeric.h"
#include "core/subsystem_interfaces.h"

namespace beatforge {

inline constexpr std::uint16_t GOVEE_CONTROL_PORT = 4003;
inline constexpr int BAND_BASS = 0;
inline constexpr int BAND_MIDS = 1;
inline constexpr int BAND_HIGHS = 2;
inline constexpr std::array<const char*, 3> GOVEE_BAND_NAMES = {"bass", "mids", "highs"};
inline constexpr double QUIET_THRESHOLD_SECONDS = 3.0;
inline constexpr double REROLL_COOLDOWN_SECONDS = 2.0;
inline constexpr double GOVEE_HEALTH_SCAN_INTERVAL = 5.0;
inline constexpr double GOVEE_HEALTH_DEAD_SECONDS = 20.0;
inline constexpr double GOVEE_HEALTH_SCAN_TIMEOUT = 2.0;
inline constexpr Rgb GOVEE_POST_SHOW_COLOR = {255, 200, 120};

// One configured light, as discovery found it.
struct GoveeDevice {
  std::string sku;
  std::string name;                   // default: the SKU
  std::optional<std::string> ip;      // none: the light did not answer the scan
  std::optional<std::string> ble_id;  // its Bluetooth MAC, its identity
  std::string role = "ambient";
  bool connected() const { return ip.has_value(); }
};

// The Govee LAN API's commands: {"msg": {"cmd": ..., "data": ...}} with a blank after each
// colon and comma, keys in this order.
std::string turn_payload(bool on);
std::string color_payload(const Rgb& color);  // components clamped to 0-255
std::string brightness_payload(int value);    // clamped to 0-100

struct GoveeCommand {
  std::string ip;
  std::string cmd;  // "turn", "colorwc", "brightness"
  std::string payload;
};

// Where commands go, a frame's worth at a time. The real one hands them to a sender thread;
// tests record them.
struct GoveeCommandSink {
  std::function<void(std::vector<GoveeCommand>)> send;
  // Waits (bounded) until what was handed over is on the wire; shutdown uses it so the
  // post-show colour leaves before the program ends.
  std::function<void()> flush;
};

// The real sink: one process-wide sender thread with one UDP socket, so the tick thread
// only queues. A newer command of the same kind for the same light replaces one still
// waiting, so a slow network delays colours instead of piling them up. Errors are swallowed.
GoveeCommandSink udp_command_sink();

// One Govee scan answer: the light's SKU, IP and Bluetooth MAC when it reported one.
struct GoveeScanEntry {
  std::string sku;
  std::string ip;
  std::optional<std::string> bt_mac;
  bool operator==(const GoveeScanEntry&) const = default;
};
using GoveeScanner = std::function<std::vector<GoveeScanEntry>(double timeout)>;

struct GoveeControllerOptions {
  GoveeCommandSink sink;                // default: udp_command_sink()
  GoveeScanner scanner;                 // default: the LAN scan
  std::function<double()> clock;        // monotonic seconds; default mono_now
  std::optional<std::uint64_t> seed;    // the band shuffle; default: random
  // Names for the band summary (the SKU catalog); default product_name_for.
  std::function<std::optional<std::string>(std::string_view sku)> product_name;
  int send_interval = 2;
  double health_scan_interval = GOVEE_HEALTH_SCAN_INTERVAL;
  double health_dead_seconds = GOVEE_HEALTH_DEAD_SECONDS;
  double health_scan_timeout = GOVEE_HEALTH_SCAN_TIMEOUT;
};

// Drives the connected lights: a random sticky band each, moved off bands gone quiet,
// colours rate-limited and de-duplicated, health from periodic scans, warm white at the end.
class GoveeController final : public GoveeOutput {
 public:
  GoveeController(const std::vector<GoveeDevice>& devices, GoveeControllerOptions options = {});
  ~GoveeController() override;

  // Power on, black, full brightness for each light; then the health monitor.
  void startup();

  const std::vector<GoveeDevice>& devices() const { return devices_; }
  std::vector<int> device_bands() const override;
  void update_activity(const Triple& smoothed) override;
  void reroll_quiet_devices(const GravitationLog& log) override;
  // Sends on every send_interval-th call, each light only when its colour changed.
  void update(const std::vector<Rgb>& colors) override;
  // At once, still only to lights whose colour changed (Stop, blackout).
  void force(const std::vector<Rgb>& colors) override;
  std::vector<Rgb> get_colors() const override;
  Json status_snapshot() const override;
  // Health monitor stopped, every light to the post-show colour; later updates are dropped
  // and the status says no light is driven.
  void shutdown() override;

  // "{label}={BAND}" per light: the product name, else the name, else the SKU.
  std::string band_summary() const;

  struct Health;  // shared with the monitor thread, which may outlive the controller

 private:
  void send_changed_locked(const std::vector<Rgb>& colors);

  GoveeControllerOptions options_;
  std::vector<GoveeDevice> devices_;  // connected only, in configuration order
  std::shared_ptr<Health> health_;

  mutable std::mutex mutex_;  // the tick thread's state below, against shutdown from a request
  std::vector<int> bands_;
  std::array<double, 3> band_last_active_{};
  std::vector<std::optional<double>> last_move_;
  std::vector<std::optional<Rgb>> last_sent_;
  std::uint64_t calls_ = 0;
  bool shut_down_ = false;
};

}  // namespace beatforge
