/*
 * Drives the engine's tick loop one pass at a time and checks what each pass does with posted
 * overrides, the blackout, the output gates, the delay, the beats and the periodic work. A Rig
 * holds the shared show state, the subsystem slots and a fake for most slots; a test installs the
 * fakes, posts overrides or writes frame values, calls run_pass and then reads the fakes and the
 * log. Many fakes write to one journal, so the order of calls across subsystems can be compared.
 * The pacing tests at the end run TickPacer alone, on a simulated clock.
 */
#include "runtime/tick_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "beat/live_tracker.h"
#include "core/state.h"
#include "runtime/subsystem_init.h"
#include "platform/clock.h"
#include "shell/headless_log.h"
#include "support/dance_loop.h"
#include "support/shell.h"
#include "sync/sync_system.h"

namespace beatforge {
namespace {

using Journal = std::vector<std::string>;

// Each send stores a copy of universe 0 as it was at that moment, so a test can still compare
// earlier frames after later passes have rewritten the universe.
struct FakeSender : DmxSender {
  FakeSender(Journal& j, std::string name, std::shared_ptr<UniverseManager> u)
      : journal(j), tag(std::move(name)), universes(std::move(u)) {}
  void send_all() override {
    journal.push_back(tag + ".send_all");
    sent_frames.push_back(universes->get_frame(0));
  }
  void send_blackout_all() override { journal.push_back(tag + ".blackout"); }
  void stop() override { journal.push_back(tag + ".stop"); }
  std::optional<Json> status_snapshot() const override {
    // Just the Art-Net fake reports a status, so the DMX status seen in the tests comes from that
    // sender.
    if (tag != "artnet") return std::nullopt;
    return Json{{"configured", true}, {"nodes", Json::array()}};
  }
  Journal& journal;
  std::string tag;
  std::shared_ptr<UniverseManager> universes;
  std::vector<DmxFrame> sent_frames;
};

// Rendering writes 200 to the channel that ends up as byte 0 of the sent frame. A sent 200 thus
// means the show was rendered, and a 0 means the frame was dark.
struct FakeRoleEngine : FixtureRenderer {
  FakeRoleEngine(Journal& j, std::shared_ptr<UniverseManager> u) : journal(j), universes(std::move(u)) {}
  void update_movement(const FrameState&, double multiplier) override {
    journal.push_back("role.move");
    last_multiplier = multiplier;
  }
  void process_frame(const FrameState&, const Json&) override {
    journal.push_back("role.frame");
    universes->set_channel(0, 1, 1, 200);
  }
  Json get_dmx_snapshot() const override { return Json{{"par_1", {{"name", "Par 1"}, {"dimmer", 200}}}}; }
  Journal& journal;
  std::shared_ptr<UniverseManager> universes;
  double last_multiplier = 0.0;
};

struct FakeDirector : DirectorControl {
  explicit FakeDirector(Journal& j) : journal(j) {}
  bool is_paused() const override { return paused; }
  void pause() override {
    // The throw comes before paused changes, so a failed pause leaves the director running and
    // adds nothing to the journal.
    if (fail) throw std::runtime_error("director down");
    paused = true;
    journal.push_back("director.pause");
  }
  void resume() override {
    paused = false;
    journal.push_back("director.resume");
  }
  void update_metrics(const Json& s) override { metrics.push_back(s); }
  void stop() override {}
  Journal& journal;
  bool paused = false;
  bool fail = false;
  std::vector<Json> metrics;
};

// A summary is returned on the second call alone, which lets a test tell passes with a summary
// from passes without one.
struct FakeReactive : DirectorSummarySource {
  std::optional<Json> get_director_snapshot() override {
    ++calls;
    if (calls == 2) return Json{{"bpm", 128}};
    return std::nullopt;
  }
  int calls = 0;
};

struct FakeAudio : AudioInput {
  Triple agc_baseline() const override { return {0.1, 0.2, 0.3}; }
  double last_signal_ts() const override { return signal_ts; }
  void stop() override {}
  double signal_ts = 0.0;
};

// Colours sent through update and through force are kept in separate lists, so a test can tell the
// regular show output from the immediate blackout and stop colours. Both paths set last, and both
// throw when fail is set.
struct FakeGovee : GoveeOutput {
  explicit FakeGovee(Journal& j) : journal(j) {}
  std::vector<int> device_bands() const override { return bands; }
  void update_activity(const Triple&) override { journal.push_back("govee.activity"); }
  void reroll_quiet_devices(const GravitationLog& log) override {
    // The band names go out in lower case, so any upper case in the log message comes from the
    // loop's side.
    if (move_device) log("Desk Strip", "bass", "highs");
  }
  void update(const std::vector<Rgb>& colors) override {
    if (fail) throw std::runtime_error("govee down");
    updates.push_back(colors);
    last = colors;
  }
  void force(const std::vector<Rgb>& colors) override {
    if (fail) throw std::runtime_error("govee down");
    forced.push_back(colors);
    last = colors;
  }
  std::vector<Rgb> get_colors() const override { return last; }
  Json status_snapshot() const override { return Json{{"configured", true}, {"devices", Json::array()}}; }
  void shutdown() override {}
  Journal& journal;
  std::vector<int> bands{0, 1, 2};
  bool move_device = false;
  bool fail = false;
  std::vector<std::vector<Rgb>> updates;
  std::vector<std::vector<Rgb>> forced;  // Stop and blackout: not through the send divider
  std::vector<Rgb> last;
};

struct FakeFeedback : MidiFeedbackOutput {
  void update() override { ++updates; }
  void stop() override {}
  int updates = 0;
};

// Members are initialised in the order they are declared. The journal must come before the fakes
// that hold a reference to it, and subs before the senders and the role engine, which share its
// universes.
struct Rig {
  Journal journal;
  std::shared_ptr<ShowState> state = std::make_shared<ShowState>();
  std::shared_ptr<Subsystems> subs = std::make_shared<Subsystems>();
  std::shared_ptr<FakeSender> artnet = std::make_shared<FakeSender>(journal, "artnet", subs->universes);
  std::shared_ptr<FakeSender> sacn = std::make_shared<FakeSender>(journal, "sacn", subs->universes);
  std::shared_ptr<FakeRoleEngine> role = std::make_shared<FakeRoleEngine>(journal, subs->universes);
  std::shared_ptr<FakeDirector> director = std::make_shared<FakeDirector>(journal);
  std::shared_ptr<FakeReactive> reactive = std::make_shared<FakeReactive>();
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  std::shared_ptr<FakeGovee> govee = std::make_shared<FakeGovee>(journal);
  std::shared_ptr<FakeFeedback> feedback = std::make_shared<FakeFeedback>();

  // Until this is called every slot is empty, which is the state the tests for absent subsystems
  // rely on. A test can also set a single slot itself.
  void install_all() {
    subs->artnet_sender.set(artnet);
    subs->sacn_sender.set(sacn);
    subs->role_engine.set(role);
    subs->director.set(director);
    subs->reactive.set(reactive);
    subs->audio_engine.set(audio);
    subs->govee_controller.set(govee);
    subs->midi_feedback.set(feedback);
  }
  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    for (const auto& e : state->recent_log(500)) out.push_back(e.message);
    return out;
  }
};

// Fifteen passes are enough to reach the MIDI work of every third tick and the status work of
// every fifteenth, so these paths run with empty slots too. The blackout is still logged and its
// override consumed.
TEST(TickLoop, runs_with_every_subsystem_absent) {
  Rig rig;
  rig.state->set_override("blackout", true);
  TickLoop loop(rig.state, rig.subs, {});
  for (int i = 0; i < 15; ++i) loop.run_pass();
  EXPECT_EQ(loop.tick(), 15);
  EXPECT_EQ(rig.log_messages(), (std::vector<std::string>{"\u2B1B BLACKOUT"}));
  EXPECT_TRUE(rig.state->get_overrides().empty());
}

// The keys are posted in the reverse of the order in which they act: blackout first, then flash,
// then the director toggle, then engine stop. The log proves that the posting order has no
// influence.
TEST(TickLoop, overrides_act_in_fixed_order_once_each) {
  Rig rig;
  rig.install_all();
  // A nonzero value is put in the universe first, so the zero checked in the first sent frame must
  // come from the blackout.
  rig.subs->universes->set_channel(0, 1, 1, 255);
  for (const char* key : {"engine_stop", "vexa_toggle", "full_flash", "blackout"}) rig.state->set_override(key, true);
  rig.state->set_override("director_strobe_multiplier", 0.5);  // held, never consumed

  TickLoop loop(rig.state, rig.subs, {});
  loop.run_pass();

  // The flash posted with the blackout releases it again.
  EXPECT_EQ(rig.log_messages(),
            (std::vector<std::string>{"\u2B1B BLACKOUT", "\u2B1B Blackout released (Flash)", "\u26A1 MANUAL FLASH",
                                      "Vexa paused (MIDI)", "\u25A0 ENGINE STOPPED"}));
  // blackout sends the dark frame, engine_stop sends blackouts, then output is gated off.
  const Journal expected_prefix = {"artnet.send_all", "sacn.send_all", "director.pause", "artnet.blackout",
                                   "sacn.blackout"};
  // The two send_all calls belong to the blackout and the two blackout calls to the engine stop,
  // with the director's pause between them.
  EXPECT_EQ(Journal(rig.journal.begin(), rig.journal.begin() + 5), expected_prefix);
  EXPECT_EQ(rig.artnet->sent_frames.front()[0], 0);
  EXPECT_FALSE(rig.state->engine_playing());
  // Stopping forces black on one entry per Govee device, three here. Nothing goes through update,
  // because output is already gated when the pass reaches the regular colours.
  EXPECT_EQ(rig.govee->forced.back(), std::vector<Rgb>(3, Rgb{0, 0, 0}));
  EXPECT_TRUE(rig.govee->updates.empty());
  EXPECT_EQ(rig.state->govee_colors.get(), std::vector<Rgb>(3, Rgb{0, 0, 0}));
  EXPECT_TRUE(rig.state->get_overrides().empty());
  // The director value survives the pass under its key without the director_ prefix, and it is not
  // listed among the one-shot overrides checked above.
  EXPECT_EQ(rig.state->director_overrides(), (Json{{"strobe_multiplier", 0.5}}));

  rig.journal.clear();
  loop.run_pass();  // nothing posted: no action runs again, output stays gated
  EXPECT_EQ(rig.log_messages().size(), 5U);
  // Movement is still computed while the engine is stopped, but there is no rendering, no sending
  // and no Govee activity.
  EXPECT_EQ(rig.journal, (Journal{"role.move"}));
}

// The override works as a toggle. Five passes give six frames: one sent by the press itself, plus
// one from the normal output step of each of the five passes.
TEST(TickLoop, blackout_holds_zeros_on_every_tick_until_pressed_again) {
  Rig rig;
  rig.install_all();
  rig.subs->universes->set_channel(0, 1, 1, 255);
  rig.state->set_override("blackout", true);
  TickLoop loop(rig.state, rig.subs, {});
  for (int i = 0; i < 5; ++i) loop.run_pass();
  // The press sends one dark frame, then every pass sends zeros again; the show is not rendered.
  ASSERT_EQ(rig.artnet->sent_frames.size(), 6U);
  for (const DmxFrame& frame : rig.artnet->sent_frames) EXPECT_EQ(frame[0], 0);
  // With role.frame absent from the journal, the zeros are not a rendered show that was darkened
  // afterwards; rendering is skipped altogether.
  EXPECT_EQ(std::count(rig.journal.begin(), rig.journal.end(), "role.frame"), 0);
  EXPECT_TRUE(rig.state->blackout_held());
  EXPECT_TRUE(rig.state->get_state_snapshot()["blackout_held"].get<bool>());
  // Govee lights go black once and are then left alone.
  ASSERT_EQ(rig.govee->forced.size(), 1U);
  EXPECT_EQ(rig.govee->forced[0], std::vector<Rgb>(3, Rgb{0, 0, 0}));
  EXPECT_TRUE(rig.govee->updates.empty());

  // The second press releases the blackout before the output step of the same pass, so this pass
  // already renders and sends 200.
  rig.state->set_override("blackout", true);
  loop.run_pass();
  EXPECT_FALSE(rig.state->blackout_held());
  EXPECT_EQ(rig.artnet->sent_frames.back()[0], 200) << "the show's values return within the same tick";
  EXPECT_EQ(rig.log_messages(), (std::vector<std::string>{"\u2B1B BLACKOUT", "\u2B1B Blackout released (Blackout)"}));
}

// The two ways out differ in timing. Play releases the blackout on the state directly, before the
// pass, while the flash is an override that releases it when the pass handles it.
TEST(TickLoop, play_and_flash_release_a_held_blackout) {
  for (const char* releaser : {"play", "flash"}) {
    Rig rig;
    rig.install_all();
    rig.state->set_override("blackout", true);
    TickLoop loop(rig.state, rig.subs, {});
    loop.run_pass();
    ASSERT_TRUE(rig.state->blackout_held());
    if (std::string(releaser) == "play") {
      EXPECT_TRUE(rig.state->release_blackout("Play"));  // what the Play route does
    } else {
      rig.state->set_override("full_flash", true);
    }
    loop.run_pass();
    EXPECT_FALSE(rig.state->blackout_held()) << releaser;
    EXPECT_EQ(rig.artnet->sent_frames.back()[0], 200) << releaser;
    // A release reports whether it ended a blackout, so a second call returns false.
    EXPECT_FALSE(rig.state->release_blackout("Play")) << "nothing left to release";
  }
}

// Both fakes throw where the overrides use them: the director in pause, the Govee output in force.
// The stop message must still be the last log entry, so neither error may cut the override
// handling short.
TEST(TickLoop, failing_director_and_govee_are_ignored_in_toggle_and_stop) {
  Rig rig;
  rig.install_all();
  rig.director->fail = true;
  rig.govee->fail = true;
  rig.state->set_override("vexa_toggle", true);
  rig.state->set_override("engine_stop", true);
  TickLoop loop(rig.state, rig.subs, {});
  EXPECT_NO_THROW(loop.run_pass());
  EXPECT_EQ(rig.log_messages().back(), "\u25A0 ENGINE STOPPED");
}

// The fake director is not paused itself; the idle pause exists only as a reason in the state. A
// toggle that looked at is_paused alone would pause her at this point, although the press shows
// that somebody is there.
TEST(TickLoop, vexa_toggle_on_an_idle_paused_director_counts_as_presence_and_never_pauses_her) {
  Rig rig;
  rig.install_all();
  rig.state->director_paused_reason.store("idle");
  // An old time is stored first, so that a later value proves the press was counted as user
  // activity.
  rig.state->last_user_interaction.store(1.0);
  rig.state->push_notification("director-paused-idle", "warn", "Vexa paused");
  rig.state->set_override("vexa_toggle", true);
  TickLoop loop(rig.state, rig.subs, {});
  loop.run_pass();
  EXPECT_FALSE(rig.director->paused);
  EXPECT_EQ(rig.state->director_paused_reason.get(), "");
  EXPECT_GT(rig.state->last_user_interaction.load(), 1.0);
  // Ending the idle pause also removes its notification, so no stale warning is left on show.
  EXPECT_TRUE(rig.state->get_notifications().empty());
  EXPECT_EQ(rig.log_messages(), (std::vector<std::string>{"Vexa resumed (MIDI)"}));
}

TEST(TickLoop, vexa_toggle_resumes_a_paused_director) {
  Rig rig;
  rig.install_all();
  rig.director->paused = true;
  // A number serves as well as a boolean here: any value that counts as true triggers the action,
  // as 1 does.
  rig.state->set_override("vexa_toggle", 1);
  TickLoop loop(rig.state, rig.subs, {});
  loop.run_pass();
  EXPECT_FALSE(rig.director->paused);
  EXPECT_EQ(rig.log_messages(), (std::vector<std::string>{"Vexa resumed (MIDI)"}));
}

// The counterpart of the toggle posted as 1: false and 0 trigger nothing and are not consumed, so
// both entries are still there after the pass.
TEST(TickLoop, false_override_values_do_nothing_and_stay_posted) {
  Rig rig;
  rig.install_all();
  rig.state->set_override("blackout", false);
  rig.state->set_override("engine_stop", 0);
  TickLoop loop(rig.state, rig.subs, {});
  loop.run_pass();
  EXPECT_TRUE(rig.log_messages().empty());
  EXPECT_TRUE(rig.state->engine_playing());
  EXPECT_EQ(rig.state->get_overrides().size(), 2U);
}

// The reactive fake answers on its second call, so three passes must give the director exactly one
// update, and the empty answers must not be passed on.
TEST(TickLoop, director_gets_summary_only_when_reactive_engine_has_one) {
  Rig rig;
  rig.install_all();
  TickLoop loop(rig.state, rig.subs, {});
  for (int i = 0; i < 3; ++i) loop.run_pass();
  ASSERT_EQ(rig.director->metrics.size(), 1U);
  EXPECT_EQ(rig.director->metrics[0]["bpm"], 128);
}

// The two kinds of gate differ: no_dmx holds back DMX alone, while paused output or a stopped
// engine also holds back the Govee lights. Movement gets its multiplier in all four cases, so
// positions keep advancing while nothing is sent.
TEST(TickLoop, output_gates_leave_movement_running) {
  struct Case {
    const char* name;
    bool no_dmx;
    bool paused;
    bool playing;
    bool dmx_expected;
    bool govee_expected;
  };
  const std::vector<Case> cases = {
      {"playing", false, false, true, true, true},
      {"--no-dmx keeps govee", true, false, true, false, true},
      {"output paused", false, true, true, false, false},
      {"engine paused", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.install_all();
    if (c.paused) rig.subs->pause_output("Config validation errors at startup");
    rig.state->set_engine_playing(c.playing);
    // The fake starts at 0.0, so reading 1.5 afterwards shows that movement ran in this pass and
    // got the director's value.
    rig.state->update_director("", "", Json{{"movement_multiplier", 1.5}});
    TickLoop loop(rig.state, rig.subs, TickLoopOptions{c.no_dmx});
    loop.run_pass();
    EXPECT_EQ(rig.role->last_multiplier, 1.5) << c.name;
    EXPECT_EQ(!rig.artnet->sent_frames.empty(), c.dmx_expected) << c.name;
    // The DMX snapshot follows the sending: where no frame goes out, it stays empty.
    EXPECT_EQ(!rig.state->dmx_snapshot.get().empty(), c.dmx_expected) << c.name;
    EXPECT_EQ(!rig.govee->updates.empty(), c.govee_expected) << c.name;
  }
}

// Each device takes the hue and level of its band. For the highs, hue 0.25 at level 0.5 with
// saturation 0.9 gives 0.5 x 255 = 127 for green, 0.05 x 255 = 12 for blue and 0.275 x 255 = 70
// for red, fractions dropped. The superbeat row has the mids in the dark zone, yet they turn
// white, so the superbeat wins over the hue.
TEST(TickLoop, govee_colour_rule) {
  struct Case {
    const char* name;
    Triple smoothed;
    bool superbeat;
    double signal_ts;
    std::vector<Rgb> expected;  // devices on bands 0, 1, 2
  };
  const std::vector<Case> cases = {
      {"silent before any signal", {0, 0, 0}, false, 0.0, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
      {"silent after a signal", {0, 0, 0}, false, 5.0, {{7, 6, 10}, {7, 6, 10}, {7, 6, 10}}},
      {"superbeat whitens all", {0, 0.5, 0}, true, 0.0, {{255, 255, 255}, {255, 255, 255}, {255, 255, 255}}},
      // hues: bass 0 (red), mids 0.5 (dark zone), highs 0.25
      {"band colours", {1.0, 0.8, 0.5}, false, 5.0, {{255, 25, 25}, {0, 0, 0}, {70, 127, 12}}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.install_all();
    rig.audio->signal_ts = c.signal_ts;
    // No real reactive engine runs in the rig, so frame values written here reach the pass
    // unchanged.
    rig.state->frame.smoothed.store(c.smoothed);
    rig.state->frame.beat_hue.store({0.0, 0.5, 0.25});
    rig.state->frame.superbeat_active.store(c.superbeat);
    TickLoop loop(rig.state, rig.subs, {});
    loop.run_pass();
    ASSERT_EQ(rig.govee->updates.size(), 1U) << c.name;
    EXPECT_EQ(rig.govee->updates[0], c.expected) << c.name;
    EXPECT_EQ(rig.state->govee_colors.get(), c.expected) << c.name;
  }
}

TEST(TickLoop, the_output_delay_sends_the_rig_and_the_govee_lights_what_was_made_that_long_ago) {
  // Each pass makes a frame of its own: DMX channel 1 counts the passes, the bass hue moves.
  struct CountingRole : FakeRoleEngine {
    using FakeRoleEngine::FakeRoleEngine;
    void process_frame(const FrameState&, const Json&) override { universes->set_channel(0, 1, 1, ++made); }
    int made = 0;
  };
  // Passes 10 ms apart on a hand-moved clock.
  static double clock = 0.0;
  // Runs passes until the condition holds, with a cap of 100 so that a delay that never ends fails
  // the checks instead of hanging. The condition is tested before each pass, and the clock moves
  // after it, so the first pass runs at time 0.
  auto run = [](double delay_ms, Rig& rig, const std::function<bool()>& until) {
    auto role = std::make_shared<CountingRole>(rig.journal, rig.subs->universes);
    rig.subs->role_engine.set(role);
    rig.state->output_delay_ms.store(delay_ms);
    rig.state->frame.smoothed.store({1.0, 0.0, 0.0});
    clock = 0.0;
    TickLoop loop(rig.state, rig.subs, TickLoopOptions{false, [] { return clock; }});
    for (int pass = 0; !until() && pass < 100; ++pass, clock += 0.01) {
      // The hue changes with every pass, so the Govee colours show which pass they were made in.
      rig.state->frame.beat_hue.store({0.1 * pass, 0.0, 0.0});
      loop.run_pass();
    }
    return role;
  };
  // The rig without delay sends its first pass at once; its output is the reference for what the
  // delayed rig must send first.
  Rig now;
  now.install_all();
  run(0.0, now, [&] { return now.artnet->sent_frames.size() == 1; });
  Rig later;
  later.install_all();
  // The passes run at 0, 10, 20 and 30 ms. The frame made at 0 becomes due at 30 ms, in the pass
  // that renders frame number 4, and byte 0 of what is sent is still 1.
  const auto role = run(30.0, later, [&] { return !later.artnet->sent_frames.empty(); });
  EXPECT_EQ(role->made, 4) << "the first frame goes out 30 ms after it was made, with the fourth pass";
  EXPECT_EQ(later.artnet->sent_frames.front()[0], 1);
  ASSERT_EQ(later.govee->updates.size(), 1U);
  EXPECT_EQ(later.govee->updates.front(), now.govee->updates.front()) << "the Govee colours of the first pass";
  EXPECT_EQ(later.state->dmx_snapshot.get(), now.state->dmx_snapshot.get());

  // A blackout goes out at once, and what was held back before it never does.
  later.state->set_override("blackout", true);
  TickLoop loop(later.state, later.subs, TickLoopOptions{false, [] { return clock; }});
  loop.run_pass();
  // A value-initialised frame is all zeros, so this compares the whole universe, not just the
  // first channel.
  EXPECT_EQ(later.artnet->sent_frames.back(), DmxFrame{});
  later.state->set_override("blackout", true);
  clock += 0.01;
  loop.run_pass();  // released: nothing from before the blackout, until 30 ms have passed again
  EXPECT_EQ(later.artnet->sent_frames.back(), DmxFrame{});
}

// A reactive engine that counts the clock's beats.
struct FakeBeats : ClockBeatSink {
  // Beats of the clock and hits heard in the audio are counted apart, so a test can tell which of
  // the two paths reached the show.
  void set_clock_beats(bool on) override { clock = on; }
  void clock_beat(const DirectorParams&, bool bar_start) override {
    ++beats;
    bar_starts += bar_start ? 1 : 0;
  }
  void heard_hit(const DirectorParams&, double, bool predicted) override {
    ++hits;
    predicted_hits += predicted ? 1 : 0;
  }
  int hits = 0;
  int predicted_hits = 0;
  bool clock = false;
  int beats = 0;
  int bar_starts = 0;
};

TEST(TickLoop, a_beat_of_the_djs_clock_gets_a_pass_of_its_own_at_its_time) {
  // The loop and the sync part on one hand-moved clock.
  static double clock = 1000.0;
  // The static can be read by lambdas that capture nothing, and it keeps its value between runs in
  // one process, so it is set again at the start.
  clock = 1000.0;
  Rig rig;
  rig.install_all();
  auto beats = std::make_shared<FakeBeats>();
  rig.subs->clock_beats.set(beats);
  SyncSettings settings;
  // The OS2L input is switched off in the settings; the test hands its beats straight to
  // handle_os2l with times of its own choosing.
  settings.os2l_enabled = false;
  auto sync = std::make_shared<SyncSystem>(rig.state, settings, [] { return clock; });
  rig.subs->sync.set(sync);
  TickLoop loop(rig.state, rig.subs, TickLoopOptions{false, [] { return clock; }});
  EXPECT_FALSE(loop.next_beat_fire(clock)) << "no clock: the audio's beats";

  // Four beats at 120 BPM, the last just now: locked, the next beat half a second away.
  for (int i = 3; i >= 0; --i) sync->handle_os2l(Os2lBeat{false, 3 - i, 120, 1.0}, clock - 0.5 * i);
  loop.run_pass();
  EXPECT_TRUE(beats->clock) << "the clock leads the show's beats";
  EXPECT_EQ(beats->beats, 1) << "the beat that just came, at once";
  const auto fire = loop.next_beat_fire(clock);
  ASSERT_TRUE(fire);
  EXPECT_NEAR(*fire, 1000.5, 1e-6);
  // A wake-up 10 ms early must be turned down, otherwise the beat would be shown ahead of its time
  // and used up.
  clock = *fire - 0.01;
  EXPECT_FALSE(loop.run_beat_pass(*fire)) << "not due yet";
  const std::size_t sent = rig.artnet->sent_frames.size();
  clock = *fire + 0.002;  // woken 2 ms late
  EXPECT_TRUE(loop.run_beat_pass(*fire));
  EXPECT_EQ(beats->beats, 2);
  EXPECT_EQ(rig.artnet->sent_frames.size(), sent + 1) << "the beat went out in its own pass";
  // The count stays at the one regular pass. If beat passes counted as ticks, the work done every
  // third and every fifteenth tick would speed up with the music.
  EXPECT_EQ(loop.tick(), 1) << "a beat pass is not a tick";
  EXPECT_FALSE(loop.run_beat_pass(*fire)) << "once per beat";
  const Json output = sync->status()["output"];
  EXPECT_GT(output["latency_ms"].get<double>(), 0.0) << "the pass's lateness was measured";
  // The beat after this one is at 1001.0. The measured lateness becomes a lead that is subtracted
  // from the fire time, here converted from milliseconds to seconds.
  EXPECT_NEAR(loop.next_beat_fire(clock).value_or(0), 1001.0 - output["lead_ms"].get<double>() / 1000.0, 1e-6)
      << "and the next beat fires that much earlier";
}

// Under the grid the tracker found, each hit it hears reaches the show once, in a pass of its
// own if need be; under the analysis's own beats (`onsets`) hits change nothing.
TEST(TickLoop, the_trackers_hits_reach_the_show_once_and_only_under_its_grid) {
  const test::RenderedLoop music = test::render_loop(*test::find_loop_style("house"));
  static double clock = 0.0;
  // The same music runs under both sources, so any difference in the hit counts comes from the
  // beat source setting.
  for (const char* source : {"auto", "onsets"}) {
    SCOPED_TRACE(source);
    Rig rig;
    rig.install_all();
    auto beats = std::make_shared<FakeBeats>();
    rig.subs->clock_beats.set(beats);
    auto tracker = std::make_shared<LiveBeatTracker>();
    rig.subs->beat_tracker.set(tracker);
    SyncSettings settings;
    settings.os2l_enabled = false;
    settings.beat_source = source;
    rig.subs->sync.set(std::make_shared<SyncSystem>(rig.state, settings, [] { return clock; }));
    TickLoop loop(rig.state, rig.subs, TickLoopOptions{false, [] { return clock; }});
    // The loop heard up to `until` seconds, handed over as it sounds; the engine loop's clock there.
    std::size_t heard = 0;
    auto listen = [&](double until) {
      // Audio is handed over in whole blocks of 512 samples, each dated at its end. For 20 s that
      // is 1722 blocks or 881664 samples, so the clock is set to about 19.992 s, the end of what
      // was really heard, not to the requested time. The position carries over, so the next call
      // continues where this one stopped.
      for (; heard + 512 <= static_cast<std::size_t>(until * 44100); heard += 512) {
        tracker->push(music.samples.data() + heard, 512, 512, static_cast<double>(heard + 512) / 44100, 44100);
      }
      clock = static_cast<double>(heard) / 44100;
    };
    listen(20.0);
    loop.run_pass();
    // Twenty seconds of kicks have been heard before this single pass, yet under the grid just one
    // hit is expected: older hits are not replayed in a burst.
    const int first = beats->hits;
    loop.run_pass();
    EXPECT_FALSE(loop.run_hit_pass()) << "no new hit";
    EXPECT_EQ(beats->hits, first) << "a hit is shown once";
    const std::size_t sent = rig.artnet->sent_frames.size();
    listen(20.6);  // a beat later: at least one more kick
    const bool shown = loop.run_hit_pass();
    if (std::string(source) == "auto") {
      EXPECT_EQ(first, 1);
      EXPECT_TRUE(shown);
      EXPECT_EQ(beats->hits, 2);
      EXPECT_EQ(beats->predicted_hits, 2) << "the loop's kicks are on the grid";
      EXPECT_EQ(rig.artnet->sent_frames.size(), sent + 1) << "the hit went out in its own pass";
    } else {
      // Under onsets the extra pass has nothing to show, and the earlier regular passes must not
      // have reported a hit either.
      EXPECT_FALSE(shown);
      EXPECT_EQ(beats->hits, 0);
    }
  }
}

// The fake reports the move as bass to highs in lower case; the loop turns the names to upper case
// and writes the log line in its own colour.
TEST(TickLoop, govee_gravitation_is_logged_with_upper_case_bands) {
  Rig rig;
  rig.install_all();
  rig.govee->move_device = true;
  TickLoop loop(rig.state, rig.subs, {});
  loop.run_pass();
  auto log = rig.state->recent_log(1);
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(log[0].message, "Govee gravitation: Desk Strip BASS\u2192HIGHS");
  EXPECT_EQ(log[0].rgb, (Rgb{180, 200, 255}));
}

// Fourteen passes stop one short of the first status update, so the status must still read as not
// configured, while the AGC baseline has already been copied. The fifteenth tick is a multiple of
// both 3 and 5, so MIDI and status run in it together.
TEST(TickLoop, midi_every_third_tick_status_every_fifteenth_agc_every_tick) {
  Rig rig;
  rig.install_all();
  TickLoop loop(rig.state, rig.subs, {});
  for (int i = 0; i < 14; ++i) loop.run_pass();
  EXPECT_EQ(rig.feedback->updates, 4);  // ticks 3, 6, 9, 12
  EXPECT_EQ(rig.state->dmx_status()["configured"], false);
  EXPECT_EQ(rig.state->frame.agc_baseline.load(), (Triple{0.1, 0.2, 0.3}));
  loop.run_pass();  // tick 15
  EXPECT_EQ(rig.feedback->updates, 5);
  EXPECT_EQ(rig.state->dmx_status()["configured"], true);
  EXPECT_EQ(rig.state->govee_status()["configured"], true);
}

// Only the Govee slot is filled. At tick 15 its status is written, while the empty DMX side must
// not overwrite the stored value with a blank one.
TEST(TickLoop, hardware_status_side_without_subsystem_keeps_its_value) {
  Rig rig;
  rig.subs->govee_controller.set(rig.govee);
  Json dmx{{"configured", true}, {"nodes", Json::array({"kept"})}};
  rig.state->update_hardware_status(dmx, std::nullopt);
  TickLoop loop(rig.state, rig.subs, {});
  for (int i = 0; i < 15; ++i) loop.run_pass();
  EXPECT_EQ(rig.state->dmx_status(), dmx);
  EXPECT_EQ(rig.state->govee_status()["configured"], true);
}

// The length of the flash is counted in passes. If it were counted in audio frames, it would never
// end in silence, and if it used the superbeat fields, the next quiet frame would cut it off.
TEST(TickLoop, manual_flash_holds_four_ticks_whether_or_not_audio_frames_arrive) {
  for (const bool audio : {false, true}) {
    Rig rig;
    rig.state->set_override("full_flash", true);
    TickLoop loop(rig.state, rig.subs, {});
    std::vector<bool> flash;
    for (int i = 0; i < 6; ++i) {
      if (audio) {
        // What the reactive engine writes for a quiet frame between two passes.
        rig.state->frame.tick.fetch_add(1);
        rig.state->frame.superbeat_active.store(false);
        rig.state->frame.superbeat_frames.store(0);
      }
      loop.run_pass();
      // The flag is read after each pass: the pass that handles the override is the first lit one,
      // and the fifth is dark again.
      flash.push_back(rig.state->frame.flash_on());
    }
    EXPECT_EQ(flash, (std::vector<bool>{true, true, true, true, false, false})) << "audio: " << audio;
    EXPECT_FALSE(rig.state->frame.manual_flash.load());
  }
}

// Seven passes outlast the four of the manual flash. When that ends, only its own flag may be
// cleared, so flash_on stays true because of the superbeat.
TEST(TickLoop, a_superbeat_during_a_manual_flash_changes_nothing) {
  Rig rig;
  rig.state->set_override("full_flash", true);
  TickLoop loop(rig.state, rig.subs, {});
  loop.run_pass();
  rig.state->frame.superbeat_active.store(true);  // the reactive engine's own flash starts
  for (int i = 0; i < 6; ++i) loop.run_pass();
  EXPECT_TRUE(rig.state->frame.flash_on()) << "the superbeat keeps its own flash";
  EXPECT_FALSE(rig.state->frame.manual_flash.load());
}

// Errors from the director and the Govee output are swallowed in the override actions, but one
// from the fixture renderer must reach the caller of run_pass.
TEST(TickLoop, role_engine_error_escapes_the_pass) {
  struct Broken : FixtureRenderer {
    void update_movement(const FrameState&, double) override { throw std::runtime_error("bad profile"); }
    void process_frame(const FrameState&, const Json&) override {}
    Json get_dmx_snapshot() const override { return Json::object(); }
  };
  Rig rig;
  rig.subs->role_engine.set(std::make_shared<Broken>());
  TickLoop loop(rig.state, rig.subs, {});
  EXPECT_THROW(loop.run_pass(), std::runtime_error);
}

// The thirty passes start at 0, 1/3, 2/3 and so on up to 29/3, about 9.67 s. That is less than the
// 10 s interval, so the line printed in the first pass remains the only one.
TEST(TickLoop, status_line_is_offered_every_pass) {
  Rig rig;
  std::vector<std::string> lines;
  double now = 0.0;
  auto status = std::make_shared<HeadlessLog>(
      rig.state, 10.0, [&](const std::string& l) { lines.push_back(l); }, [&] { return now; });
  TickLoop loop(rig.state, rig.subs, {}, status);
  for (int i = 0; i < 30; ++i) {
    loop.run_pass();
    now += 1.0 / 3.0;
  }
  EXPECT_EQ(lines.size(), 1U);  // printed on the first pass, next one after 10 s
}

// The event is set before the call, so the loop must check it before its first wait or pass;
// otherwise this test would hang.
TEST(TickLoop, run_tick_loop_ends_when_shutdown_is_set) {
  Rig rig;
  Event shutdown;
  shutdown.set();
  _run_tick_loop(rig.state, rig.subs, {}, nullptr, shutdown);  // returns without a pass
  SUCCEED();
}

// ---- pacing ------------------------------------------------------------------------

// The engine loop's timeline with a simulated clock: frames arrive at the given times, each
// pass takes `pass_seconds` (or `stall_seconds` for the pass that starts after `stall_at`).
// Returns the start time of every pass and whether a frame started it.
struct Pass {
  double start;
  bool by_frame;
};

// Each turn of the loop is one pass followed by its wait. Time moves only through the pass length,
// a frame's arrival or the wait given by the pacer, so the results do not depend on the speed of
// the machine.
std::vector<Pass> simulate(const std::vector<double>& frames, double until, double stall_at = -1.0,
                           double stall_seconds = 0.0) {
  constexpr double PERIOD = 1.0 / 30.0;
  constexpr double PASS_SECONDS = 0.001;
  TickPacer pacer(PERIOD);
  std::vector<Pass> passes;
  double t = 0.0;
  bool by_frame = false;
  bool stalled = false;
  std::size_t next = 0;
  while (t < until) {
    bool flag = false;  // frame_ready, cleared before the pass
    const double start = t;
    passes.push_back({start, by_frame});
    // The stall hits one pass only, the first to start at or after stall_at; the negative default
    // turns it off.
    const bool stall = !stalled && stall_at >= 0.0 && start >= stall_at;
    stalled = stalled || stall;
    t += stall ? stall_seconds : PASS_SECONDS;
    // Several frames that land during one pass set the same flag, so they lead to a single
    // following pass.
    while (next < frames.size() && frames[next] <= t) {  // frames landing during the pass
      flag = true;
      ++next;
    }
    pacer.pass_ran(start, by_frame);
    const double wait = pacer.wait_after_pass(t);
    // There are three ways to the next pass: a frame that came during this one starts it at once,
    // a frame that comes within the wait ends the wait early, and otherwise the timer starts it
    // when the wait is over.
    if (flag) {
      by_frame = true;
    } else if (next < frames.size() && frames[next] <= t + wait) {
      t = frames[next++];
      by_frame = true;
    } else {
      t += wait;
      by_frame = false;
    }
  }
  return passes;
}

std::vector<double> frames_at_30_hz(double from, double until) {
  std::vector<double> out;
  // The small margin keeps rounding in the repeated addition from adding one more frame right at
  // the end time.
  for (double t = from; t < until - 1e-9; t += 1.0 / 30.0) out.push_back(t);
  return out;
}

TEST(TickPacing, a_pass_follows_each_frame_and_keeps_the_pace_without_frames) {
  // Music: one pass per frame, started by that frame, with no timed pass in between.
  const auto frames = frames_at_30_hz(0.005, 10.005);
  const auto music = simulate(frames, 10.0);
  std::size_t by_frame = 0;
  for (const Pass& p : music) by_frame += p.by_frame;
  EXPECT_EQ(by_frame, frames.size());
  // The frames run from 0.005 s to about 9.972 s, 300 in all, so with the pass at time 0 there are
  // 301. A timed pass between two frames would raise this number.
  EXPECT_EQ(music.size(), frames.size() + 1) << "only the first pass runs before any frame";
  // Silence: a pass every 1/30 s, so ticks (MIDI every third, status every fifteenth) keep time.
  const auto quiet = simulate({}, 9.99);
  // Passes start at 0, 1/30 and so on up to 299/30, about 9.967 s. The 1 ms each pass takes must
  // not add to the spacing, so the wait has to be counted from the start of the pass.
  EXPECT_EQ(quiet.size(), 300U);
  for (std::size_t i = 1; i < quiet.size(); ++i) EXPECT_NEAR(quiet[i].start - quiet[i - 1].start, 1.0 / 30.0, 1e-9);
}

TEST(TickPacing, frames_that_land_during_a_stall_give_one_pass_not_a_burst) {
  const auto frames = frames_at_30_hz(0.005, 4.005);
  const auto passes = simulate(frames, 4.0, 2.0, 0.2);  // one pass at 2 s takes 200 ms: six frames land
  // Finds the stalled pass, the first one that starts at 2 s or later; here it is started by the
  // frame at about 2.005 s.
  std::size_t stall = 0;
  while (passes[stall].start < 2.0) ++stall;
  ASSERT_LT(stall + 2, passes.size());
  EXPECT_NEAR(passes[stall + 1].start, passes[stall].start + 0.2, 1e-9) << "the late frames: one pass at once";
  // The stalled pass ends at about 2.205 s and the pass for the late frames follows at once. The
  // next frame is due at about 2.238 s, so a gap of roughly 33 ms is normal, while a burst would
  // leave only the 1 ms a pass takes.
  EXPECT_GT(passes[stall + 2].start - passes[stall + 1].start, 0.01) << "and then the next frame, not a burst";
  // Every frame still reaches the wire at most once: never more passes than frames plus the first.
  EXPECT_LE(passes.size(), frames.size() + 1);
}

// After a pass started by a frame the timer allows two periods. With one period it would fall due
// at the same moment as the next frame, and a frame slightly late would get a timed pass just
// before its own.
TEST(TickPacing, when_the_music_stops_the_clock_takes_over_within_two_periods) {
  const auto passes = simulate(frames_at_30_hz(0.005, 1.005), 3.0);
  std::size_t last_frame_pass = 0;
  for (std::size_t i = 0; i < passes.size(); ++i) {
    if (passes[i].by_frame) last_frame_pass = i;
  }
  ASSERT_LT(last_frame_pass + 2, passes.size());
  // The last frame starts a pass at about 0.972 s, the timer takes over at about 1.038 s, and from
  // there passes follow each other at the normal 1/30 s.
  EXPECT_NEAR(passes[last_frame_pass + 1].start - passes[last_frame_pass].start, 2.0 / 30.0, 1e-9);
  EXPECT_NEAR(passes[last_frame_pass + 2].start - passes[last_frame_pass + 1].start, 1.0 / 30.0, 1e-9);
}

}  // namespace
}  // namespace beatforge
