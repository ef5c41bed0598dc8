/*
 * Drives SyncSystem from the outside with DJ messages, OSC commands, taps and tracker views, and
 * checks which beat source it picks, when its beats fire and what it writes to the shared
 * ShowState. Time comes from a number the tests move by hand, so timeouts and beat times are exact
 * and nothing has to sleep for them. Inputs go in through the handle methods, tap and on_tick;
 * results come back through status, next_fire, take_beat and the overrides in the state. Two tests
 * also start the real OS2L server, and those stop it again. The last two check how settings are
 * read from JSON.
 */
#include "sync/sync_system.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "core/state.h"
#include "support/loopback_tcp.h"
#include "support/shell.h"
#include "sync/sync_settings.h"

namespace beatforge {
namespace {

// The sync part on a hand-moved clock, without its server unless a test starts one.
struct Rig {
  // The clock callback keeps a pointer to this Rig, so a Rig must stay where it was built and is
  // not to be copied or moved. The state is already there when this body runs, because default
  // member initialisers come first. Port 0 lets the system pick a free port, so a started server
  // cannot collide with another one.
  explicit Rig(SyncSettings settings = {}) {
    settings.os2l_port = 0;
    sync = std::make_unique<SyncSystem>(state, settings, [this] { return now; });
  }
  // Sends beats one period apart and leaves the clock one period after the last of them, where the
  // following beat would fall. At 128 bpm a period is 60 / 128 = 0.469 s. Tests that need the
  // moment of the last beat step back by one period.
  void beats(int count, double bpm) {
    for (int i = 0; i < count; ++i) {
      sync->handle_os2l(Os2lBeat{false, i, bpm, 1.0}, now);
      now += 60.0 / bpm;
    }
  }
  void button(const char* name, bool on) { sync->handle_os2l(Os2lButton{name, on, ""}, now); }

  // The clock and the state are declared before the system that uses them, so they are destroyed
  // after it.
  double now = 1000.0;
  std::shared_ptr<ShowState> state = std::make_shared<ShowState>();
  std::unique_ptr<SyncSystem> sync;
};

TEST(SyncSystem, the_djs_beats_lead_while_they_arrive_and_the_audio_takes_over_two_seconds_after) {
  Rig rig;
  EXPECT_EQ(rig.sync->source_in_use(), "onsets");
  rig.beats(4, 128);
  EXPECT_EQ(rig.sync->source_in_use(), "os2l");
  const Json status = rig.sync->status();
  EXPECT_EQ(status["source"], "os2l");
  EXPECT_EQ(status["locked"], true);
  EXPECT_NEAR(status["bpm"].get<double>(), 128.0, 1e-6);
  // The clock already stood 0.469 s after the last beat, so the silence is now about 2.57 s, past
  // the two-second limit.
  rig.now += 2.1;
  EXPECT_EQ(rig.sync->source_in_use(), "onsets");

  // With the setting on audio, even eight steady DJ beats are passed over. No tracker view has
  // come in either, so the choice falls through to the onsets.
  SyncSettings audio_only;
  audio_only.beat_source = "audio";
  Rig stubborn(audio_only);
  stubborn.beats(8, 128);
  EXPECT_EQ(stubborn.sync->source_in_use(), "onsets") << "no grid from the tracker yet";

  // The os2l setting shuts out taps in the same way: four even taps that would lead under auto
  // leave the onsets in charge.
  SyncSettings os2l_only;
  os2l_only.beat_source = "os2l";
  Rig no_taps(os2l_only);
  for (int i = 0; i < 4; ++i, no_taps.now += 0.5) no_taps.sync->tap();
  EXPECT_EQ(no_taps.sync->source_in_use(), "onsets");
}

TEST(SyncSystem, taps_lead_while_they_come_and_a_track_change_drops_the_old_grid) {
  Rig rig;
  for (int i = 0; i < 4; ++i) {
    rig.sync->tap();
    rig.now += 0.5;
  }
  // The loop moved the clock half a second past the fourth tap; this goes back to the tap itself.
  // Taps 0.5 s apart give 60 / 0.5 = 120 bpm.
  rig.now -= 0.5;
  EXPECT_EQ(rig.sync->source_in_use(), "tap");
  EXPECT_NEAR(rig.sync->status()["bpm"].get<double>(), 120.0, 1e-6);

  rig.beats(4, 128);
  rig.now -= 60.0 / 128;
  EXPECT_EQ(rig.sync->source_in_use(), "os2l");  // the DJ software before taps
  // The first field marks a track change. One such beat is enough to unlock the clock, since the
  // four beats at 128 say nothing about the grid of a track at 140.
  rig.sync->handle_os2l(Os2lBeat{true, 0, 140, 1.0}, rig.now + 0.1);
  EXPECT_EQ(rig.sync->status()["os2l_beats"]["locked"], false);
}

TEST(SyncSystem, buttons_fire_their_actions_and_blackout_follows_the_buttons_state) {
  Rig rig;
  // Names are matched without regard to case, as the capitals here and in Engine_Play show.
  // Popping an override also removes it, so a second pop gives null unless something new was
  // requested.
  rig.button("BLACKOUT", true);
  EXPECT_EQ(rig.state->pop_override("blackout"), true);
  rig.state->hold_blackout();  // what the engine loop does with it
  rig.button("blackout", true);  // already dark: nothing to do
  EXPECT_TRUE(rig.state->pop_override("blackout").is_null());
  // The override asks for a switch rather than naming a state, so leaving the dark produces the
  // same true as entering it. That is why the button's state has to be compared with the current
  // darkness first.
  rig.button("blackout", false);
  EXPECT_EQ(rig.state->pop_override("blackout"), true);

  rig.button("full_flash", false);  // a release fires nothing
  EXPECT_TRUE(rig.state->get_overrides().empty());
  for (const char* name : {"full_flash", "engine_stop", "vexa_toggle"}) {
    rig.button(name, true);
    EXPECT_EQ(rig.state->pop_override(name), true) << name;
  }
  // Play and pause change the engine's state directly, while the three actions above leave an
  // override for the engine loop to pick up.
  rig.button("engine_pause", true);
  EXPECT_FALSE(rig.state->engine_playing());
  rig.button("Engine_Play", true);
  EXPECT_TRUE(rig.state->engine_playing());
  // A fader's name and an unknown name both arrive as button presses here, and neither may leave
  // an override or move a fader.
  rig.button("strobe_multiplier", true);
  rig.button("lights", true);
  EXPECT_TRUE(rig.state->get_overrides().empty());
  EXPECT_EQ(rig.state->director_overrides(), Json::object());
}

TEST(SyncSystem, commands_move_the_faders_the_settings_map_them_to) {
  SyncSettings settings;
  settings.os2l_commands = {{1, "strobe_multiplier"}, {2, "movement_multiplier"}};
  Rig rig(settings);
  // The value is a percentage scaled to the range of the mapped fader: 50 puts the strobe at 1.0,
  // and 100 puts the movement at 2.5. Command 3 has no mapping and leaves no entry behind.
  rig.sync->handle_os2l(Os2lCommand{1, 50.0}, rig.now);
  rig.sync->handle_os2l(Os2lCommand{2, 100.0}, rig.now);
  rig.sync->handle_os2l(Os2lCommand{3, 100.0}, rig.now);  // not mapped
  EXPECT_EQ(rig.state->director_overrides(), (Json{{"strobe_multiplier", 1.0}, {"movement_multiplier", 2.5}}));
}

TEST(SyncSystem, the_status_reaches_the_snapshot_ten_times_a_second_and_feedback_the_dj_software) {
  Rig rig;
  rig.sync->start();
  // The port was requested as 0, so the number that was really bound has to be read back from the
  // status.
  const int port = rig.sync->status()["os2l"].value("port", 0);
  ASSERT_GT(port, 0) << rig.sync->status().dump();
  const int fd = test::connect_loopback_tcp(port);
  ASSERT_GE(fd, 0);
  // A finished connect does not mean that the server has taken the client in yet. Without this
  // wait the first tick could push its feedback before there is anyone to receive it.
  ASSERT_TRUE(test::wait_until([&] { return rig.sync->status()["os2l"]["clients"].size() == 1; }));

  // Waits up to one second of real time, whatever the hand-moved clock says. Silence gives the
  // text "(nothing)", while a closed or failed connection gives an empty string, so the two cannot
  // be confused.
  auto receive = [&] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return std::string("(nothing)");
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  };
  // One message per push (a tenth of a second), the states a new client needs first.
  rig.sync->on_tick(std::nullopt);
  EXPECT_EQ((*rig.state->sync_status.load())["enabled"], true);
  EXPECT_EQ(receive(), R"({"evt":"feedback","name":"blackout","state":"off"})");
  rig.now += 0.05;
  rig.sync->on_tick(std::nullopt);  // within the tenth of a second: nothing pushed
  // Together with the 0.05 s before, 0.11 s have passed since the last push, so this tick may send
  // again.
  rig.now += 0.06;
  rig.sync->on_tick(std::nullopt);
  EXPECT_EQ(receive(), R"({"evt":"feedback","name":"engine_play","state":"on"})");
  rig.state->hold_blackout();
  rig.now += 0.1;
  rig.sync->on_tick(std::nullopt);
  EXPECT_EQ(receive(), R"({"evt":"feedback","name":"blackout","state":"on"})");
  rig.now += 0.1;
  rig.sync->on_tick(std::nullopt);  // nothing changed
  EXPECT_EQ(receive(), "(nothing)");
  ::close(fd);
  rig.sync->stop();
}

TEST(SyncSystem, each_beat_of_a_locked_clock_fires_once_at_its_time_less_the_lead) {
  Rig rig;
  EXPECT_FALSE(rig.sync->next_fire(rig.now)) << "the onsets lead: their beats come from the analysis";
  rig.beats(4, 120);  // 1000.0 ... 1001.5; now 1002.0, the next beat of the grid
  ASSERT_TRUE(rig.sync->clock_leads());
  // Asked a little before the beat, the answer is the beat itself: the fourth beat at 1001.5 plus
  // one period of 0.5 s. No latency has been noted yet, so nothing is taken off.
  EXPECT_NEAR(rig.sync->next_fire(rig.now - 0.1).value_or(0), 1002.0, 1e-6);
  EXPECT_FALSE(rig.sync->take_beat(rig.now - 0.01));
  EXPECT_TRUE(rig.sync->take_beat(rig.now));
  EXPECT_FALSE(rig.sync->take_beat(rig.now + 0.001)) << "once";
  // The DJ software's message for that beat lands a moment later and moves the grid a little:
  // still not due again.
  rig.sync->handle_os2l(Os2lBeat{false, 5, 120, 1.0}, rig.now + 0.002);
  EXPECT_FALSE(rig.sync->take_beat(rig.now + 0.003));
  // The beat at 1002.0 is spent, so the next is 1002.5. The tolerance is 2 ms because the message
  // came 2 ms after the predicted time and may pull the grid by a part of that.
  EXPECT_NEAR(rig.sync->next_fire(rig.now + 0.003).value_or(0), 1002.5, 0.002);

  // The measured output latency, and an advance, fire earlier; a delay does not.
  for (int i = 0; i < 50; ++i) rig.sync->note_output_latency(0.004);
  rig.sync->note_output_latency(0.5);  // a stalled pass says nothing of the path
  EXPECT_NEAR(rig.sync->next_fire(rig.now + 0.1).value_or(0), 1002.5 - 0.004, 0.002);
  // A negative delay is an advance and adds to the latency: 50 ms + 4 ms = 54 ms of lead, so the
  // beat of 1002.5 fires near 1002.446. It is served by firing early, which is why output_delay
  // stays at zero until the setting turns positive.
  rig.state->output_delay_ms.store(-50.0);
  EXPECT_NEAR(rig.sync->next_fire(rig.now + 0.1).value_or(0), 1002.5 - 0.054, 0.002);
  EXPECT_EQ(rig.sync->output_delay(), 0.0);
  Json output = rig.sync->status()["output"];
  EXPECT_EQ(output["applied_ms"], -50.0);
  EXPECT_NEAR(output["lead_ms"].get<double>(), 54.0, 2.0);
  rig.state->output_delay_ms.store(250.0);
  EXPECT_EQ(rig.sync->output_delay(), 0.25);

  // The clock lets go: the advance has nothing to serve it.
  rig.state->output_delay_ms.store(-50.0);
  // The last DJ message came at 1002.002 and the clock now reads 1004.5, so the two seconds have
  // run out and the onsets lead again.
  rig.now += 2.5;
  EXPECT_FALSE(rig.sync->clock_leads());
  EXPECT_FALSE(rig.sync->take_beat(rig.now));
  output = rig.sync->status()["output"];
  EXPECT_EQ(output["applied_ms"], 0.0);
  EXPECT_EQ(output["lead_ms"], 0.0);
}

// A grid the beat tracker found, its next beat at `next` (monotonic seconds).
TrackerView tracker_grid(TrackerState state, double next, double bpm, int next_bar_beat = 0) {
  TrackerView v;
  v.state = state;
  v.bpm = bpm;
  v.period = 60.0 / bpm;
  v.next_beat = next;
  v.next_bar_beat = next_bar_beat;
  v.confidence = 0.9;
  return v;
}

TEST(SyncSystem, the_trackers_grid_leads_while_locked_or_held_and_the_setting_decides_over_it) {
  // A grid is usable while locked or holding, and just under the settings that admit the tracker.
  // The last two rows have a locked grid and still end at the onsets, because the setting rules it
  // out.
  const struct {
    const char* setting;
    TrackerState state;
    const char* source;
  } cases[] = {
      {"auto", TrackerState::locked, "audio"},     {"auto", TrackerState::holding, "audio"},
      {"auto", TrackerState::searching, "onsets"}, {"auto", TrackerState::lost, "onsets"},
      {"audio", TrackerState::locked, "audio"},    {"audio", TrackerState::searching, "onsets"},
      {"onsets", TrackerState::locked, "onsets"},  {"os2l", TrackerState::locked, "onsets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " " + std::string(tracker_state_name(c.state)));
    SyncSettings settings;
    settings.beat_source = c.setting;
    Rig rig(settings);
    rig.sync->on_tick(tracker_grid(c.state, rig.now + 0.2, 128.0));
    EXPECT_EQ(rig.sync->source_in_use(), c.source);
    EXPECT_EQ(rig.sync->clock_leads(), std::string(c.source) == "audio");
  }
  // The DJ software and taps still come before the grid.
  Rig rig;
  rig.beats(4, 120);
  rig.sync->on_tick(tracker_grid(TrackerState::locked, rig.now + 0.2, 128.0));
  EXPECT_EQ(rig.sync->source_in_use(), "os2l");
}

TEST(SyncSystem, the_trackers_beats_fire_at_their_time_and_a_known_bar_start_is_told) {
  Rig rig;
  // The next beat, at 1000.4, is the second of its bar.
  rig.sync->on_tick(tracker_grid(TrackerState::locked, 1000.4, 120.0, 2));
  EXPECT_NEAR(rig.sync->next_fire(rig.now).value_or(0), 1000.4, 1e-9);
  rig.now = 1000.4;
  ASSERT_TRUE(rig.sync->take_beat(rig.now));
  EXPECT_FALSE(rig.sync->fired_bar_start());
  EXPECT_FALSE(rig.sync->take_beat(rig.now + 0.01)) << "once";
  // Three beats on: the first beat of the next bar.
  rig.now = 1000.4 + 3 * 0.5;
  // No new view came in between, so the place in the bar is counted on from the old one: 2 at
  // 1000.4, 3 at 1000.9, 4 at 1001.4 and 1 at 1001.9. The two beats that nobody took do not upset
  // the count.
  ASSERT_TRUE(rig.sync->take_beat(rig.now));
  EXPECT_TRUE(rig.sync->fired_bar_start());
  // A grid that does not know its bar never says so.
  rig.sync->on_tick(tracker_grid(TrackerState::locked, 1002.4, 120.0, 0));
  rig.now = 1002.4;
  ASSERT_TRUE(rig.sync->take_beat(rig.now));
  EXPECT_FALSE(rig.sync->fired_bar_start());
}

TEST(SyncSystem, the_status_shows_the_trackers_tempo_state_bar_and_the_last_beats_against_the_kicks) {
  Rig rig;
  // The clock stands at 1000.0, and times in the status are milliseconds relative to it. The beats
  // at 999.25 and 999.75 become -750 and -250, the coming one at 1000.25 becomes 250, and the kick
  // at 999.76 becomes -240. The phase is 0.25 s out of a period of 0.5 s.
  TrackerView v = tracker_grid(TrackerState::locked, 1000.25, 120.0, 3);
  v.grid_count = 2;
  v.grid_beats[0] = 999.25;
  v.grid_beats[1] = 999.75;
  v.kick_count = 1;
  v.kicks[0] = 999.76;
  v.bar_confidence = 0.8;
  rig.sync->on_tick(v);
  const Json status = rig.sync->status();
  EXPECT_EQ(status["source"], "audio");
  EXPECT_EQ(status["locked"], true);
  EXPECT_EQ(status["bpm"], 120.0);
  const Json& t = status["tracker"];
  EXPECT_EQ(t["state"], "locked");
  EXPECT_EQ(t["bar_beat"], 2) << "the beat at 999.75 is the one before the third";
  EXPECT_NEAR(t["phase"].get<double>(), 0.5, 1e-9);
  EXPECT_EQ(t["predicted_ms"], Json::parse("[-750.0, -250.0, 250.0]"));
  EXPECT_EQ(t["heard_ms"], Json::parse("[-240.0]"));

  // Searching: no tempo claimed, nothing locked.
  rig.sync->on_tick(TrackerView{});
  const Json searching = rig.sync->status();
  EXPECT_EQ(searching["source"], "onsets");
  EXPECT_EQ(searching["locked"], false);
  EXPECT_EQ(searching["tracker"]["state"], "searching");
  EXPECT_EQ(searching["tracker"]["predicted_ms"], Json::array());
}

TEST(SyncSystem, osc_commands_fire_the_actions_like_a_midi_pad) {
  Rig rig;
  using Kind = OscCommand::Kind;
  rig.sync->handle_osc(OscCommand{Kind::press, "engine_pause"});
  EXPECT_FALSE(rig.state->engine_playing());
  rig.sync->handle_osc(OscCommand{Kind::press, "full_flash"});
  EXPECT_EQ(rig.state->pop_override("full_flash"), true);
  rig.sync->handle_osc(OscCommand{Kind::hold, "blackout", false});  // not dark: nothing to do
  EXPECT_TRUE(rig.state->pop_override("blackout").is_null());
  // A hold carries the wanted state, so it acts when that differs from the current one. A toggle
  // carries none and always asks for a switch.
  rig.sync->handle_osc(OscCommand{Kind::hold, "blackout", true});
  EXPECT_EQ(rig.state->pop_override("blackout"), true);
  rig.sync->handle_osc(OscCommand{Kind::toggle, "blackout"});
  EXPECT_EQ(rig.state->pop_override("blackout"), true);
  // An OSC fader runs from 0 to 1, so 0.5 lands on the same 1.0 as an OS2L value of 50.
  rig.sync->handle_osc(OscCommand{Kind::fader, "strobe_multiplier", false, 0.5});
  EXPECT_EQ(rig.state->director_overrides(), (Json{{"strobe_multiplier", 1.0}}));
  for (int i = 0; i < 4; ++i, rig.now += 0.5) rig.sync->handle_osc(OscCommand{Kind::tap});
  rig.now -= 0.5;
  EXPECT_EQ(rig.sync->source_in_use(), "tap");
  // The engine has been paused since the first command, so a release that acted like a press would
  // show up here as playing.
  rig.sync->handle_osc(OscCommand{Kind::release, "engine_play"});
  EXPECT_FALSE(rig.state->engine_playing());
}

TEST(SyncSystem, the_os2l_service_is_announced_only_when_the_network_can_reach_it) {
  Rig local;
  local.sync->start();
  Json dnssd = local.sync->status()["dnssd"];
  EXPECT_EQ(dnssd["state"], "local_only");
  EXPECT_NE(dnssd["message"].get<std::string>().find("this machine only"), std::string::npos) << dnssd;
  local.sync->stop();

  SyncSettings off;
  off.os2l_enabled = false;
  Rig none(off);
  none.sync->start();
  EXPECT_EQ(none.sync->status()["dnssd"]["state"], "off");

  // Open to the LAN on a machine without D-Bus: said, and the server still listens.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/beatforge-test-bus", 1);
  SyncSettings lan;
  lan.os2l_listen_lan = true;
  Rig open(lan);
  // The start has to happen while the variable points at a socket that does not exist. Otherwise
  // an Avahi daemon on the test machine could answer and change the result.
  open.sync->start();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  const Json status = open.sync->status();
  EXPECT_EQ(status["os2l"]["listening"], true);
  EXPECT_EQ(status["dnssd"]["state"], "no_daemon") << status["dnssd"];
  EXPECT_NE(status["dnssd"]["message"].get<std::string>().find("No Avahi daemon"), std::string::npos);
  open.sync->stop();
}

TEST(SyncSettings, read_permissively_with_defaults_and_only_known_faders) {
  EXPECT_EQ(sync_settings_json(sync_settings_from(Json())),
            Json::parse(R"({"beat_source":"auto","os2l":{"enabled":true,"port":9996,"listen_lan":false,"commands":{}},
                            "osc":{"enabled":false,"port":8000,"listen_lan":false}})"));
  // Words such as off and yes are read as booleans, and port 70000 is beyond the valid range, so
  // the default 9996 stays. Of the four commands one survives: blackout is no fader, x is no
  // number and nope is unknown.
  const SyncSettings s = sync_settings_from(
      Json::parse(R"({"beat_source":"os2l","os2l":{"enabled":"off","port":70000,"listen_lan":"yes",
                     "commands":{"1":"strobe_multiplier","2":"blackout","x":"zoom_pulse_amount","3":"nope"}}})"));
  EXPECT_EQ(s.beat_source, "os2l");
  EXPECT_FALSE(s.os2l_enabled);
  EXPECT_EQ(s.os2l_port, 9996);
  EXPECT_TRUE(s.os2l_listen_lan);
  EXPECT_EQ(s.os2l_commands, (std::map<long long, std::string>{{1, "strobe_multiplier"}}));
  EXPECT_EQ(sync_settings_from(Json{{"beat_source", "midi"}}).beat_source, "auto");
  EXPECT_EQ(sync_settings_from(Json{{"beat_source", "onsets"}}).beat_source, "onsets");
  EXPECT_EQ(sync_settings_from(Json{{"os2l", {{"port", "9000"}}}}).os2l_port, 9000);
}

TEST(SyncSettings, the_output_delay_is_clamped_into_its_range_and_zero_when_not_a_number) {
  // The range runs from -100 to 1000 ms, so 5000 and -500 end at its edges. A number written as
  // text counts as no number here, unlike the OS2L port, where "9000" is accepted.
  const std::vector<std::pair<Json, double>> cases{
      {Json(), 0.0},          {Json{{"output_delay_ms", 250}}, 250.0},  {Json{{"output_delay_ms", "250"}}, 0.0},
      {Json{{"output_delay_ms", 5000}}, 1000.0}, {Json{{"output_delay_ms", -500}}, -100.0}, {Json::array(), 0.0}};
  for (const auto& [show, expected] : cases) EXPECT_EQ(output_delay_from(show), expected) << show;
}

}  // namespace
}  // namespace beatforge
