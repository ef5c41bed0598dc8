#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "govee/control.h"
#include "platform/udp_socket.h"

namespace beatforge {

inline constexpr Ipv4 GOVEE_MULTICAST_GROUP = 0xEFFFFFFA;  // 239.255.255.250
inline constexpr std::uint16_t GOVEE_SCAN_PORT = 4001;
inline constexpr std::uint16_t GOVEE_BIND_PORT = 4002;
inline constexpr double GOVEE_SCAN_TIMEOUT = 3.0;
inline constexpr double GOVEE_STATUS_SCAN_TIMEOUT = 1.5;
inline constexpr std::size_t GOVEE_REPLY_BUFFER = 4096;
// Anyone on the LAN can send to 4002: a scan ends after this many datagrams, or at twice its
// time-out, whatever keeps arriving.
inline constexpr int GOVEE_SCAN_MAX_DATAGRAMS = 256;

class GoveeScanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Scans take turns (one socket on port 4002 at a time); end() makes waiting and running
// scans give up, for the program's shutdown.
class GoveeScanGate {
 public:
  class Turn {
   public:
    explicit Turn(GoveeScanGate& gate);  // throws GoveeScanError once the gate has ended
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    GoveeScanGate& gate_;
  };
  void end();
  bool ended() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable free_;
  bool busy_ = false;
  bool ended_ = false;
};

// The process-wide gate of every LAN scan.
GoveeScanGate& govee_scan_gate();

// {"msg": {"cmd": "scan", "data": {"account_topic": "reserve"}}}
std::string scan_request_payload();

// One scan answer, or none when the datagram is not a usable reply: not JSON, not an
// object, `msg` or `data` of the wrong kind, `ip` or `sku` missing, or an `ip` that is not
// a unicast address (one naming a group or broadcast would send colours to every light).
// Texts are made valid UTF-8 without control characters and capped.
std::optional<GoveeScanEntry> parse_scan_reply(std::string_view datagram);

// Reads answers from a socket whose request went out, until none came for `timeout`, at most
// twice `timeout` and GOVEE_SCAN_MAX_DATAGRAMS datagrams. One entry per MAC, and per IP among
// answers without one, in arrival order. Unusable datagrams are skipped; a socket error
// throws GoveeScanError.
std::vector<GoveeScanEntry> collect_scan_replies(DatagramSocket& socket, double timeout,
                                                 const std::function<double()>& clock,
                                                 const GoveeScanGate& gate = govee_scan_gate());

// The multicast scan of the LAN, under the gate. Throws GoveeScanError.
std::vector<GoveeScanEntry> scan_lan(double timeout = GOVEE_SCAN_TIMEOUT);

// One device per configuration entry ({sku, name?, role?, ble_id?}), in order: an entry
// with a ble_id takes the answer with that MAC (none when it did not answer, even if its
// SKU did); one without takes the first answer of its SKU. Throws std::invalid_argument for
// an entry without `sku`.
std::vector<GoveeDevice> match_devices(const Json& configs, const std::vector<GoveeScanEntry>& answers);

// Wakes the configured Bluetooth ids (when any), scans and matches.
using BleWake = std::function<void(const std::vector<std::string>& ids)>;
std::vector<GoveeDevice> discover_devices(const Json& configs, double timeout, const GoveeScanner& scan,
                                          const BleWake& wake);

}  // namespace beatforge
