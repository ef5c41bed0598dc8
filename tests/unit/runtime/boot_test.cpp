/*
 * Runs the whole subsystem start, _init_subsystems, against fakes and checks what it leaves in
 * Subsystems, the log and the notifications. FakeNetwork replaces node polls and sockets, and Boot
 * wires it together with a fake audio host into a BootContext. A test usually builds a Boot, loads
 * a config, sets the fake answers, opens permission_gate, runs the start and then inspects the
 * result. The gate has to be open first, because the start runs on the test's own thread and would
 * wait there. The validation test calls the error reporting step directly instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "audio/engine.h"
#include "runtime/command_line.h"
#include "runtime/dmx_boot.h"
#include "core/state.h"
#include "runtime/subsystem_init.h"
#include "audio_fakes.h"
#include "support/temp_dir.h"

#include <fstream>
#include <map>
#include <mutex>

namespace beatforge {
namespace {

// What the DMX start did on the "network": polls, discoveries and every datagram sent.
struct FakeNetwork {
  // Guards the fields below, as polls and sends may come from other threads while a test reads
  // them. Tests fill answers and discovered before the start, so those writes take no lock.
  std::mutex mutex;
  std::map<std::string, bool> answers;  // node IP -> replies to ArtPoll
  std::vector<std::string> discovered;
  int probes = 0;  // boot's own polls, not the health monitor's
  int discoveries = 0;
  std::vector<std::pair<Endpoint, std::vector<std::uint8_t>>> sent;

  // Builds the hooks the DMX step uses in place of real polls and sockets. They hold a raw pointer
  // to this object, so it must outlive every sender made from them.
  DmxBootHooks hooks() {
    DmxBootHooks h;
    // The count is raised in a scope of its own: probe() locks the same non-recursive mutex, so
    // still holding it at the call would deadlock.
    h.probe = [this](const std::vector<std::string>& ips) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++probes;
      }
      return probe(ips);
    };
    h.discover = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++discoveries;
      return discovered;
    };
    h.artnet_options = [this] {
      ArtNetSenderOptions o;
      o.open_sink = [this](std::string*) { return sink(); };
      // Goes straight to probe() without touching the counter, so background polls can't disturb
      // the exact values tests expect in probes.
      o.probe = [this](const std::vector<std::string>& ips, double) { return probe(ips); };  // health monitor
      o.log = [](const std::string&) {};
      return o;
    };
    h.sacn_options = [this] {
      SACNSenderOptions o;
      o.open_sink = [this](std::string*) { return sink(); };
      o.log = [](const std::string&) {};
      return o;
    };
    return h;
  }
  std::vector<NodeReachability> probe(const std::vector<std::string>& ips) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<NodeReachability> out;
    for (const auto& ip : ips) out.push_back({ip, answers.count(ip) && answers.at(ip)});
    return out;
  }
  // Each call makes a new sink, but all of them append to the one sent list, so Art-Net and sACN
  // datagrams end up there together in sending order.
  std::unique_ptr<PacketSink> sink() {
    struct Sink : PacketSink {
      FakeNetwork* net;
      explicit Sink(FakeNetwork* n) : net(n) {}
      bool send_to(std::span<const std::uint8_t> data, const Endpoint& to) override {
        std::lock_guard<std::mutex> lock(net->mutex);
        // The bytes are copied because the span only borrows the sender's buffer, which may be
        // reused after the call.
        net->sent.emplace_back(to, std::vector<std::uint8_t>(data.begin(), data.end()));
        return true;
      }
    };
    return std::make_unique<Sink>(this);
  }
};

// A complete boot context on fakes, one per scenario. host and net are declared before ctx and so
// destroyed after it, which lets senders and engines held through ctx still reach them while they
// shut down. Some of the callbacks capture this, so a Boot must stay where it was built.
struct Boot {
  std::shared_ptr<test::FakeHost> host = std::make_shared<test::FakeHost>();
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  test::TempDir dir;
  std::shared_ptr<Event> shutdown = std::make_shared<Event>();
  BootContext ctx;
  // Engines handed to on_audio_started, in order. The size shows how often the callback ran.
  std::vector<std::shared_ptr<AudioEngine>> attached;

  explicit Boot(Platform platform = Platform::Linux) {
    ctx.state = std::make_shared<ShowState>();
    ctx.config = std::make_shared<BeatforgeConfig>();
    auto args = std::make_shared<CommandLine>();
    args->no_director = true;  // the director's steps have their own tests
    ctx.args = args;
    ctx.subsystems = std::make_shared<Subsystems>();
    ctx.shutdown = shutdown;
    ctx.platform = platform;
    // A factory, so the host is read when the boot asks for it. Tests can set default_input and
    // list after building the Boot.
    ctx.audio_backends = [this, platform] {
      AudioBackends b;
      b.host = host;
      b.platform = platform;
      b.out = [](const std::string&) {};
      return b;
    };
    ctx.on_audio_started = [this](std::shared_ptr<AudioEngine> e) { attached.push_back(e); };
    // Unit tests never poll the LAN.
    ctx.dmx_hooks = [net = net] { return net->hooks(); };
  }
  // Loads a configuration file with this text; returns its validation errors.
  std::vector<ConfigValidationError> config(const std::string& yaml) {
    const auto path = dir.path() / "config.yaml";
    // The temporary stream closes at the end of this statement, which flushes the text before the
    // load reads the file.
    std::ofstream(path) << yaml;
    auto cfg = std::make_shared<BeatforgeConfig>();
    auto errors = cfg->load_permissive(path);
    // The record is replaced even when the load reports errors. Call this before _init_subsystems,
    // or the boot runs on the default configuration.
    ctx.config = cfg;
    return errors;
  }
  // Matches a whole line exactly. Use line_starting when the end of the line varies.
  bool logged(const std::string& line) const {
    const auto all = log();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& e : ctx.state->recent_log(100)) out.push_back(e.message);
    return out;
  }
  // The first log line with this beginning; later steps log after it.
  std::string line_starting(const std::string& prefix) const {
    for (const auto& line : log()) {
      // rfind with position 0 can match only at the start, so this is a starts-with test. If no
      // line matches, the result is an empty string, which callers compare with "".
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return {};
  }
};

TEST(Boot, waits_for_the_gate_and_a_stop_skips_every_step) {
  Boot boot;
  boot.host->default_input = 0;
  boot.host->list = {test::input(0, "USB Audio")};
  // Runs on its own thread because the gate is still closed and the call blocks.
  std::thread engine([&] { _init_subsystems(boot.ctx); });
  EXPECT_FALSE(boot.ctx.subsystems->init_complete.wait(0.05));  // held by the closed gate
  // The gate stays closed throughout, so the shutdown event alone has to end the wait. If it
  // didn't, the join below would hang.
  boot.shutdown->set();
  engine.join();
  // Set on the stop path too, so whoever waits for the end of the start is released.
  EXPECT_TRUE(boot.ctx.subsystems->init_complete.is_set());
  EXPECT_EQ(boot.ctx.subsystems->audio_engine.get(), nullptr);  // stop requested: audio never started
  EXPECT_TRUE(boot.host->opened.empty());
}

TEST(Boot, audio_start_fills_the_holder_and_frames_reach_the_show_state) {
  Boot boot;
  boot.host->default_input = 0;
  boot.host->list = {test::input(0, "USB Audio")};
  boot.ctx.subsystems->permission_gate.set();
  _init_subsystems(boot.ctx);

  auto audio = boot.ctx.subsystems->audio_engine.get();
  // These are ASSERTs because the lines below dereference the engine and index attached[0].
  ASSERT_NE(audio, nullptr);
  ASSERT_NE(boot.ctx.subsystems->reactive.get(), nullptr);
  ASSERT_EQ(boot.attached.size(), 1U);
  EXPECT_EQ(boot.ctx.state->audio_device_name.get(), boot.attached[0]->get_device_name());
  EXPECT_EQ(boot.line_starting("Audio: "), "Audio: " + boot.attached[0]->get_device_name());

  // A loud mid tone through the capture callback: the reactive engine writes the frame.
  std::vector<float> block(1470 * 2);
  // Feeds 40 blocks of 1470 stereo frames. At 44100 Hz one block lasts 1/30 s, so this is about
  // 1.3 s of sound. The phase runs on n * 1470 + i, which keeps the sine continuous across blocks;
  // restarting it at each block would add clicks with energy in other bands.
  for (int n = 0; n < 40; ++n) {
    for (std::size_t i = 0; i < 1470; ++i) {
      const float v = 0.5F * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 990.5 * (n * 1470 + i) / 44100.0));
      // The samples are interleaved, left then right, and both channels carry the same value.
      block[2 * i] = v;
      block[2 * i + 1] = v;
    }
    boot.host->last_callback(block.data(), 1470, 2);
  }
  // The frames may be processed on another thread, so the test polls the tick instead of reading
  // it at once. It leaves the loop as soon as the tick reaches 40, the number of blocks fed. After
  // 10 s it gives up, and the check below reports the failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (boot.ctx.state->frame.tick.load() < 40 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(boot.ctx.state->frame.tick.load(), 40);
  EXPECT_GT(boot.ctx.state->frame.smoothed.load()[1], 0.0);
  // Stopped while the fake host and the show state still exist.
  audio->stop();
}

// The missing input device makes the start fail in the same way on both platforms. The log line is
// expected on both, the notification with its settings action on Darwin alone.
TEST(Boot, audio_failure_is_logged_and_only_macos_shows_the_microphone_banner) {
  for (Platform platform : {Platform::Linux, Platform::Darwin}) {
    Boot boot(platform);  // no default input device
    boot.ctx.subsystems->permission_gate.set();
    _init_subsystems(boot.ctx);
    EXPECT_EQ(boot.ctx.subsystems->audio_engine.get(), nullptr);
    EXPECT_NE(boot.line_starting("Audio engine failed to start"), "") << boot.log().back();
    const auto notes = boot.ctx.state->get_notifications();
    if (platform == Platform::Darwin) {
      ASSERT_EQ(notes.size(), 1U);
      EXPECT_EQ(notes[0].key, "permission_microphone");
      EXPECT_EQ(notes[0].title, "Microphone access needed");
      EXPECT_EQ(notes[0].actions[0]["id"], "open_microphone_settings");
    } else {
      EXPECT_TRUE(notes.empty());
    }
  }
}


// The text begins with a line break, so "fixtures:" + PAR forms a key followed by a one-item list.
// Its universe 2 differs from the node's universe 0 in the blackout test, which makes the two
// destinations tell apart.
constexpr const char* PAR = R"(
  - name: Par
    address: 1
    universe: 2
    role: bass_pulse
    channel_map: {"1": dimmer, "2": rgb_r, "3": rgb_g, "4": rgb_b}
)";

// Destinations of the ArtDmx packets sent so far (the boot blackout sends each universe twice).
std::vector<std::string> artdmx_targets(FakeNetwork& net) {
  // The list is built under the lock and returned as a copy, so the caller can count without
  // holding it. The opcode filter leaves out whatever else the sinks recorded.
  std::lock_guard<std::mutex> lock(net.mutex);
  std::vector<std::string> out;
  for (const auto& [to, bytes] : net.sent) {
    if (artnet_opcode(bytes) == ARTNET_OPCODE_DMX) out.push_back(format_ipv4(to.address));
  }
  return out;
}

TEST(BootDmx, start_decision_follows_enabled_protocol_nodes_and_fixtures) {
  // One start decision per row: answers feeds the poll of listed nodes, discovered feeds the LAN
  // search, and artnet and sacn say which sender must exist afterwards. Under auto, listed nodes
  // decide by their replies, fixtures without nodes mean broadcast, and with neither the search
  // decides. sACN starts without a poll. Disabled wins even if a node would answer, also when
  // written as the text "false" or "Off".
  struct Case {
    const char* what;
    std::string yaml;
    std::map<std::string, bool> answers;
    std::vector<std::string> discovered;
    bool artnet, sacn;
    const char* line;  // expected in the log, or nullptr
  } cases[] = {
      {"auto, silent node", "dmx: {enabled: AUTO, nodes: [{ip: 10.9.0.5}]}\n", {{"10.9.0.5", false}}, {}, false, false,
       "DMX auto: configured Art-Net nodes unreachable; skipping DMX output."},
      {"auto, answering node", "dmx: {enabled: auto, nodes: [{ip: 10.9.0.5, universe: 3}]}\n", {{"10.9.0.5", true}},
       {}, true, false, "DMX: Universe 3 \u2192 10.9.0.5"},
      {"auto, fixtures without nodes", "fixtures:" + std::string(PAR), {}, {}, true, false,
       "DMX auto: broadcast mode (fixtures configured, no nodes listed); starting."},
      {"auto, nothing on the LAN", "dmx: {enabled: auto}\n", {}, {}, false, false,
       "DMX auto: no Art-Net nodes detected on LAN; skipping DMX output."},
      {"auto, nodes discovered", "dmx: {enabled: auto}\n", {}, {"10.9.0.7", "10.9.0.8"}, true, false,
       "DMX auto: discovered 2 Art-Net node(s) (10.9.0.7, 10.9.0.8)."},
      {"disabled", "dmx: {enabled: false, nodes: [{ip: 10.9.0.5}]}\n", {{"10.9.0.5", true}}, {}, false, false,
       "DMX: disabled in config."},
      {"disabled as quoted text, with fixtures", "dmx: {enabled: \"false\"}\nfixtures:" + std::string(PAR), {}, {},
       false, false, "DMX: disabled in config."},
      {"disabled as \"off\"", "dmx: {enabled: \"Off\", nodes: [{ip: 10.9.0.5}]}\n", {{"10.9.0.5", true}}, {}, false,
       false, "DMX: disabled in config."},
      {"sACN under auto needs no poll", "dmx: {enabled: auto, protocol: sACN}\n", {}, {}, false, true,
       "DMX: sACN sender ready"},
      {"both", "dmx: {enabled: true, protocol: both}\n", {}, {}, true, true, "DMX: no nodes configured \u2014 broadcasting to LAN."},
  };
  for (const Case& c : cases) {
    Boot boot;
    // A row with a faulty config would test validation instead of the start decision. Being an
    // ASSERT, it also ends the test, so later rows don't run.
    ASSERT_TRUE(boot.config(c.yaml).empty()) << c.what;
    boot.net->answers = c.answers;
    boot.net->discovered = c.discovered;
    boot.ctx.subsystems->permission_gate.set();
    _init_subsystems(boot.ctx);
    // Both holders are compared in every row, so a sender that starts when it shouldn't fails the
    // test as much as a missing one.
    EXPECT_EQ(boot.ctx.subsystems->artnet_sender.get() != nullptr, c.artnet) << c.what;
    EXPECT_EQ(boot.ctx.subsystems->sacn_sender.get() != nullptr, c.sacn) << c.what;
    EXPECT_NE(boot.ctx.subsystems->role_engine.get(), nullptr) << c.what << ": the role engine exists without DMX";
    if (c.line) {
      EXPECT_TRUE(boot.logged(c.line)) << c.what << ": missing \"" << c.line << "\"";
    }
    if (!c.artnet && !c.sacn) {
      EXPECT_TRUE(boot.net->sent.empty()) << c.what << ": nothing may be sent without a sender";
    }
  }
}

TEST(BootDmx, started_senders_black_out_every_universe_to_its_node) {
  Boot boot;
  boot.config("dmx: {enabled: auto, nodes: [{ip: 10.9.0.5, universe: 0}]}\nfixtures:" + std::string(PAR));
  boot.net->answers = {{"10.9.0.5", true}};
  boot.ctx.subsystems->permission_gate.set();
  _init_subsystems(boot.ctx);
  ASSERT_NE(boot.ctx.subsystems->artnet_sender.get(), nullptr);
  EXPECT_TRUE(boot.logged("Fixtures: 1 configured"));
  EXPECT_TRUE(boot.logged("DMX: Art-Net sender ready"));
  // Universe 0 goes to its node, the fixture's universe 2 (ensured from the rig) is broadcast.
  const auto targets = artdmx_targets(*boot.net);
  // Two packets for universe 0 go to its node and two for universe 2 go to the broadcast address,
  // as each universe is blacked out twice.
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "10.9.0.5"), 2);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "255.255.255.255"), 2);
  {
    // The scope ends before stop() below. A packet sent while stopping would need this same mutex
    // in the sink, and holding it here could block the sender for good.
    std::lock_guard<std::mutex> lock(boot.net->mutex);
    for (const auto& [to, bytes] : boot.net->sent) {
      if (artnet_opcode(bytes) != ARTNET_OPCODE_DMX) continue;
      // An ArtDmx packet has an 18-byte header, so the channel values start at offset 18. The
      // header itself isn't zero and has to be skipped.
      EXPECT_TRUE(std::all_of(bytes.begin() + 18, bytes.end(), [](std::uint8_t b) { return b == 0; }));
    }
  }
  ASSERT_EQ(boot.ctx.subsystems->fixtures.get()->size(), 1U);
  boot.ctx.subsystems->artnet_sender.get()->stop();
}

TEST(BootDmx, enabled_true_skips_the_auto_poll_and_warns_about_silent_nodes) {
  Boot boot;
  boot.config("dmx: {enabled: true, nodes: [{ip: 10.9.0.5}, {ip: 10.9.0.6, universe: 1}, {ip: 10.9.0.7}]}\n");
  boot.net->answers = {{"10.9.0.6", true}};
  boot.ctx.subsystems->permission_gate.set();
  _init_subsystems(boot.ctx);
  ASSERT_NE(boot.ctx.subsystems->artnet_sender.get(), nullptr);
  EXPECT_EQ(boot.net->probes, 1) << "only the poll after the start";
  EXPECT_TRUE(boot.logged("  Art-Net node 10.9.0.5 did not respond to ArtPoll."));
  EXPECT_TRUE(boot.logged("  Art-Net node 10.9.0.7 did not respond to ArtPoll."));
  EXPECT_FALSE(boot.logged("  Art-Net node 10.9.0.6 did not respond to ArtPoll."));
  const auto notes = boot.ctx.state->get_notifications();
  // The log gets one line per silent node, but the notification is a single one that joins their
  // addresses in config order.
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_EQ(notes[0].key, "artnet_unreachable");
  EXPECT_EQ(notes[0].level, "warn");
  EXPECT_EQ(notes[0].title, "Art-Net: some nodes unreachable");
  EXPECT_EQ(notes[0].detail,
            "ArtPoll got no reply from 10.9.0.5, 10.9.0.7. Check the node is powered on and on the same subnet, or "
            "remove it from the DMX tab to fall back to LAN broadcast.");
  boot.ctx.subsystems->artnet_sender.get()->stop();
}

TEST(BootDmx, no_dmx_option_neither_polls_nor_logs) {
  Boot boot;
  // Disabled on purpose: the option has to win before the config is looked at, otherwise the
  // "disabled in config" line would appear.
  boot.config("dmx: {enabled: false}\n");
  auto args = std::make_shared<CommandLine>();
  args->no_dmx = true;
  boot.ctx.args = args;
  boot.ctx.subsystems->permission_gate.set();
  _init_subsystems(boot.ctx);
  EXPECT_FALSE(boot.logged("DMX: disabled in config."));
  // Neither counter can be negative, so a sum of zero proves that both are zero.
  EXPECT_EQ(boot.net->probes + boot.net->discoveries, 0);
  EXPECT_NE(boot.ctx.subsystems->role_engine.get(), nullptr);
}

TEST(BootDmx, a_stop_during_the_node_poll_starts_nothing_after_it) {
  Boot boot;
  boot.config("dmx: {enabled: auto, nodes: [{ip: 10.9.0.5}]}\n");
  boot.net->answers = {{"10.9.0.5", true}};
  // A working input device is offered, so a missing audio engine below can only come from the stop
  // and not from a failed start.
  boot.host->default_input = 0;
  boot.host->list = {test::input(0, "USB Audio")};
  // Keeps the original factory, so the wrapper adds the shutdown and leaves the other hooks as
  // they were.
  auto inner = boot.ctx.dmx_hooks;
  boot.ctx.dmx_hooks = [inner, shutdown = boot.shutdown] {
    DmxBootHooks hooks = inner();
    auto probe = hooks.probe;
    hooks.probe = [probe, shutdown](const std::vector<std::string>& ips) {
      shutdown->set();  // the user quits while the poll waits
      // The poll still reports the node as reachable. The role engine is therefore missing because
      // of the stop, not because of a silent node.
      return probe(ips);
    };
    return hooks;
  };
  boot.ctx.subsystems->permission_gate.set();
  _init_subsystems(boot.ctx);
  EXPECT_TRUE(boot.ctx.subsystems->init_complete.is_set());
  EXPECT_EQ(boot.ctx.subsystems->role_engine.get(), nullptr);
  EXPECT_EQ(boot.ctx.subsystems->audio_engine.get(), nullptr);
  EXPECT_TRUE(boot.host->opened.empty());
}

TEST(BootDmx, a_failing_node_poll_is_logged_and_later_steps_still_run) {
  Boot boot;
  boot.config("dmx: {enabled: auto, nodes: [{ip: 10.9.0.5}]}\n");
  // Replaces the fake network's hooks altogether. Setting probe alone is enough, as the exception
  // ends the DMX step before a sender is made.
  boot.ctx.dmx_hooks = [] {
    DmxBootHooks hooks;
    hooks.probe = [](const std::vector<std::string>&) -> std::vector<NodeReachability> {
      throw std::runtime_error("no route to host");
    };
    return hooks;
  };
  boot.ctx.subsystems->permission_gate.set();
  _init_subsystems(boot.ctx);
  EXPECT_TRUE(boot.logged("DMX init failed: no route to host"));
  EXPECT_EQ(boot.ctx.subsystems->artnet_sender.get(), nullptr);
  // The exception stays inside the DMX step: its text goes to the log, the role engine is still
  // built and the start still completes.
  EXPECT_NE(boot.ctx.subsystems->role_engine.get(), nullptr);
  EXPECT_TRUE(boot.ctx.subsystems->init_complete.is_set());
}

TEST(BootValidation, errors_are_logged_announced_and_pause_output) {
  Boot boot;
  // A DMX node without an IP, then a fixture (#4, index 3) without a role.
  const auto errors = boot.config(R"(
dmx: {enabled: false, nodes: [{universe: 0}]}
fixtures:
  - {name: A, address: 1, role: bass_pulse, channel_map: {"1": dimmer}}
  - {name: B, address: 2, role: bass_pulse, channel_map: {"1": dimmer}}
  - {name: C, address: 3, role: bass_pulse, channel_map: {"1": dimmer}}
  - {name: "<img src=x onerror=alert(1)>", address: 4, channel_map: {"1": dimmer}}
)");
  ASSERT_EQ(errors.size(), 2U);
  // Called directly with the errors from the load, so neither the gate nor the other start steps
  // play a part.
  _surface_validation_errors(*boot.ctx.state, *boot.ctx.subsystems, errors);
  EXPECT_TRUE(boot.logged(errors[0].message));
  EXPECT_TRUE(boot.logged(errors[1].message));
  const auto notes = boot.ctx.state->get_notifications();
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_EQ(notes[0].key, "config_validation");
  EXPECT_EQ(notes[0].level, "error");
  EXPECT_EQ(notes[0].title, "Config has errors \u2014 output paused");
  // Two errors give one notification: the first message in full and the rest as a count, here 2 -
  // 1 = 1.
  EXPECT_EQ(notes[0].detail, errors[0].message + " (+1 more)");
  ASSERT_EQ(notes[0].actions.size(), 1U);
  // The index counts from zero in the config's fixture list. Fixtures A, B and C take 0 to 2, so
  // the one without a role is 3.
  EXPECT_EQ(notes[0].actions[0],
            (Json{{"id", "open_fixture_editor"}, {"label", "Fix in DMX Fixtures"}, {"fixture_index", 3}}));
  EXPECT_TRUE(boot.ctx.subsystems->output_paused());
  EXPECT_EQ(boot.ctx.subsystems->output_paused_reason(), "Config validation errors at startup");

  // One error that is not a fixture's: its message alone, no action.
  Boot single;
  const auto dmx_error = *std::find_if(errors.begin(), errors.end(), [](const auto& e) { return e.stage == "dmx"; });
  _surface_validation_errors(*single.ctx.state, *single.ctx.subsystems, {dmx_error});
  const auto one = single.ctx.state->get_notifications();
  ASSERT_EQ(one.size(), 1U);
  EXPECT_EQ(one[0].detail, dmx_error.message);
  EXPECT_TRUE(one[0].actions.empty());
}

}  // namespace
}  // namespace beatforge
