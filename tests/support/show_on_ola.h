#pragma once

// The whole program against a real Art-Net node: beatforge runs in the controller namespace
// of an olad rig, plays a kick track from a file, and drives a small rig on universe 0. What
// the program says is read from its dashboard's event log and notifications (on the
// namespace's own loopback).

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/child_process.h"
#include "support/ola_node.h"
#include "support/show_process.h"
#include "support/temp_dir.h"

#ifndef BEATFORGE_BIN
#error "BEATFORGE_BIN must name the beatforge executable"
#endif

namespace beatforge::test {

inline constexpr const char* RIG = R"(
fixtures:
  - {name: Par Left, universe: 0, address: 1, channels: 4, role: bass_mover,
     channel_map: {"1": dimmer, "2": rgb_r, "3": rgb_g, "4": rgb_b}}
  - {name: Par Right, universe: 0, address: 5, channels: 4, role: bass_mover,
     channel_map: {"1": dimmer, "2": rgb_r, "3": rgb_g, "4": rgb_b}}
  - {name: Mover, universe: 0, address: 9, channels: 6, role: bass_mover,
     channel_map: {"1": pan, "2": tilt, "3": dimmer, "4": rgb_r, "5": rgb_g, "6": rgb_b}}
)";

inline constexpr const char* OLA_NODE = "dmx:\n  enabled: auto\n  nodes: [{ip: 10.250.0.2, universe: 0, name: OLA}]\n";

class ShowOnOla : public OlaNode {
 protected:
  void SetUp() override {
    OlaNode::SetUp();
    if (HasFatalFailure()) return;
    kick_ = (home_.path() / "kick.wav").string();
    // 12 kicks of 0.1 s every 0.5 s (the file loops).
    const auto sox = run("sox -n -r 44100 -c 1 -b 16 " + kick_ + " synth 0.1 sine 60 vol 0.9 pad 0 0.4 repeat 11");
    ASSERT_EQ(sox.status, 0) << "sox is missing or failed (Debian package 'sox'): " << sox.out;
  }

  void TearDown() override {
    if (app_ && app_->running()) {
      app_->signal(SIGKILL);
      app_->wait(std::chrono::seconds(5));
    }
    OlaNode::TearDown();
  }

  std::filesystem::path write_config(const std::string& yaml) {
    const auto path = home_.path() / "show.yaml";
    std::ofstream(path, std::ios::binary) << yaml;
    return path;
  }

  // With no configuration path the program uses (and on a fresh HOME bootstraps)
  // ~/.beatforge/config.yaml.
  void start_show(const std::optional<std::filesystem::path>& config, bool music = true) {
    std::vector<std::string> args{BEATFORGE_BIN, "--no-window", "--no-terminal", "--no-director", "--no-govee",
                                  "--no-midi"};
    if (config) args.insert(args.end(), {"--config", config->string()});
    if (music) args.insert(args.end(), {"--audio-file", kick_});
    app_ = std::make_unique<ChildProcess>(
        args,
        std::map<std::string, std::string>{{"HOME", home_.path().string()}});
    ASSERT_TRUE(wait_until([&] { return port().has_value(); }, std::chrono::seconds(20)))
        << "the dashboard never published its port\n" << app_->out() << app_->err();
  }

  std::optional<int> port() const {
    const std::string text = read_file(home_.path() / ".beatforge" / "server.port");
    if (text.empty()) return std::nullopt;
    return std::stoi(text);
  }

  Json api(const std::string& path) const {
    const auto r = run("curl -sf -m 3 'http://127.0.0.1:" + std::to_string(port().value_or(0)) + path + "'");
    return r.status == 0 ? Json::parse(r.out, nullptr, false) : Json();
  }

  std::vector<std::string> log() const { return log_messages(api("/api/log?limit=500")); }

  bool logged(const std::string& line) const {
    const auto lines = log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  bool started() const { return wait_until([&] { return logged("Beatforge started! Have a great show."); }, std::chrono::seconds(30)); }

  bool post(const std::string& path) const {
    return run("curl -sf -m 3 -X POST 'http://127.0.0.1:" + std::to_string(port().value_or(0)) + path + "'").status ==
           0;
  }

  // The DMX data of every ArtDmx packet for universe 0 in a capture, in order.
  static std::vector<std::vector<int>> artdmx_frames(const std::string& pcap) {
    const auto r = run("tshark -r " + pcap + " -Y 'udp.dstport == 6454' -T fields -e udp.payload 2>/dev/null");
    std::vector<std::vector<int>> frames;
    std::istringstream lines(r.out);
    for (std::string hex; std::getline(lines, hex);) {
      hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
      std::vector<int> bytes;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
      // "Art-Net\0", OpDmx 0x5000 (little-endian), universe 0 at bytes 14-15, data from byte 18.
      if (bytes.size() < 19 || bytes[8] != 0x00 || bytes[9] != 0x50 || bytes[14] != 0 || bytes[15] != 0) continue;
      frames.emplace_back(bytes.begin() + 18, bytes.end());
    }
    return frames;
  }

  // Stops the program the way a user does and checks that it ends cleanly.
  void stop_show() {
    app_->signal(SIGTERM);
    const auto status = app_->wait(std::chrono::seconds(15));
    ASSERT_TRUE(status.has_value()) << "beatforge did not stop after SIGTERM";
    EXPECT_EQ(*status, 0) << app_->out() << app_->err();
  }

  TempDir home_;
  std::string kick_;
  std::unique_ptr<ChildProcess> app_;
};

}  // namespace beatforge::test
