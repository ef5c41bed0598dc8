#pragma once

// Fakes for protocol tests: a sink that records every datagram with its destination, and
// a request/reply socket that plays back scripted datagrams.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dmx/universe_sender.h"
#include "platform/udp_socket.h"

namespace beatforge::test {

struct SentPacket {
  std::vector<std::uint8_t> bytes;
  std::string ip;
  std::uint16_t port = 0;
};

// Shared between the test and the sink the sender owns (the sender drops it at stop).
struct PacketLog {
  std::mutex mutex;
  std::vector<SentPacket> packets;
  bool fail_sends = false;
  int sinks_open = 0;

  std::vector<SentPacket> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(packets, {});
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return packets.size();
  }
};

class RecordingSink final : public PacketSink {
 public:
  explicit RecordingSink(std::shared_ptr<PacketLog> log) : log_(std::move(log)) {
    std::lock_guard<std::mutex> lock(log_->mutex);
    ++log_->sinks_open;
  }
  ~RecordingSink() override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    --log_->sinks_open;
  }
  bool send_to(std::span<const std::uint8_t> data, const Endpoint& to) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->packets.push_back({{data.begin(), data.end()}, format_ipv4(to.address), to.port});
    return !log_->fail_sends;
  }

 private:
  std::shared_ptr<PacketLog> log_;
};

inline PacketSinkFactory recording_factory(std::shared_ptr<PacketLog> log) {
  return [log](std::string*) -> std::unique_ptr<PacketSink> { return std::make_unique<RecordingSink>(log); };
}

inline PacketSinkFactory failing_factory(std::string error) {
  return [error](std::string* out) -> std::unique_ptr<PacketSink> {
    if (out != nullptr) *out = error;
    return nullptr;
  };
}

// Plays back scripted datagrams, then reports time-outs (after really waiting, so deadline
// loops end); records what was sent.
class ScriptedSocket final : public DatagramSocket {
 public:
  struct Incoming {
    std::vector<std::uint8_t> bytes;
    std::string from_ip;
    bool error = false;  // a receive error instead of a datagram
  };
  struct State {
    std::mutex mutex;
    std::deque<Incoming> incoming;
    std::vector<SentPacket> sent;
    bool fail_sends = false;
    int opened = 0;
  };

  explicit ScriptedSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool send_to(std::span<const std::uint8_t> data, const Endpoint& to) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->sent.push_back({{data.begin(), data.end()}, format_ipv4(to.address), to.port});
    return !state_->fail_sends;
  }

  ReceiveStatus receive(std::span<std::uint8_t> buffer, double timeout_seconds, Datagram& out) override {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (!state_->incoming.empty()) {
        Incoming next = std::move(state_->incoming.front());
        state_->incoming.pop_front();
        if (next.error) return ReceiveStatus::error;
        const std::size_t n = std::min(buffer.size(), next.bytes.size());
        std::copy_n(next.bytes.begin(), n, buffer.begin());
        out.size = n;
        out.from = Endpoint{*parse_ipv4(next.from_ip), 6454};
        return ReceiveStatus::ok;
      }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(timeout_seconds));
    return ReceiveStatus::timeout;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace beatforge::test
