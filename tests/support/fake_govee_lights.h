#pragma once

// Govee lights played by sockets on the loopback network, inside a namespace whose loopback
// carries multicast (tests/socketio/run_in_netns.sh --multicast): each light listens for the scan on
// 239.255.255.250:4001, answers from its own 127.0.0.N to the asker's port 4002, and records
// every command that reaches 127.0.0.N:4003.

#include <poll.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "govee/discovery.h"
#include "platform/udp_socket.h"
#include "support/shell.h"

namespace beatforge::test {

// Refuses to run a scan that could leave the machine: the group must route through loopback.
inline void require_multicast_on_loopback() {
  const auto route = run("ip route get 239.255.255.250");
  if (route.out.find(" dev lo") == std::string::npos) {
    throw std::runtime_error("multicast does not stay on loopback here (run inside "
                             "tests/socketio/run_in_netns.sh --multicast): " + route.out);
  }
}

class FakeGoveeLights {
 public:
  struct Light {
    std::string ip;    // 127.0.0.N
    std::string sku;
    std::string mac;   // empty: old firmware that reports none
    bool junk_first = false;  // sends a datagram that is not JSON before its answer
  };

  explicit FakeGoveeLights(std::vector<Light> lights) {
    require_multicast_on_loopback();
    for (auto& l : lights) {
      auto entry = std::make_unique<Entry>();
      entry->light = l;
      const Ipv4 ip = *parse_ipv4(l.ip);
      auto scan = UdpSocket::open({.reuse_address = true, .bind = Endpoint{IPV4_ANY, GOVEE_SCAN_PORT}});
      auto control = UdpSocket::open({.bind = Endpoint{ip, GOVEE_CONTROL_PORT}});
      auto reply = UdpSocket::open({.bind = Endpoint{ip, 0}});
      if (!scan || !control || !reply || !scan->join_multicast(GOVEE_MULTICAST_GROUP, 0x7F000001)) {
        throw std::runtime_error("cannot set up the fake light at " + l.ip);
      }
      entry->scan = std::make_unique<UdpSocket>(std::move(*scan));
      entry->control = std::make_unique<UdpSocket>(std::move(*control));
      entry->reply = std::make_unique<UdpSocket>(std::move(*reply));
      entries_.push_back(std::move(entry));
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeGoveeLights() {
    stop_ = true;
    thread_.join();
  }

  // The command payloads that reached the light, in order.
  std::vector<std::string> received(const std::string& ip) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries_)
      if (e->light.ip == ip) return e->received;
    return {};
  }
  std::size_t scans_answered() const { return answered_; }
  // The light goes dark on the network: no answers, no commands read.
  void unplug(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& e : entries_)
      if (e->light.ip == ip) e->unplugged = true;
  }

 private:
  struct Entry {
    Light light;
    std::unique_ptr<UdpSocket> scan, control, reply;
    std::vector<std::string> received;
    bool unplugged = false;
  };

  void serve() {
    std::vector<pollfd> fds;
    for (const auto& e : entries_) {
      fds.push_back({e->scan->fd(), POLLIN, 0});
      fds.push_back({e->control->fd(), POLLIN, 0});
    }
    std::vector<std::uint8_t> buffer(4096);
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        Entry& e = *entries_[i / 2];
        UdpSocket& sock = i % 2 == 0 ? *e.scan : *e.control;
        Datagram dg;
        if (sock.receive(buffer, 0.0, dg) != ReceiveStatus::ok) continue;
        const std::string text(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(dg.size));
        std::lock_guard<std::mutex> lock(mutex_);
        if (e.unplugged) continue;
        if (i % 2 == 1) {
          e.received.push_back(text);
        } else if (text.find("\"scan\"") != std::string::npos) {
          answer(e, Endpoint{dg.from.address, GOVEE_BIND_PORT});
        }
      }
    }
  }

  void answer(Entry& e, const Endpoint& to) {
    auto send = [&](const std::string& text) {
      e.reply->send_to(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), to);
    };
    if (e.light.junk_first) send("{not json");
    std::string data = R"({"ip": ")" + e.light.ip + R"(", )";
    if (!e.light.mac.empty()) data += R"("device": ")" + e.light.mac + R"(", )";
    data += R"("sku": ")" + e.light.sku + R"(", "bleVersionHard": "3.01.01", "wifiVersionSoft": "1.00.10"})";
    send(R"({"msg": {"cmd": "scan", "data": )" + data + "}}");
    ++answered_;
  }

  std::vector<std::unique_ptr<Entry>> entries_;
  mutable std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> answered_{0};
  std::thread thread_;
};

}  // namespace beatforge::test
