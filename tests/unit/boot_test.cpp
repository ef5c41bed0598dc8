/*
 * Runs subsystem start-up against a fake audio host and checks three outcomes: stopped at the
 * closed permission gate, started, and failed. Boot builds the context that _init_subsystems
 * receives; a test sets the host's devices and the gate before the call. What happened is read
 * back through that shared context: the audio holder, the log and notifications of the show state,
 * and the engines handed to the start callback.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "audio/engine.h"
#include "core/command_line.h"
#include "core/state.h"
#include "core/subsystem_init.h"
#include "audio_fakes.h"

namespace beatforge {
namespace {

// The callbacks stored in ctx capture this, so a Boot must stay where it was built; a copy's
// callbacks would still reach into the first object.
struct Boot {
  std::shared_ptr<test::FakeHost> host = std::make_shared<test::FakeHost>();
  std::shared_ptr<Event> shutdown = std::make_shared<Event>();
  BootContext ctx;
  std::vector<std::shared_ptr<AudioEngine>> attached;

  explicit Boot(Platform platform = Platform::Linux) {
    ctx.state = std::make_shared<ShowState>();
    ctx.config = std::make_shared<BeatforgeConfig>();
    ctx.args = std::make_shared<CommandLine>();
    ctx.subsystems = std::make_shared<Subsystems>();
    ctx.shutdown = shutdown;
    ctx.platform = platform;
    ctx.audio_backends = [this, platform] {
      AudioBackends b;
      b.host = host;
      b.platform = platform;
      b.out = [](const std::string&) {};
      return b;
    };
    ctx.on_audio_started = [this](std::shared_ptr<AudioEngine> e) { attached.push_back(e); };
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& e : ctx.state->recent_log(100)) out.push_back(e.message);
    return out;
  }
};

TEST(Boot, waits_for_the_gate_and_a_stop_skips_every_step) {
  Boot boot;
  // With a usable input present, the empty holder below can come from the stop alone, not from a
  // missing device.
  boot.host->default_input = 0;
  boot.host->list = {test::input(0, "USB Audio")};
  // The call blocks until the gate opens or shutdown is set, so it needs its own thread; join
  // comes before the results are read.
  std::thread engine([&] { _init_subsystems(boot.ctx); });
  EXPECT_FALSE(boot.ctx.subsystems->init_complete.wait(0.05));  // held by the closed gate
  boot.shutdown->set();
  engine.join();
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
  ASSERT_NE(audio, nullptr);
  ASSERT_NE(boot.ctx.subsystems->reactive.get(), nullptr);
  ASSERT_EQ(boot.attached.size(), 1U);
  EXPECT_EQ(boot.ctx.state->audio_device_name.get(), boot.attached[0]->get_device_name());
  EXPECT_EQ(boot.log().back(), "Audio: " + boot.attached[0]->get_device_name());

  // A loud mid tone through the capture callback: the reactive engine writes the frame.
  std::vector<float> block(1470 * 2);
  for (int n = 0; n < 40; ++n) {
    for (std::size_t i = 0; i < 1470; ++i) {
      // The phase counts on from n * 1470, so the sine has no jump where two blocks meet. 40
      // blocks of 1470 frames at 44100 Hz make about 1.33 s of sound.
      const float v = 0.5F * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 990.5 * (n * 1470 + i) / 44100.0));
      block[2 * i] = v;
      block[2 * i + 1] = v;
    }
    boot.host->last_callback(block.data(), 1470, 2);
  }
  // The frames may be processed after the callback has returned, so the tick is polled, with a
  // deadline that turns a stall into a failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (boot.ctx.state->frame.tick.load() < 40 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(boot.ctx.state->frame.tick.load(), 40);
  EXPECT_GT(boot.ctx.state->frame.smoothed.load()[1], 0.0);
  audio->stop();
}

TEST(Boot, audio_failure_is_logged_and_only_macos_shows_the_microphone_banner) {
  for (Platform platform : {Platform::Linux, Platform::Darwin}) {
    Boot boot(platform);  // no default input device
    boot.ctx.subsystems->permission_gate.set();
    _init_subsystems(boot.ctx);
    EXPECT_EQ(boot.ctx.subsystems->audio_engine.get(), nullptr);
    EXPECT_EQ(boot.log().back().rfind("Audio engine failed to start", 0), 0U) << boot.log().back();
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

}  // namespace
}  // namespace beatforge
