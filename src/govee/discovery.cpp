/*
 * Finds lights on the local network and pairs their answers with the configured entries. A scan
 * takes its turn on the gate, opens and joins the multicast socket, sends one request, then feeds
 * each datagram through the reply parser until a deadline, the datagram limit or the end of the
 * gate. discover_devices runs the matching twice: first without answers, to reject bad entries and
 * gather Bluetooth ids for waking, then with the scan's result. The gate's flags are the state
 * that scans on different threads share.
 */
#include "govee/discovery.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/coerce.h"
#include "core/text.h"
#include "platform/clock.h"

namespace beatforge {

// ---- the gate ----

GoveeScanGate::Turn::Turn(GoveeScanGate& gate) : gate_(gate) {
  std::unique_lock<std::mutex> lock(gate.mutex_);
  // Waits without a time limit while another scan holds the gate. When this throws, the object was
  // never constructed, so its destructor does not run and busy_ stays as the running scan set it.
  gate.free_.wait(lock, [&] { return !gate.busy_ || gate.ended_; });
  if (gate.ended_) throw GoveeScanError("shutting down");
  gate.busy_ = true;
}

GoveeScanGate::Turn::~Turn() {
  std::lock_guard<std::mutex> lock(gate_.mutex_);
  gate_.busy_ = false;
  gate_.free_.notify_all();
}

void GoveeScanGate::end() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing sets this back, so later scans are refused too. A scan already reading notices between
  // receives, which last at most 0.1 s each.
  ended_ = true;
  free_.notify_all();
}

bool GoveeScanGate::ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

GoveeScanGate& govee_scan_gate() {
  static auto* gate = new GoveeScanGate();  // never destroyed: health monitors may scan at exit
  return *gate;
}

// ---- replies ----

std::string scan_request_payload() { return R"({"msg": {"cmd": "scan", "data": {"account_topic": "reserve"}}})"; }

namespace {

constexpr std::size_t SKU_MAX_CHARS = 32;
constexpr std::size_t MAC_MAX_CHARS = 64;

std::string clean_text(const Json& value, std::size_t max_chars) {
  if (!value.is_string()) return {};
  // UTF-8 is repaired first because the cap counts code points. Trimming comes before the cap, so
  // surrounding blanks do not use it up.
  const std::string text = strip_control(valid_utf8(value.get<std::string>()));
  return truncate_code_points(trim_space(text), max_chars);
}

bool unicast(Ipv4 a) {
  const unsigned first = a >> 24;
  return first != 0 && first < 224;  // not "this network", multicast, reserved or broadcast
}

}  // namespace

std::optional<GoveeScanEntry> parse_scan_reply(std::string_view datagram) {
  // Parsing with exceptions off turns malformed input into a discarded value instead of a throw.
  const Json reply = Json::parse(datagram, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
  Json data = Json::object();
  if (auto msg = reply.find("msg"); msg != reply.end()) {
    if (!msg->is_object()) return std::nullopt;
    if (auto d = msg->find("data"); d != msg->end() && !d->is_null() && !d->empty()) {
      if (!d->is_object()) return std::nullopt;
      data = *d;
    }
  }
  GoveeScanEntry entry;
  entry.sku = clean_text(data.value("sku", Json()), SKU_MAX_CHARS);
  const std::string ip_text = clean_text(data.value("ip", Json()), 15);
  const auto ip = parse_ipv4(ip_text);
  if (entry.sku.empty() || !ip || !unicast(*ip)) return std::nullopt;
  // Written back from the parsed number, so the IP duplicate check compares one spelling per
  // address.
  entry.ip = format_ipv4(*ip);
  const std::string mac = clean_text(data.value("device", Json()), MAC_MAX_CHARS);
  if (!mac.empty()) entry.bt_mac = mac;
  return entry;
}

std::vector<GoveeScanEntry> collect_scan_replies(DatagramSocket& socket, double timeout,
                                                 const std::function<double()>& clock, const GoveeScanGate& gate) {
  std::vector<GoveeScanEntry> found;
  std::set<std::string> macs, ips_without_mac;
  std::array<std::uint8_t, GOVEE_REPLY_BUFFER> buffer{};
  const double start = clock();
  double last = start;
  for (int datagrams = 0; datagrams < GOVEE_SCAN_MAX_DATAGRAMS && !gate.ended();) {
    const double now = clock();
    // The quiet deadline moves with each datagram, the overall one does not. With a timeout of 3
    // and a start at 0, a datagram at 2 allows waiting until 5; one at 4 would allow 7, but the
    // cap holds it to 6.
    const double wait = std::min(last + timeout, start + 2.0 * timeout) - now;
    if (wait <= 0.0) break;
    Datagram dg;
    // Short waits, so a shutdown ends the scan promptly.
    const ReceiveStatus status = socket.receive(buffer, std::min(wait, 0.1), dg);
    if (status == ReceiveStatus::timeout) continue;
    if (status == ReceiveStatus::error) throw GoveeScanError("receive failed");
    // Counted before parsing, so unusable datagrams also use up the limit and restart the quiet
    // wait.
    ++datagrams;
    last = clock();
    auto entry = parse_scan_reply(std::string_view(reinterpret_cast<const char*>(buffer.data()), dg.size));
    if (!entry) continue;
    const bool fresh = entry->bt_mac ? macs.insert(*entry->bt_mac).second : ips_without_mac.insert(entry->ip).second;
    if (fresh) found.push_back(std::move(*entry));
  }
  return found;
}

std::vector<GoveeScanEntry> scan_lan(double timeout) {
  // Declared before the socket and so destroyed after it: the next scan gets its turn only once
  // this socket is gone.
  GoveeScanGate::Turn turn(govee_scan_gate());
  std::string error;
  auto socket = UdpSocket::open(
      {.reuse_address = true, .multicast_ttl = 2, .bind = Endpoint{IPV4_ANY, GOVEE_BIND_PORT}}, &error);
  if (!socket) throw GoveeScanError(error.empty() ? "cannot open the scan socket" : error);
  if (!socket->join_multicast(GOVEE_MULTICAST_GROUP, IPV4_ANY, &error)) throw GoveeScanError(error);
  const std::string request = scan_request_payload();
  if (!socket->send_to(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()),
                       Endpoint{GOVEE_MULTICAST_GROUP, GOVEE_SCAN_PORT})) {
    throw GoveeScanError("cannot send the scan request");
  }
  return collect_scan_replies(*socket, timeout, mono_now);
}

// ---- matching ----

std::vector<GoveeDevice> match_devices(const Json& configs, const std::vector<GoveeScanEntry>& answers) {
  std::vector<GoveeDevice> devices;
  if (!configs.is_array()) return devices;
  for (const Json& entry : configs) {
    const std::string sku = trimmed_text(entry, "sku");
    if (sku.empty()) throw std::invalid_argument("Govee device entry without 'sku'");
    GoveeDevice d;
    d.sku = sku;
    d.name = trimmed_text(entry, "name");
    if (d.name.empty()) d.name = sku;
    const std::string role = trimmed_text(entry, "role");
    if (!role.empty()) d.role = role;
    const std::string ble_id = trimmed_text(entry, "ble_id");
    const GoveeScanEntry* match = nullptr;
    for (const GoveeScanEntry& a : answers) {
      // An answer without a MAC holds an empty optional, which never equals a configured ble_id.
      if (ble_id.empty() ? a.sku == sku : a.bt_mac == ble_id) {
        match = &a;
        break;
      }
    }
    if (!ble_id.empty()) d.ble_id = ble_id;
    if (match) {
      d.ip = match->ip;
      if (!d.ble_id) d.ble_id = match->bt_mac;
    }
    devices.push_back(std::move(d));
  }
  return devices;
}

std::vector<GoveeDevice> discover_devices(const Json& configs, double timeout, const GoveeScanner& scan,
                                          const BleWake& wake) {
  // Every entry must be usable before lights are woken and the LAN scanned.
  const std::vector<GoveeDevice> configured = match_devices(configs, {});
  std::vector<std::string> ids;
  // No answers were passed in, so the ids here come from the configuration alone.
  for (const GoveeDevice& d : configured) {
    if (d.ble_id) ids.push_back(*d.ble_id);
  }
  if (!ids.empty() && wake) wake(ids);
  return match_devices(configs, scan(timeout));
}

}  // namespace beatforge
