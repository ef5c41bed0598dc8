/*
 * Checks the path from MIDI bytes to show state and back to pad lights, with a fake MIDI system in
 * place of real ports. Pad wraps a listener: raw bytes go into dispatch, and the results are read
 * from the override stores, the log and the mapping file in a temporary folder. Lights does the
 * same for feedback, whose note messages end up in the fake output. Most tests call dispatch
 * directly and so need no waiting; those that start a listener or a feedback sender run real
 * threads and must wait for their effects.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "config/config_file.h"
#include "core/state.h"
#include "midi/feedback.h"
#include "midi/listener.h"
#include "midi/mapping.h"
#include "midi_fakes.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The parent folder is made first because opening a file for writing does not create folders. The
// stream is a temporary, so the text is flushed and the file closed before this returns, and a
// listener built next reads it whole.
void spit(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Binary mode keeps the bytes as they are on disk, so exact comparisons hold. A file that cannot
// be opened reads as an empty string, not as an error.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A listener on a fake system with a controllable clock; messages are dispatched directly.
struct Pad {
  test::TempDir dir;
  std::shared_ptr<ShowState> state = std::make_shared<ShowState>();
  std::shared_ptr<test::FakeMidiSystem> system = std::make_shared<test::FakeMidiSystem>();
  double clock = 100.0;
  std::vector<std::string> console;
  // Declared last so that it is destroyed first: its callbacks write to console and read clock
  // through the Pad, which must outlive them.
  std::unique_ptr<MidiListener> listener;

  // The map text is written before the listener is built, so that the listener finds it. Without
  // an argument the folder stays empty and the default bindings apply. The callbacks capture this,
  // so a Pad must stay where it was constructed.
  explicit Pad(std::optional<std::string> map_file = std::nullopt) {
    if (map_file) spit(dir.path() / MIDI_MAP_FILE, *map_file);
    MidiListenerOptions o;
    o.system = system;
    o.dir = dir.path();
    o.clock = [this] { return clock; };
    o.out = [this](const std::string& line) { console.push_back(line); };
    listener = std::make_unique<MidiListener>(state, o);
  }
  // Runs on the calling thread without start(), so a test can check the effect on its next line.
  void send(Bytes bytes) { listener->dispatch(bytes.data(), bytes.size()); }
  // A fader holds a director parameter; a pad posts a one-shot action.
  Json override_of(const std::string& key) {
    // Held parameters live in their own store under the bare name: "director_strobe_multiplier" is
    // looked up there as "strobe_multiplier", and an absent one gives null. Other keys come from
    // the one-shot overrides, and reading one that way also removes it.
    const std::string held = "director_";
    if (key.rfind(held, 0) == 0) return state->director_overrides().value(key.substr(held.size()), Json());
    return state->pop_override(key);
  }
  // Adds up both stores, so 0 proves that a message touched neither and 1 that it set a single
  // thing.
  std::size_t overrides_set() const { return state->get_overrides().size() + state->director_overrides().size(); }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& e : state->recent_log(100)) out.push_back(e.message);
    return out;
  }
  std::optional<MidiMapping> file() const { return load_mapping(dir.path()); }
};

// The status byte carries the message type in its high half and the channel in its low half, so
// 0x90 and 0x99 are both note-ons and must act alike. The same goes for controllers on 0xB0 and
// 0xB3.
TEST(MidiDispatch, notes_and_controllers_act_on_the_show) {
  struct Case {
    const char* what;
    Bytes message;
    std::string key;  // the override expected, "" for none
    Json value;
  } cases[] = {
      {"note 36 on channel 1", {0x90, 36, 100}, "blackout", true},
      {"note 36 on channel 10", {0x99, 36, 1}, "blackout", true},
      {"note 37 flashes", {0x90, 37, 90}, "full_flash", true},
      {"note 39 stops", {0x90, 39, 90}, "engine_stop", true},
      {"velocity 0 is a note-off", {0x90, 36, 0}, "", nullptr},
      {"note-off", {0x80, 36, 64}, "", nullptr},
      {"unmapped note", {0x90, 50, 100}, "", nullptr},
      {"two bytes", {0x90, 36}, "", nullptr},
      {"CC 1 at 0", {0xB0, 1, 0}, "director_strobe_multiplier", 0.0},
      {"CC 1 at 127", {0xB3, 1, 127}, "director_strobe_multiplier", 2.0},
      {"CC 2 at 64", {0xB0, 2, 64}, "director_movement_multiplier", 0.3 + 64.0 / 127.0 * 2.2},
      {"program change", {0xC0, 1}, "", nullptr},
  };
  // Each case gets a new Pad, so an override left by one message cannot be counted for the next.
  for (const auto& c : cases) {
    Pad pad;
    pad.send(c.message);
    if (c.key.empty()) {
      EXPECT_EQ(pad.overrides_set(), 0U) << c.what;
      continue;
    }
    // Counted before override_of is called, since that call takes a one-shot override out of its
    // store.
    ASSERT_EQ(pad.overrides_set(), 1U) << c.what;
    // Scaled fader values need a tolerance: CC 2 at 64 gives 0.3 + 64 / 127 * 2.2, about 1.409.
    // Booleans are compared exactly.
    if (c.value.is_number_float()) {
      EXPECT_NEAR(pad.override_of(c.key).get<double>(), c.value.get<double>(), 1e-9) << c.what;
    } else {
      EXPECT_EQ(pad.override_of(c.key), c.value) << c.what;
    }
  }
  Pad pad;
  pad.send({0x90, 36, 100});
  EXPECT_EQ(pad.state->midi_last_action.get(), "blackout");
  EXPECT_EQ(pad.log(), std::vector<std::string>{"MIDI note 36 \u2192 blackout"});
  // A fader move updates the last action, shown with two decimals, but must add no log line: a
  // knob sends a stream of values and would push everything else out of the log.
  pad.send({0xB0, 1, 127});
  EXPECT_EQ(pad.state->midi_last_action.get(), "strobe_multiplier=2.00");
  EXPECT_EQ(pad.log().size(), 1U) << "faders log nothing";
}

TEST(MidiDispatch, play_and_pause_pads_work_as_the_dashboard_buttons) {
  Pad pad("{\"notes\": {\"40\": \"engine_play\", \"41\": \"engine_pause\", \"42\": \"zoom_pulse_amount\"}}");
  pad.send({0x90, 41, 100});
  EXPECT_FALSE(pad.state->engine_playing());
  // The blackout is held before Play is pressed, so the check below can tell a release by Play
  // from a blackout that was never there.
  pad.state->hold_blackout();
  pad.send({0x90, 40, 100});
  EXPECT_TRUE(pad.state->engine_playing());
  EXPECT_FALSE(pad.state->blackout_held()) << "Play releases a held blackout";
  pad.send({0x90, 42, 127});  // a pad bound to a fader's action: velocity / 127
  EXPECT_EQ(pad.override_of("zoom_pulse_amount"), 1.0);
  // The order matters here: the pad's own line comes first, then the released blackout, then PLAY.
  // The first PAUSE has no release line, as nothing was held then.
  EXPECT_EQ(pad.log(), (std::vector<std::string>{"MIDI note 41 \u2192 engine_pause", "PAUSE",
                                                 "MIDI note 40 \u2192 engine_play", "\u2B1B Blackout released (Play)",
                                                 "PLAY", "MIDI note 42 \u2192 zoom_pulse_amount"}));
}

TEST(MidiDispatch, a_pad_action_on_a_knob_does_nothing_and_the_ring_keeps_five) {
  Pad pad("{\"cc\": {\"20\": \"blackout\"}}");
  // Values 0 to 5 make six messages for five places, so value 0 drops out and the ring runs from 1
  // (oldest) to 5 (newest). Had the note-off below been recorded, it would have pushed out value 1
  // as well.
  for (int i = 0; i < 6; ++i) pad.send({0xB0, 20, static_cast<std::uint8_t>(i)});
  pad.send({0x90, 36, 0});  // a note-off by convention: not recorded
  EXPECT_TRUE(pad.state->get_overrides().empty());
  const Json ring = pad.listener->recent_messages();
  ASSERT_EQ(ring.size(), 5U);
  // The timestamp is the Pad's fixed clock, which makes the whole entry comparable.
  EXPECT_EQ(ring[0], (Json{{"type", "cc"}, {"number", 20}, {"value", 1}, {"ts", 100.0}}));
  EXPECT_EQ(ring[4]["value"], 5);
}

TEST(MidiLearn, binds_the_next_control_and_saves_it) {
  Pad pad;
  pad.listener->arm_learn("blackout");
  // An action has one control at a time: binding blackout to CC 20 must take it off its default
  // note 36, in memory and in the saved file.
  pad.send({0xB0, 20, 64});
  EXPECT_TRUE(pad.state->get_overrides().empty()) << "the learning message acts on nothing";
  EXPECT_EQ(pad.listener->get_mapping().cc.at(20), "blackout");
  EXPECT_EQ(pad.listener->get_mapping().notes.count(36), 0U);
  EXPECT_EQ(pad.file(), pad.listener->get_mapping());
  EXPECT_EQ(pad.log().back(), "MIDI Learn: cc 20 \u2192 blackout");
  EXPECT_FALSE(pad.listener->is_learning());
  pad.send({0xB0, 20, 127});  // a pad action on a knob
  EXPECT_TRUE(pad.state->get_overrides().empty());

  // The move works across the two sides as well: learning a note removes the CC 20 binding made
  // above.
  pad.listener->arm_learn("blackout");
  pad.send({0x90, 40, 100});
  EXPECT_EQ(pad.listener->get_mapping().notes.at(40), "blackout");
  EXPECT_EQ(pad.listener->get_mapping().cc.count(20), 0U);

  // Learning onto a control that is already bound replaces its old action. Blackout then has no
  // control left, which the loop below checks on both the note and the controller side.
  pad.listener->arm_learn("iris_response");
  pad.send({0x90, 40, 100});  // was blackout
  EXPECT_EQ(pad.listener->get_mapping().notes.at(40), "iris_response");
  EXPECT_TRUE(pad.state->get_overrides().empty()) << "no blackout";
  const auto m = pad.listener->get_mapping();
  for (const auto& side : {m.notes, m.cc}) {
    for (const auto& [n, action] : side) EXPECT_NE(action, "blackout");
  }
}

TEST(MidiLearn, an_unanswered_learn_closes_after_ten_seconds) {
  Pad pad;
  pad.listener->arm_learn("full_flash");
  // The limit is inclusive: at exactly 10 seconds the learn is still open, and at 11 it is closed.
  pad.clock += 10.0;
  EXPECT_EQ(pad.listener->is_learning(), "full_flash");
  pad.clock += 1.0;
  EXPECT_FALSE(pad.listener->is_learning());
  // This time nothing asks is_learning() after the time has passed, so dispatch itself must notice
  // the expiry. Otherwise note 36 would be bound to full_flash instead of causing a blackout.
  pad.listener->arm_learn("full_flash");
  pad.clock += 11.0;
  pad.send({0x90, 36, 100});  // dispatched normally
  EXPECT_EQ(pad.override_of("blackout"), true);
  pad.listener->arm_learn("full_flash");
  pad.listener->cancel_learn();
  EXPECT_FALSE(pad.listener->is_learning());
}

// Two results must stay apart: nullopt means the file gave no mapping, while an empty MidiMapping
// means the user wants no bindings. Single bad entries are dropped and the good ones next to them
// kept.
TEST(MidiMappingFile, reads_what_it_can_and_writes_numbers_as_text) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<MidiMapping> expected;
  } cases[] = {
      {"bad keys and unknown actions dropped", R"({"notes": {"36": "blackout", "x": "full_flash", "40": "dance"}})",
       MidiMapping{{{36, "blackout"}}, {}}},
      {"numbers outside 0-127 skipped", R"({"notes": {"128": "blackout", "-1": "blackout"}, "cc": {"127": "frost_amount"}})",
       MidiMapping{{}, {{127, "frost_amount"}}}},
      {"an empty object means no bindings", "{}", MidiMapping{}},
      {"a side that is not an object is empty", R"({"notes": [36], "cc": {"1": "iris_response"}})",
       MidiMapping{{}, {{1, "iris_response"}}}},
      {"not JSON", "{notes", std::nullopt},
      {"not an object", "[1, 2]", std::nullopt},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    spit(dir.path() / MIDI_MAP_FILE, c.text);
    EXPECT_EQ(load_mapping(dir.path()), c.expected) << c.what;
  }
  test::TempDir dir;
  // A missing file also gives nullopt. The save below goes to a subfolder that does not exist yet,
  // so saving has to create it.
  EXPECT_FALSE(load_mapping(dir.path()));
  ASSERT_TRUE(save_mapping(default_midi_map(), dir.path() / "sub"));
  // The exact text is pinned, including the two-space indent, the keys as strings, notes before cc
  // and the final newline, because people edit this file by hand.
  EXPECT_EQ(slurp(dir.path() / "sub" / MIDI_MAP_FILE),
            "{\n  \"notes\": {\n    \"36\": \"blackout\",\n    \"37\": \"full_flash\",\n    \"39\": \"engine_stop\"\n  },\n"
            "  \"cc\": {\n    \"1\": \"strobe_multiplier\",\n    \"2\": \"movement_multiplier\"\n  }\n}\n");
  EXPECT_TRUE(clear_mapping(dir.path() / "sub"));
  EXPECT_TRUE(clear_mapping(dir.path() / "sub")) << "nothing to delete is fine";
  EXPECT_FALSE(fs::exists(dir.path() / "sub" / MIDI_MAP_FILE));
}

TEST(MidiMappingFile, a_damaged_file_is_kept_aside_with_one_warning) {
  // The trailing comma and the comment make this invalid JSON, as a slip in a text editor would.
  const std::string hand_edit = "{\"notes\": {\"36\": \"blackout\",}  // my pads\n";
  Pad pad(hand_edit);
  EXPECT_EQ(pad.listener->get_mapping(), default_midi_map());
  EXPECT_FALSE(fs::exists(pad.dir.path() / MIDI_MAP_FILE));
  // Exactly one file may remain in the folder: the user's text under its new name, byte for byte,
  // with no fresh default map written beside it.
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(pad.dir.path())) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_TRUE(kept[0].filename().string().starts_with("midi_map.json.bad-")) << kept[0];
  EXPECT_EQ(slurp(kept[0]), hand_edit);
  // The warning has to name the renamed file, or the user could not find the bindings again.
  const auto log = pad.state->recent_log(10);
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(log[0].rgb, LOG_WARN);
  EXPECT_NE(log[0].message.find(kept[0].filename().string()), std::string::npos) << log[0].message;
}

TEST(MidiMappingFile, concurrent_learn_clear_and_restore_leave_the_newest_mapping_on_disk) {
  Pad pad;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pad, t] {
      for (int i = 0; i < 50; ++i) {
        // With t + i as the selector, threads at the same step are on four different operations,
        // and each thread goes through all four in turn. The learned controllers range from CC 10
        // to CC 29.
        switch ((t + i) % 4) {
          case 0:
            pad.listener->arm_learn("frost_amount");
            pad.send({0xB0, static_cast<std::uint8_t>(10 + i % 20), 1});
            break;
          case 1:
            pad.listener->clear_binding("blackout");
            break;
          case 2:
            pad.listener->restore_defaults();
            break;
          default:
            pad.listener->clear_binding("frost_amount");
        }
      }
    });
  }
  // Joined before the comparison, so that both sides have settled. Which mapping wins depends on
  // the timing, so the test asks only that disk and memory agree on it.
  for (auto& t : threads) t.join();
  // No file means the defaults.
  EXPECT_EQ(load_mapping(pad.dir.path()).value_or(default_midi_map()), pad.listener->get_mapping());
  // A leftover .tmp file would mean that a save was cut short or that two saves got in each
  // other's way.
  for (const auto& e : fs::directory_iterator(pad.dir.path())) {
    EXPECT_FALSE(e.path().extension() == ".tmp") << "left behind: " << e.path();
  }
}

// The expected number is an index into the full list, skipped ports included, because that is what
// the MIDI system opens. In the first list "auto" passes over our two ports at 0 and 1 and gives
// 2.
TEST(MidiPorts, the_choice_skips_our_own_ports_and_the_loop_back) {
  const std::vector<std::string> jack = {"Beatforge:Beatforge input", "Beatforge-01:Beatforge output", "pad:out",
                                         "Launchpad Mini:out"};
  const std::vector<std::string> alsa = {"Midi Through:Midi Through Port-0 14:0", "nanoKONTROL2:CTRL 20:0"};
  struct Case {
    std::vector<std::string> names;
    std::string setting;
    std::optional<int> expected;
  } cases[] = {
      {jack, "auto", 2},
      {jack, "LAUNCHPAD", 3},
      {jack, "beatforge", 2},  // never our own, even by name: falls back
      {jack, "nothing like it", 2},
      {alsa, "auto", 1},
      {alsa, "through", 0},  // asked for by name
      {{"Beatforge:Beatforge input", "Midi Through:Port-0"}, "auto", std::nullopt},
      {{}, "auto", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_port(c.names, c.setting), c.expected) << c.setting;
  EXPECT_EQ(selectable_ports(jack), (std::vector<std::string>{"pad:out", "Launchpad Mini:out"}));
  // A name that merely begins with ours belongs to someone else: "Beatforge:" and "Beatforge-01:"
  // are own ports, "Beatforged:" is not.
  EXPECT_FALSE(is_own_port("Beatforged:out"));
}

// Each failure gets its own Pad, so that the console holds the message of that failure alone.
TEST(MidiListenerStart, opens_the_chosen_port_or_says_why_not) {
  {
    Pad pad;
    pad.system->is_available = false;
    EXPECT_FALSE(pad.listener->start());
    EXPECT_EQ(pad.console,
              std::vector<std::string>{"[MIDI] MIDI input disabled: no MIDI system (no ALSA sequencer and no JACK server)"});
  }
  {
    Pad pad;
    pad.system->inputs = {"Beatforge:Beatforge output"};
    EXPECT_FALSE(pad.listener->start());
    EXPECT_EQ(pad.console, std::vector<std::string>{"[MIDI] No MIDI input ports found"});
  }
  {
    Pad pad;
    pad.system->inputs = {"pad:out"};
    pad.system->open_error = "port busy";
    EXPECT_FALSE(pad.listener->start());
    EXPECT_EQ(pad.console, std::vector<std::string>{"[MIDI] Failed to open port: port busy"});
  }
  Pad pad;
  pad.system->inputs = {"Midi Through:Port-0", "pad:out"};
  ASSERT_TRUE(pad.listener->start());
  // Index 1, not 0, since the loop-back port in front keeps its place in the numbering.
  EXPECT_EQ(pad.system->opened_input, 1);
  EXPECT_EQ(pad.listener->port_name(), "pad:out");
  EXPECT_TRUE(pad.state->midi_connected.load());
  EXPECT_EQ(pad.log().back(), "MIDI connected: pad:out");
  // Through the library's callback and the dispatch thread.
  pad.system->play({0x90, 36, 100});
  // The message is handled on another thread, so this polls for up to 1000 * 5 ms, five seconds,
  // and goes on as soon as the override appears.
  for (int i = 0; i < 1000 && pad.state->get_overrides().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pad.override_of("blackout"), true);
  pad.listener->stop();
  EXPECT_FALSE(pad.state->midi_connected.load());
  // The fake still holds the callback, so a late message can arrive after stop() and must have no
  // effect. The second stop() below must be accepted too.
  pad.system->play({0x90, 37, 100});  // after stop: never dispatched
  pad.listener->stop();
  EXPECT_TRUE(pad.state->get_overrides().empty());
}

struct Lights {
  std::shared_ptr<ShowState> state = std::make_shared<ShowState>();
  std::shared_ptr<test::FakeMidiSystem> system = std::make_shared<test::FakeMidiSystem>();
  std::vector<std::string> console;
  // Last for the same reason as the listener in Pad: its output callback writes to console.
  std::unique_ptr<MidiFeedback> feedback;
  Lights() {
    system->outputs = {"Beatforge:Beatforge input", "pad:in"};
    MidiFeedbackOptions o;
    o.system = system;
    o.out = [this](const std::string& line) { console.push_back(line); };
    feedback = std::make_unique<MidiFeedback>(state, o);
  }
};

TEST(MidiFeedback, band_pads_pulse_and_scene_pads_glow) {
  Lights lights;
  // Three band energies meet four band pads, so pad 43 gets no note-on. Energy 0 still glows at
  // 10, 0.5 gives 63 (63.5 cut down) and 1 gives 127.
  lights.state->frame.beat_energy.store({0.0, 0.5, 1.0});
  lights.feedback->configure({{60, "intro"}}, {40, 41, 42, 43});
  using M = std::array<std::uint8_t, 3>;
  EXPECT_EQ(lights.feedback->update_messages(),
            (std::vector<M>{{0x90, 40, 10}, {0x90, 41, 63}, {0x90, 42, 127}, {0x90, 60, 20}}));
  lights.feedback->configure({}, {});  // empty keeps both
  EXPECT_EQ(lights.feedback->update_messages().size(), 4U);

  ASSERT_TRUE(lights.feedback->start());
  EXPECT_EQ(lights.system->opened_output, 1) << "never our own port";
  lights.feedback->update();
  lights.feedback->stop();
  ASSERT_TRUE(lights.system->output->wait_closed());
  const auto sent = lights.system->output->messages();
  // The update's four note-ons (unless stop came first), then a note-off per scene pad and per band pad.
  const std::vector<M> offs = {{0x80, 60, 0}, {0x80, 40, 0}, {0x80, 41, 0}, {0x80, 42, 0}, {0x80, 43, 0}};
  // Guards the iterator arithmetic below, which would step before the start of a shorter list.
  // Comparing from the end makes the result the same whether or not the update's notes were sent.
  ASSERT_GE(sent.size(), offs.size());
  EXPECT_EQ(std::vector<M>(sent.end() - offs.size(), sent.end()), offs);
}

TEST(MidiFeedback, without_pads_nothing_is_sent_and_without_ports_start_says_so) {
  Lights lights;
  ASSERT_TRUE(lights.feedback->start());
  lights.feedback->update();
  lights.feedback->stop();
  // The port is closed on the sender's side, so the test waits for that before it looks at the
  // messages.
  ASSERT_TRUE(lights.system->output->wait_closed());
  EXPECT_TRUE(lights.system->output->messages().empty());

  Lights none;
  none.system->outputs = {"Beatforge:Beatforge input"};
  EXPECT_FALSE(none.feedback->start());
  EXPECT_EQ(none.console, std::vector<std::string>{"[MIDI] No MIDI output ports found"});
}

TEST(MidiFeedback, a_stalled_server_never_blocks_the_tick_or_the_stop) {
  Lights lights;
  lights.feedback->configure({}, {40, 41, 42});
  ASSERT_TRUE(lights.feedback->start());
  // The stall makes the port's send block, which ties up the sender thread while the tick side
  // keeps calling update().
  lights.system->output->stalled = true;
  for (int i = 0; i < 1000; ++i) lights.feedback->update();  // only queues, then drops
  lights.feedback->stop();  // returns after its short wait, the port left to the process exit
  // Still open, which proves that stop() came back without waiting for the blocked send to end.
  EXPECT_FALSE(lights.system->output->closed);
  lights.system->output->release();  // lets the sender thread finish
  EXPECT_TRUE(lights.system->output->wait_closed());
}

}  // namespace
}  // namespace beatforge
