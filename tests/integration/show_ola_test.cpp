// The whole program against a real Art-Net node, playing a kick track (support/show_on_ola.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/json.h"
#include "support/child_process.h"
#include "support/show_on_ola.h"

namespace beatforge {
namespace {

using test::run;
using test::wait_until;

using test::OLA_NODE;
using test::RIG;
using test::ShowOnOla;

// Judges the show by what the node received, read back with ola_dmx, as well as by the program's
// log and API. The channel indexes used here must follow RIG if its patch changes.
TEST_F(ShowOnOla, kick_track_pulses_the_pars_moves_the_head_and_stop_leaves_the_rig_dark) {
  start_show(write_config(std::string(OLA_NODE) + RIG));
  ASSERT_TRUE(started()) << app_->out() << app_->err();

  // Watch universe 0 on the node for a few seconds of music.
  std::vector<int> dimmer, pan, tilt;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (std::chrono::steady_clock::now() < until) {
    const auto dmx = ola_dmx(0);
    // An empty or short read is skipped, because index 9 is read below and needs at least ten
    // values.
    if (dmx.size() < 10) continue;
    dimmer.push_back(dmx[0]);
    pan.push_back(dmx[8]);
    tilt.push_back(dmx[9]);
  }
  // This has to end the test on failure: with no samples, max_element returns end(), which must
  // not be dereferenced.
  ASSERT_GT(dimmer.size(), 20U) << "olad could not be read";

  // Rises on the kicks and falls between them: count climbs from the low third to the high third.
  const int peak = *std::max_element(dimmer.begin(), dimmer.end());
  // The floor keeps the two thresholds below apart. At a peak of 100 they are 33 and 66; at a peak
  // of 0 both would be 0 and every dark sample would count as a rise.
  ASSERT_GE(peak, 100) << "the PAR never lit up";
  int rises = 0;
  bool low = false;
  for (int v : dimmer) {
    if (v <= peak / 3) low = true;
    // A rise counts only after a low sample, and values in the middle third change nothing, so
    // flicker around one threshold is not counted twice. With a peak of 240 the thresholds are 80
    // and 160: samples 60, 150, 170, 200, 70, 165 give two rises.
    if (low && v >= 2 * peak / 3) {
      ++rises;
      low = false;
    }
  }
  EXPECT_GE(rises, 3) << "the PAR does not pulse with the kicks";
  // Works on a copy to leave the samples in time order; it sorts first because std::unique drops
  // only adjacent duplicates.
  auto distinct = [](std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return std::unique(v.begin(), v.end()) - v.begin();
  };
  // A channel that never changes still has one distinct value, so a still head sums to 2. Reaching
  // 4 takes two values on each axis, or three on one of them.
  EXPECT_GE(distinct(pan) + distinct(tilt), 4) << "the moving head's pan/tilt never moved";
  EXPECT_TRUE(logged("Fixtures: 3 configured"));
  EXPECT_TRUE(logged("DMX: Universe 0 \u2192 10.250.0.2"));
  EXPECT_TRUE(logged("DMX: Art-Net sender ready"));
  const Json status = api("/api/state")["dmx_status"];
  EXPECT_EQ(status["configured"], true) << dump_json(status);
  EXPECT_EQ(status["nodes"][0]["ip"], "10.250.0.2") << dump_json(status);

  // The node is read only after the show has ended, and all 512 channels must be zero, not just
  // the patched ones.
  stop_show();
  EXPECT_EQ(ola_dmx(0), std::vector<int>(512, 0)) << "the last frame the node holds is not dark";
}

TEST_F(ShowOnOla, auto_with_a_silent_configured_node_starts_no_sender_but_keeps_the_role_engine) {
  start_show(write_config("dmx:\n  enabled: auto\n  nodes: [{ip: 10.250.0.77, universe: 0}]\n" + std::string(RIG)));
  ASSERT_TRUE(started()) << app_->out() << app_->err();
  EXPECT_TRUE(logged("DMX auto: configured Art-Net nodes unreachable; skipping DMX output."));
  EXPECT_FALSE(logged("DMX: Art-Net sender ready"));
  // The role engine still renders the rig: its snapshot names every fixture.
  EXPECT_TRUE(wait_until([&] { return api("/api/state")["dmx_snapshot"].size() == 3; }, std::chrono::seconds(10)))
      << dump_json(api("/api/state")["dmx_snapshot"]);
  // No sender reports node health: a started Art-Net sender would list the configured node.
  EXPECT_EQ(api("/api/state")["dmx_status"], (Json{{"configured", false}, {"nodes", Json::array()}}));
  stop_show();
}

TEST_F(ShowOnOla, yaml_syntax_error_is_backed_up_and_the_show_runs_on_defaults) {
  const std::string broken = "dmx:\n  enabled: [auto\nfixtures: {\n";
  const auto config = write_config(broken);
  start_show(config);
  ASSERT_TRUE(started()) << app_->out() << app_->err();

  const auto backups = home_.path() / ".beatforge" / "backups";
  std::vector<std::filesystem::path> copies;
  for (const auto& entry : std::filesystem::directory_iterator(backups)) copies.push_back(entry.path());
  // Exactly one copy is required before copies[0] is read; its content must then match byte for
  // byte.
  ASSERT_EQ(copies.size(), 1U);
  EXPECT_EQ(test::read_file(copies[0]), broken);
  EXPECT_TRUE(copies[0].filename().string().ends_with("-show.yaml")) << copies[0];

  const Json notes = api("/api/notifications")["notifications"];
  ASSERT_EQ(notes.size(), 1U) << dump_json(notes);
  EXPECT_EQ(notes[0]["key"], "config_unreadable");
  EXPECT_EQ(notes[0]["actions"][0]["id"], "config_reset");
  // Defaults: DMX "auto" without fixtures looks for nodes and finds the rig's.
  EXPECT_TRUE(logged("Fixtures: 0 configured"));
  EXPECT_TRUE(logged("DMX auto: discovered 1 Art-Net node(s) (10.250.0.2)."));
  EXPECT_EQ(test::read_file(config), broken) << "the user's file was changed";
  stop_show();
}

TEST_F(ShowOnOla, blackout_holds_every_frame_dark_while_the_music_plays_until_pressed_again) {
  start_show(write_config(std::string(OLA_NODE) + RIG));
  ASSERT_TRUE(started()) << app_->out() << app_->err();
  // The PAR has to be lit first, otherwise dark frames later would not show that the blackout
  // caused them.
  ASSERT_TRUE(wait_until([&] { const auto d = ola_dmx(0); return !d.empty() && d[0] > 100; }, std::chrono::seconds(10)))
      << "the PAR never lit up before the blackout";

  ASSERT_TRUE(post("/api/action/blackout"));
  // The default makes a missing key fail: it reads as not held here, and as still held in the
  // check after the release.
  ASSERT_TRUE(wait_until([&] { return api("/api/state").value("blackout_held", false); }, std::chrono::seconds(5)));
  test::TempDir capture_dir;
  const std::string pcap = (capture_dir.path() / "blackout.pcap").string();
  // Started only once the hold is confirmed, so no lit frame from before it gets into the file.
  auto capture = start_capture(pcap);
  // Two seconds of kicks while held: 60 ticks' worth of packets on the node's side.
  ASSERT_TRUE(wait_until([&] { return count_in(capture->out(), "(0x5000)") >= 60; }, std::chrono::seconds(20)));
  // The capture is told to end and given time to exit before artdmx_frames reads its file.
  capture->signal(SIGINT);
  capture->wait(std::chrono::seconds(10));
  const auto held = artdmx_frames(pcap);
  // Without this floor an empty capture would pass the loop below with no frame checked.
  ASSERT_GE(held.size(), 20U) << "a held blackout still sends every tick";
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_TRUE(std::all_of(held[i].begin(), held[i].end(), [](int v) { return v == 0; })) << "frame " << i;
  }
  EXPECT_TRUE(logged("\u2B1B BLACKOUT"));

  ASSERT_TRUE(post("/api/action/blackout"));
  EXPECT_TRUE(wait_until([&] { const auto d = ola_dmx(0); return !d.empty() && d[0] > 100; }, std::chrono::seconds(10)))
      << "the show did not come back after the release";
  EXPECT_FALSE(api("/api/state").value("blackout_held", true));
  EXPECT_TRUE(logged("\u2B1B Blackout released (Blackout)"));
  stop_show();
}

TEST_F(ShowOnOla, a_manual_flash_lasts_four_frames_while_the_music_plays) {
  start_show(write_config(std::string(OLA_NODE) + RIG));
  ASSERT_TRUE(started()) << app_->out() << app_->err();
  test::TempDir capture_dir;
  const std::string pcap = (capture_dir.path() / "flash.pcap").string();
  // Runs before the flash is requested, so that its first white frame is not missed.
  auto capture = start_capture(pcap);
  ASSERT_TRUE(post("/api/action/flash"));
  ASSERT_TRUE(wait_until([&] { return logged("\u26A1 MANUAL FLASH"); }, std::chrono::seconds(5)));
  // The flash and some frames after it.
  const std::size_t at_flash = count_in(capture->out(), "(0x5000)");
  ASSERT_TRUE(wait_until([&] { return count_in(capture->out(), "(0x5000)") >= at_flash + 20; }, std::chrono::seconds(20)));
  capture->signal(SIGINT);
  capture->wait(std::chrono::seconds(10));
  // Both PARs in the white flash: dimmer and red, green, blue all full.
  auto white = [](const std::vector<int>& f) {
    return f.size() >= 8 && std::all_of(f.begin(), f.begin() + 8, [](int v) { return v == 255; });
  };
  std::size_t longest = 0, run_length = 0;
  for (const auto& frame : artdmx_frames(pcap)) {
    // Any frame that is not white resets the run: two white frames, another one, then four white
    // give 1, 2, 0, 1, 2, 3, 4, so longest ends at 4.
    run_length = white(frame) ? run_length + 1 : 0;
    longest = std::max(longest, run_length);
  }
  EXPECT_GE(longest, 4U) << "the flash must hold for its four ticks, not end on the next audio frame";
  stop_show();
}

TEST_F(ShowOnOla, the_rig_gets_thirty_frames_a_second_with_music_and_without_any_audio) {
  for (const bool music : {true, false}) {
    start_show(write_config(std::string(OLA_NODE) + RIG), music);
    ASSERT_TRUE(started()) << app_->out() << app_->err();
    test::TempDir capture_dir;
    auto capture = start_capture((capture_dir.path() / "rate.pcap").string());
    // A three-second window of the running show (a rate, so the window is the measurement).
    const std::size_t before = count_in(capture->out(), "(0x5000)");
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::size_t sent = count_in(capture->out(), "(0x5000)") - before;
    // Divides by the measured time, because the sleep and the reading of the output can overrun
    // three seconds. In exactly 3 s, 90 packets give 30 per second, and the bounds accept 60 to
    // 120.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    capture->signal(SIGINT);
    capture->wait(std::chrono::seconds(10));
    const double per_second = static_cast<double>(sent) / seconds;
    EXPECT_GE(per_second, 20.0) << (music ? "music" : "no audio") << ": " << sent << " in " << seconds << " s";
    EXPECT_LE(per_second, 40.0) << (music ? "music" : "no audio") << ": " << sent << " in " << seconds << " s";
    stop_show();
  }
}

// Packets seen on the node's side: only the boot blackout (universe 0 sent twice) may arrive.
class QuietShow : public ShowOnOla {
 protected:
  // Starts the capture before the show so that the boot packets are counted. On return the show is
  // still running: the caller can query the API and must call stop_show itself. A failed ASSERT
  // leaves only this helper, not the calling test.
  void expect_only_the_boot_blackout(const std::filesystem::path& config) {
    test::TempDir capture_dir;
    const std::string pcap = (capture_dir.path() / "show.pcap").string();
    auto capture = start_capture(pcap);
    start_show(config);
    ASSERT_TRUE(started()) << app_->out() << app_->err();
    // Music plays for a while: a running show would send 30 frames a second.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::size_t artdmx = count_in(capture->out(), "(0x5000)");
    // Fewer than two means the boot blackout did not arrive in full; more means that output was
    // running.
    EXPECT_EQ(artdmx, 2U) << capture->out();
    EXPECT_EQ(ola_dmx(0), std::vector<int>(512, 0));
    capture->signal(SIGINT);
    capture->wait(std::chrono::seconds(10));
  }
};

TEST_F(QuietShow, two_validation_errors_pause_output_and_point_at_the_fixture) {
  // A DMX node without an IP, then fixture #4 (index 3) without a role.
  expect_only_the_boot_blackout(write_config(std::string("dmx:\n  enabled: auto\n  nodes: [{universe: 0}]\n") + RIG +
                                             "  - {name: Spare, universe: 0, address: 20, channels: 1,\n"
                                             "     channel_map: {\"1\": dimmer}}\n"));
  const Json notes = api("/api/notifications")["notifications"];
  ASSERT_EQ(notes.size(), 1U) << dump_json(notes);
  EXPECT_EQ(notes[0]["key"], "config_validation");
  EXPECT_EQ(notes[0]["title"], "Config has errors \u2014 output paused");
  EXPECT_TRUE(notes[0]["detail"].get<std::string>().ends_with(" (+1 more)")) << notes[0]["detail"];
  // The index counts from 0: RIG fills 0 to 2, so the appended Spare is 3.
  EXPECT_EQ(notes[0]["actions"][0]["fixture_index"], 3);
  EXPECT_EQ(api("/api/engine/status")["paused"], true);
  stop_show();
}

TEST_F(QuietShow, autoplay_off_sends_only_the_boot_blackout) {
  // Node and rig are the same as in the tests that do light up, which leaves the autoplay key as
  // the one reason for the silence.
  expect_only_the_boot_blackout(write_config(std::string("autoplay: false\n") + OLA_NODE + RIG));
  EXPECT_TRUE(logged("Autoplay off \u2014 engine stopped. Click Play to start."));
  EXPECT_EQ(api("/api/state")["engine_playing"], false);
  stop_show();
}

}  // namespace
}  // namespace beatforge

namespace beatforge {
namespace {

// A fresh install beside olad's six dummy RDM responders.
class FirstRunOnOla : public ShowOnOla {
 protected:
  std::string rig_mode() const override { return "rdm"; }
  void rdm_set(const std::string& uid, int address) const {
    const auto r = run("ip netns exec " + node_ + " ola_rdm_set -u 0 --uid " + uid + " dmx_start_address " +
                       std::to_string(address));
    ASSERT_EQ(r.status, 0) << r.out;
  }
};

TEST_F(FirstRunOnOla, the_first_start_writes_the_answering_fixtures_and_the_next_start_runs_them_without_errors) {
  // Patched as a lighting designer would; the footprint-0 responders keep reporting no address.
  rdm_set("7a70:ffffff02", 10);
  rdm_set("7a70:ffffff03", 30);
  // No config path is passed, so the program falls back to the file in its home directory, which
  // is read back below.
  start_show(std::nullopt);
  ASSERT_TRUE(wait_until([&] { return logged("RDM auto-populate: saved 6 fixture(s) (0 matched, 6 custom)."); },
                         std::chrono::seconds(60)))
      << dump_json(Json(log()));
  const Json notes = api("/api/notifications")["notifications"];
  ASSERT_EQ(notes.size(), 1U) << dump_json(notes);
  EXPECT_EQ(notes[0]["key"], "first_run_dmx_discover");
  EXPECT_EQ(notes[0]["title"], "Auto-added 6 DMX fixtures from RDM");
  // Stopped before the file is read, so the program cannot be rewriting it meanwhile.
  stop_show();

  const auto config_file = home_.path() / ".beatforge" / "config.yaml";
  BeatforgeConfig written;
  written.load_permissive(config_file);
  EXPECT_TRUE(written.setup_completed());
  std::map<std::string, int> address_of;
  for (const Json& f : written.fixtures()) {
    address_of[f["rdm_uid"]] = f["address"];
    EXPECT_EQ(f["rdm_source_node_ip"], test::NODE_IP);
  }
  // The two patched responders keep 10 and 30; the other four get 1, 6, 7 and 8, so no two
  // fixtures share a start address. The written file spells UIDs in upper case, unlike the calls
  // to rdm_set.
  const std::map<std::string, int> expected = {{"7A70:FFFFFF00", 1},  {"7A70:FFFFFF02", 10}, {"7A70:FFFFFF03", 30},
                                               {"7A70:FFFFFF01", 6},  {"7A70:FFFFFF04", 7},  {"7A70:FFFFFF05", 8}};
  EXPECT_EQ(address_of, expected);
  EXPECT_TRUE(written.collect_validation_errors().empty());

  // The next start takes the written rig as it is: no validation errors, no second scan.
  start_show(std::nullopt);
  ASSERT_TRUE(started()) << app_->out() << app_->err();
  EXPECT_EQ(api("/api/notifications")["notifications"], Json::array());
  EXPECT_FALSE(logged("First run: scanning rig over RDM..."));
  stop_show();
}

}  // namespace
}  // namespace beatforge
