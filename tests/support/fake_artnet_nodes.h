#pragma once

// Art-Net nodes with RDM fixtures behind them, played by an injected socket: they answer the
// table request with their UIDs and each ArtRdm with the fixture's reply, on a clock that
// moves only while the caller waits for datagrams.

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dmx/rdm.h"

namespace beatforge::test {

using Bytes = std::vector<std::uint8_t>;

inline const RdmUid FAKE_FIXTURE_UID{0x02A0, 0x00001234};

// An RDM message (start code to parameter data) with its checksum appended.
inline Bytes with_checksum(Bytes b) {
  unsigned sum = 0;
  for (auto x : b) sum += x;
  b.push_back(static_cast<std::uint8_t>((sum >> 8) & 0xFF));
  b.push_back(static_cast<std::uint8_t>(sum & 0xFF));
  return b;
}

// An ArtTodData as a node sends it.
inline Bytes tod_data(const std::vector<RdmUid>& uids, std::uint8_t response = TOD_FULL, int total = -1, int block = 0) {
  Bytes b(ARTNET_HEADER.begin(), ARTNET_HEADER.end());
  b.insert(b.end(), {0x00, 0x81, 0, 14, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, response, 0});
  const int all = total < 0 ? static_cast<int>(uids.size()) : total;
  b.push_back(static_cast<std::uint8_t>(all >> 8));
  b.push_back(static_cast<std::uint8_t>(all & 0xFF));
  b.push_back(static_cast<std::uint8_t>(block));
  b.push_back(static_cast<std::uint8_t>(uids.size()));
  for (const auto& uid : uids) {
    const auto w = uid.bytes();
    b.insert(b.end(), w.begin(), w.end());
  }
  return b;
}

// A fixture behind a node: what it answers to each question. Labels as raw bytes.
struct FakeFixture {
  RdmUid uid = FAKE_FIXTURE_UID;
  int footprint = 12;
  int start = 1;
  int personality = 1;
  std::vector<Bytes> personalities;  // descriptions; their count is the personality count
  int model_id = 0x1234;
  Bytes manufacturer = {'A', 'c', 'm', 'e'};
  Bytes model = {'S', 'p', 'o', 't', ' ', '2', '3', '0'};
  bool silent = false;
  std::map<std::uint16_t, std::uint8_t> response_types;  // PID -> NACK, ACK_TIMER ...
  bool describes_personalities = true;
  bool acks_set = true;
};

inline FakeFixture fixture_with_uid(RdmUid uid) {
  FakeFixture f;
  f.uid = uid;
  return f;
}

// Art-Net nodes on a fake wire: answers the table request with each node's UIDs (in blocks
// of `block`), and every ArtRdm with its fixture's reply; the clock moves only while the
// walk waits for datagrams, so a walk takes no real time.
class FakeNodes final : public DatagramSocket {
 public:
  struct Node {
    std::string ip;
    std::vector<FakeFixture> fixtures;
    std::size_t block = 200;
    std::uint8_t tod_response = TOD_FULL;
  };
  struct Wire {
    std::vector<Node> nodes;
    double now = 0.0;
    bool real_wait = false;  // wait the time-out for real (benches on the real clock)
    std::vector<std::pair<Bytes, Endpoint>> sent;
    std::deque<std::pair<Bytes, Ipv4>> incoming;
    // Rewrites a fixture's reply before it goes out (foreign UIDs, wrong classes ...).
    std::function<std::vector<Bytes>(const RdmPacket& question, RdmPacket reply)> tamper;
  };
  explicit FakeNodes(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}

  bool send_to(std::span<const std::uint8_t> data, const Endpoint& to) override {
    Bytes bytes(data.begin(), data.end());
    wire_->sent.emplace_back(bytes, to);
    const auto opcode = artnet_opcode(bytes);
    for (const auto& node : wire_->nodes) {
      const Ipv4 ip = *parse_ipv4(node.ip);
      if (to.address != IPV4_BROADCAST && to.address != ip) continue;
      if (opcode == OP_TOD_REQUEST) answer_table(node, ip);
      if (opcode == OP_ARTRDM) answer_rdm(node, ip, *decode_art_rdm(bytes));
    }
    return true;
  }

  ReceiveStatus receive(std::span<std::uint8_t> buffer, double timeout, Datagram& out) override {
    if (wire_->incoming.empty()) {
      if (wire_->real_wait) std::this_thread::sleep_for(std::chrono::duration<double>(timeout));
      wire_->now += timeout;
      return ReceiveStatus::timeout;
    }
    auto [bytes, from] = std::move(wire_->incoming.front());
    wire_->incoming.pop_front();
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    out.size = bytes.size();
    out.from = Endpoint{from, ARTNET_PORT};
    return ReceiveStatus::ok;
  }

 private:
  void answer_table(const Node& node, Ipv4 ip) {
    std::vector<RdmUid> uids;
    for (const auto& f : node.fixtures) uids.push_back(f.uid);
    for (std::size_t at = 0; at < std::max<std::size_t>(uids.size(), 1); at += node.block) {
      std::vector<RdmUid> part(uids.begin() + static_cast<std::ptrdiff_t>(at),
                               uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + node.block)));
      wire_->incoming.emplace_back(tod_data(part, node.tod_response, static_cast<int>(uids.size()),
                                            static_cast<int>(at / node.block)),
                                   ip);
    }
  }

  void answer_rdm(const Node& node, Ipv4 ip, const RdmPacket& q) {
    const auto it = std::find_if(node.fixtures.begin(), node.fixtures.end(), [&](const auto& f) { return f.uid == q.dest_uid; });
    if (it == node.fixtures.end() || it->silent) return;
    const FakeFixture& f = *it;
    RdmPacket r;
    r.dest_uid = q.source_uid;
    r.source_uid = f.uid;
    r.transaction_number = q.transaction_number;
    r.command_class = static_cast<std::uint8_t>(q.command_class + 1);
    r.pid = q.pid;
    r.response_type = RESPONSE_TYPE_ACK;
    if (auto rt = f.response_types.find(q.pid); rt != f.response_types.end()) r.response_type = rt->second;
    switch (q.pid) {
      case PID_DEVICE_INFO: {
        const int count = static_cast<int>(f.personalities.size());
        r.parameter_data = {0x01, 0x00, static_cast<std::uint8_t>(f.model_id >> 8), static_cast<std::uint8_t>(f.model_id),
                            0x01, 0x01, 0, 0, 0, 1, static_cast<std::uint8_t>(f.footprint >> 8),
                            static_cast<std::uint8_t>(f.footprint), static_cast<std::uint8_t>(f.personality),
                            static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(f.start >> 8),
                            static_cast<std::uint8_t>(f.start), 0, 0, 0};
        break;
      }
      case PID_MANUFACTURER_LABEL: r.parameter_data = f.manufacturer; break;
      case PID_DEVICE_MODEL_DESCRIPTION: r.parameter_data = f.model; break;
      case PID_DMX_PERSONALITY_DESCRIPTION: {
        if (!f.describes_personalities) return;
        const int n = q.parameter_data.at(0);
        r.parameter_data = {static_cast<std::uint8_t>(n), 0, static_cast<std::uint8_t>(f.footprint)};
        const Bytes& text = f.personalities.at(n - 1);
        r.parameter_data.insert(r.parameter_data.end(), text.begin(), text.end());
        break;
      }
      case PID_DMX_START_ADDRESS:
        if (!f.acks_set) r.response_type = RESPONSE_TYPE_NACK_REASON;
        break;
      default: return;
    }
    std::vector<Bytes> replies = {encode_art_rdm(encode_rdm(r), 0, 0)};
    if (wire_->tamper) {
      replies.clear();
      for (const Bytes& rdm : wire_->tamper(q, r)) replies.push_back(encode_art_rdm(rdm, 0, 0));
    }
    for (auto& reply : replies) wire_->incoming.emplace_back(std::move(reply), ip);
  }

  std::shared_ptr<Wire> wire_;
};


}  // namespace beatforge::test
