#pragma once

// A real Art-Net node and E1.31 receiver for tests: olad (package `ola`) in its own network
// namespace, joined to the controller namespace by a veth pair (tests/rigs/ola_node.sh). The
// test thread moves itself into the controller namespace from SetUp to TearDown, so every
// broadcast, multicast and child process it starts stays on the pair.
// Needs root (namespaces) and the packages ola, tshark, iproute2 and curl.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "support/child_process.h"
#include "support/shell.h"
#include "support/temp_dir.h"

#ifndef BEATFORGE_RIGS_DIR
#error "BEATFORGE_RIGS_DIR must name tests/rigs"
#endif

namespace beatforge::test {

constexpr const char* NODE_IP = "10.250.0.2";

// One olad node on a private veth pair; the test thread runs in the controller namespace
// from SetUp to TearDown.
class OlaNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests create network namespaces: run them as root";
    for (const auto& [program, package] : std::vector<std::pair<std::string, std::string>>{
             {"olad", "ola"}, {"tshark", "tshark"}, {"ip", "iproute2"}, {"curl", "curl"}, {"setpriv", "util-linux"}}) {
      ASSERT_TRUE(have(program)) << "'" << program << "' is missing: install the Debian package '" << package
                                 << "' (scripts/setup)";
    }
    name_ = std::to_string(::getpid() % 1000000);
    const CommandResult started = run(rig("start") + " " + name_ + " " + rig_mode());
    ASSERT_EQ(started.status, 0) << started.out << "\nolad log:\n" << read_file(dir_.path() / "olad.log");
    rig_up_ = true;
    ctl_ = "bfc-" + name_;
    node_ = "bfn-" + name_;

    home_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ctl_fd = ::open(("/run/netns/" + ctl_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ctl_fd, 0);
    ASSERT_EQ(::setns(ctl_fd, CLONE_NEWNET), 0);
    ::close(ctl_fd);
  }

  void TearDown() override {
    if (home_ns_ >= 0) {
      ::setns(home_ns_, CLONE_NEWNET);
      ::close(home_ns_);
    }
    if (rig_up_) run(rig("stop"));
  }

  // "rdm": OLA's six dummy RDM responders behind port-address 0; "rdm-many": 211 of them.
  virtual std::string rig_mode() const { return ""; }

  std::string rig(const std::string& command) const {
    return std::string("bash ") + BEATFORGE_RIGS_DIR + "/ola_node.sh " + command + " " + dir_.path().string();
  }

  // What olad holds for one of its universes; empty when it could not be read.
  std::vector<int> ola_dmx(int ola_universe) const {
    const CommandResult r = run("ip netns exec " + node_ + " curl -sf -m 2 'http://127.0.0.1:9090/get_dmx?u=" +
                                std::to_string(ola_universe) + "'");
    if (r.status != 0) return {};
    const Json j = Json::parse(r.out, nullptr, false);
    if (!j.is_object() || !j.contains("dmx") || !j["dmx"].is_array()) return {};
    return j["dmx"].get<std::vector<int>>();
  }

  // Keeps sending (as the tick loop would) until olad shows the frame.
  bool arrives(int ola_universe, const std::vector<int>& expected, const std::function<void()>& send) const {
    return wait_until([&] { return ola_dmx(ola_universe) == expected; }, std::chrono::seconds(10), [&] {
      for (int i = 0; i < 3; ++i) send();
    });
  }

  // tshark on the node's end of the pair, writing `pcap`; returns once packets are really
  // being captured (a marker datagram showed up). -P -l: a summary line per packet on stdout.
  std::unique_ptr<ChildProcess> start_capture(const std::string& pcap) const {
    auto capture = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/sbin/ip", "netns", "exec", node_, "/usr/bin/tshark", "-i", node_, "-f", "udp", "-w", pcap, "-P", "-l"});
    const std::string marker = std::string("echo -n bf > /dev/udp/") + NODE_IP + "/9";
    const bool seen = wait_until([&] { return count_in(capture->out(), "Len=2\n") > 0; }, std::chrono::seconds(20),
                                 [&] { run("bash -c '" + marker + "'"); });
    EXPECT_TRUE(seen) << "tshark never started capturing: " << capture->err();
    return capture;
  }

  static std::size_t count_in(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  TempDir dir_;
  std::string name_, ctl_, node_;
  bool rig_up_ = false;
  int home_ns_ = -1;
};

}  // namespace beatforge::test
