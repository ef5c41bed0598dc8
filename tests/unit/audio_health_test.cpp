/*
 * Checks the loopback health verdict as a table of plain inputs, with the time passed in, and the
 * calibration tone both as samples and as a round trip. For the round trip the fake host's play()
 * feeds a real engine directly, so no sound device is needed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "audio/calibrate.h"
#include "audio/engine.h"
#include "audio/mac_health.h"
#include "audio_fakes.h"

namespace beatforge {
namespace {

using test::input;

TEST(LoopbackHealth, decision_table) {
  const std::vector<AudioDeviceInfo> mac = {input(0, "MacBook Pro Microphone", "Core Audio"),
                                            input(1, "BlackHole 2ch", "Core Audio")};
  const double now = 1000.0;
  struct Case {
    Platform platform;
    std::vector<AudioDeviceInfo> devices;
    std::optional<EngineSignalState> engine;
    std::string backend;
    std::string status;
  };
  // Engine states read as start time, then time of the last signal, with 0 for not yet. The grace
  // is 5 s: started 3 s ago is still warming_up, 6 s ago is no_signal, and a start of 0 counts as
  // warming_up although now is 1000. Once a signal was seen, even 300 s ago, the answer is ok.
  const Case cases[] = {
      {Platform::Linux, mac, std::nullopt, "auto", "not_mac"},
      {Platform::Win32, mac, std::nullopt, "auto", "not_mac"},
      {Platform::Darwin, {input(0, "MacBook Pro Microphone")}, std::nullopt, "auto", "no_loopback"},
      {Platform::Darwin, mac, std::nullopt, "device:MacBook Pro Microphone", "loopback_not_selected"},
      {Platform::Darwin, mac, std::nullopt, "pulseaudio", "loopback_not_selected"},
      {Platform::Darwin, mac, std::nullopt, "device:blackhole", "ok"},
      {Platform::Darwin, mac, std::nullopt, "DEVICE:BLACKHOLE", "ok"},
      {Platform::Darwin, mac, std::nullopt, "", "ok"},
      {Platform::Darwin, mac, EngineSignalState{now - 3.0, 0.0}, "auto", "warming_up"},
      {Platform::Darwin, mac, EngineSignalState{now - 6.0, 0.0}, "auto", "no_signal"},
      {Platform::Darwin, mac, EngineSignalState{0.0, 0.0}, "auto", "warming_up"},
      {Platform::Darwin, mac, EngineSignalState{now - 600.0, now - 300.0}, "virtual-thing", "ok"},
  };
  for (const auto& c : cases) {
    const Json h = check_health(c.platform, c.devices, c.engine, c.backend, 5.0, now);
    EXPECT_EQ(h["status"], c.status) << c.backend;
    EXPECT_EQ(h["backend"], c.backend);
    // The not_mac rows pass BlackHole in their device list too, so the empty result shows that
    // loopbacks are not reported off macOS.
    if (c.status == "not_mac" || c.status == "no_loopback") {
      EXPECT_TRUE(h["loopbacks"].empty());
    }
  }
  const Json seen = check_health(Platform::Darwin, mac, EngineSignalState{now - 60.0, now - 2.5}, "auto", 5.0, now);
  EXPECT_EQ(seen["details"], "Signal seen 2.5s ago.");
  EXPECT_DOUBLE_EQ(seen["seconds_since_signal"].get<double>(), 2.5);
  // The microphone at index 0 must be left out; 1 is the device's own index, not its place in the
  // result.
  EXPECT_EQ(seen["loopbacks"], (Json::array({Json{{"index", 1}, {"name", "BlackHole 2ch"}}})));
}

TEST(Calibration, tone_shape) {
  const auto tone = make_calibration_tone(440.0, 1.5, 0.2, 44100);
  ASSERT_EQ(tone.size(), 66150U);
  // The envelope starts and ends at exactly zero, so playback has no jump that would click.
  EXPECT_EQ(tone[0], 0.0f);
  EXPECT_EQ(tone.back(), 0.0f);
  // Mid-tone: full envelope.
  const double t = 30000.0 / 44100;
  EXPECT_NEAR(tone[30000], 0.2 * std::sin(2 * std::numbers::pi * 440.0 * t), 1e-6);
  // Sample 441 lies in the 882-sample fade-in: envelope 441/881.
  const double t2 = 441.0 / 44100;
  EXPECT_NEAR(tone[441], 0.2 * (441.0 / 881.0) * std::sin(2 * std::numbers::pi * 440.0 * t2), 1e-6);
  // A 0.05 s tone (2205 samples) gets a fade of at most a quarter: 551 samples, so sample 551 is unfaded.
  const auto shorty = make_calibration_tone(440.0, 0.05, 0.2, 44100);
  // A full 882-sample fade would put this sample at 551/881, about 0.63 of its height, so the
  // tight tolerance tells the two apart.
  const double t3 = 551.0 / 44100;
  EXPECT_NEAR(shorty[551], 0.2 * std::sin(2 * std::numbers::pi * 440.0 * t3), 1e-6);
}

struct PlayingHost : test::FakeHost {
  std::function<void()> on_play;
  std::string play_error;
  // Replaces the counting version, so played stays 0; play_error wins over on_play.
  void play(const std::vector<float>&, int) override {
    if (!play_error.empty()) throw PortAudioError(play_error);
    if (on_play) on_play();
  }
};

TEST(Calibration, success_when_the_engine_hears_the_tone_and_failures_otherwise) {
  PlayingHost host;
  EXPECT_EQ(play_calibration_tone(nullptr, host)["error"], "No audio engine running");

  AudioBackends none;
  AudioEngine engine({}, none);
  host.on_play = [&] {
    std::vector<float> tone(1470);
    // At 44100 samples a second this is about 983 Hz, not the 440 Hz asked for below, so success
    // rests on a signal arriving, not on its pitch.
    for (std::size_t k = 0; k < tone.size(); ++k) tone[k] = static_cast<float>(0.5 * std::sin(0.14 * k));
    for (int i = 0; i < 3; ++i) engine.process_interleaved(tone.data(), tone.size(), 1);
  };
  const Json ok = play_calibration_tone(&engine, host, 440.0, 0.05);
  EXPECT_EQ(ok["success"], true) << ok.dump();
  EXPECT_EQ(ok["tone_played"], true);
  // The engine is fresh, so there is no earlier signal to report.
  EXPECT_TRUE(ok["seconds_before"].is_null());
  EXPECT_TRUE(ok["seconds_after"].is_number());
  EXPECT_TRUE(ok["error"].is_null());

  host.on_play = nullptr;  // nothing reaches the engine this time
  // The same engine has already heard the run before, so this also shows that an old signal does
  // not pass for the new tone.
  const Json unheard = play_calibration_tone(&engine, host, 440.0, 0.05);
  EXPECT_EQ(unheard["success"], false);
  EXPECT_EQ(unheard["tone_played"], true);
  EXPECT_NE(unheard["error"].get<std::string>().find("Tone played but no signal reached Beatforge."),
            std::string::npos);

  host.play_error = "Device unavailable";
  const Json failed = play_calibration_tone(&engine, host, 440.0, 0.05);
  EXPECT_EQ(failed["tone_played"], false);
  EXPECT_EQ(failed["error"], "Tone playback failed: Device unavailable");
}

}  // namespace
}  // namespace beatforge
