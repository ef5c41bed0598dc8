// The DMX reload on a real holder and configuration file, with the senders' sockets
// recording what they send.
#include <gtest/gtest.h>

#include "config/config.h"
#include "core/state.h"
#include "runtime/dmx_reload.h"
#include "runtime/subsystem_init.h"
#include "support/config_home.h"
#include "support/packet_recorder.h"

namespace beatforge {
namespace {

// The members live for one test, so a second reload in the same test acts on the senders and
// status the first one left behind.
class DmxReload : public ::testing::Test {
 protected:
  // Both senders get a recording sink in place of a socket. With sacn_binds false the sACN sink
  // factory fails instead, while Art-Net still opens normally.
  DmxBootHooks hooks(bool sacn_binds = true) {
    DmxBootHooks h;
    // The log is captured as a copy of the shared pointer, so the hook and any sender built from
    // it write to the same log the test reads, even after this function has returned.
    h.artnet_options = [log = artnet_] {
      ArtNetSenderOptions o;
      o.open_sink = test::recording_factory(log);
      // The probe returns each address it is asked about with true, so the result never depends on
      // a real node answering.
      o.probe = [](const std::vector<std::string>& ips, double) {
        std::vector<NodeReachability> out;
        for (const auto& ip : ips) out.push_back({ip, true});
        return out;
      };
      o.log = [](const std::string&) {};
      return o;
    };
    h.sacn_options = [log = sacn_, sacn_binds] {
      SACNSenderOptions o;
      o.open_sink = sacn_binds ? test::recording_factory(log) : test::failing_factory("Address already in use");
      o.log = [](const std::string&) {};
      return o;
    };
    return h;
  }
  Json reload(const std::string& dmx_yaml, bool no_dmx = false, bool sacn_binds = true) {
    // dmx_yaml is pasted between two other pieces of the file, so it must end with a newline or
    // the fixtures key would run into its last line.
    home_.use_config(config_, "config_version: 4\n" + dmx_yaml + "fixtures: []\n");
    return _reload_dmx(state_, config_, subsystems_, no_dmx, hooks(sacn_binds));
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    // The tests take back() of this list as the newest message.
    for (const auto& e : state_.recent_log(20)) out.push_back(e.message);
    return out;
  }

  test::ConfigHome home_;
  ShowState state_;
  BeatforgeConfig config_;
  Subsystems subsystems_;
  std::shared_ptr<test::PacketLog> artnet_ = std::make_shared<test::PacketLog>();
  std::shared_ptr<test::PacketLog> sacn_ = std::make_shared<test::PacketLog>();
};

TEST_F(DmxReload, switching_on_starts_the_protocol_senders_on_the_node_universes_and_blacks_out) {
  // Protocol both is what makes the two senders start together, and the node entry gives Art-Net a
  // fixed address to look for in the log.
  const Json r = reload("dmx:\n  enabled: true\n  protocol: both\n  nodes:\n    - {ip: 10.0.0.9, universe: 3}\n");
  EXPECT_EQ(r, (Json{{"ok", true}, {"live", true}}));
  ASSERT_TRUE(subsystems_.artnet_sender.get());
  ASSERT_TRUE(subsystems_.sacn_sender.get());
  bool blackout_to_node = false;
  // Other packets may be in the log too, so one packet to the node on 6454, the Art-Net UDP port,
  // is enough.
  for (const auto& p : artnet_->take()) blackout_to_node = blackout_to_node || (p.ip == "10.0.0.9" && p.port == 6454);
  EXPECT_TRUE(blackout_to_node);
  EXPECT_GT(sacn_->size(), 0u);
  EXPECT_EQ(subsystems_.artnet_sender.get()->status_snapshot()->at("nodes")[0]["ip"], "10.0.0.9");
}

TEST_F(DmxReload, switching_off_blacks_out_stops_the_senders_and_forgets_node_health) {
  // Quoted "false" as a web form or a hand edit writes it is off too.
  for (const char* off : {"false", "\"false\"", "\"Off\"", "no"}) {
    // Each pass switches DMX on again, so there is a running sender for the next reload to stop.
    reload("dmx:\n  enabled: true\n  nodes:\n    - {ip: 10.0.0.9}\n");
    // A node is put into the status first. Without it the empty node list expected below would
    // prove nothing.
    state_.update_hardware_status(Json{{"configured", true}, {"nodes", Json::array({{{"ip", "10.0.0.9"}}})}},
                                  std::nullopt);
    // Drops what was sent while switching on, so packets counted later can only come from
    // switching off.
    artnet_->take();
    const Json r = reload(std::string("dmx:\n  enabled: ") + off + "\n  nodes:\n    - {ip: 10.0.0.9}\n");
    EXPECT_EQ(r, (Json{{"ok", true}, {"live", true}})) << off;
    EXPECT_FALSE(subsystems_.artnet_sender.get()) << off;
    EXPECT_GT(artnet_->size(), 0u) << off;  // the blackout went out before the sender stopped
    EXPECT_EQ(state_.dmx_status(), (Json{{"configured", false}, {"nodes", Json::array()}}));
    EXPECT_EQ(log().back(), "DMX disabled \u2014 senders stopped.");
  }
}

TEST_F(DmxReload, a_program_started_without_dmx_keeps_output_off) {
  // The file says enabled, yet the no_dmx argument wins. The reload still reports ok, with live
  // false, and not one packet is sent.
  const Json r = reload("dmx:\n  enabled: true\n", true);
  EXPECT_EQ(r, (Json{{"ok", true}, {"live", false}}));
  EXPECT_FALSE(subsystems_.artnet_sender.get());
  EXPECT_EQ(artnet_->size(), 0u);
}

TEST_F(DmxReload, an_sacn_port_in_use_is_reported_and_art_net_keeps_running) {
  const Json r = reload("dmx:\n  enabled: true\n  protocol: both\n", false, false);
  // One failed sender makes the whole result not ok and not live, even though the Art-Net sender
  // keeps running, so live false does not mean that nothing is being sent.
  EXPECT_EQ(r, (Json{{"ok", false}, {"live", false}, {"error", "sACN socket bind failed"}}));
  EXPECT_TRUE(subsystems_.artnet_sender.get());
  EXPECT_FALSE(subsystems_.sacn_sender.get());
  // The log line is worded differently from the error in the result, so a change to one does not
  // carry over to the other.
  EXPECT_EQ(log().back(), "DMX: sACN sender failed to start (port in use?)");
}

TEST_F(DmxReload, without_a_file_nothing_changes) {
  // A default-constructed configuration has no file path, and that is enough to end the reload
  // with an error.
  BeatforgeConfig no_file;
  EXPECT_EQ(_reload_dmx(state_, no_file, subsystems_, false, hooks()),
            (Json{{"ok", false}, {"live", false}, {"error", "No config path"}}));
}

}  // namespace
}  // namespace beatforge
