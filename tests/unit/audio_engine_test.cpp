/*
 * Checks the audio engine from raw samples to band levels, and from choosing an input to losing it
 * and getting it back. Analysis tests call process_interleaved on the test's own thread. Start
 * tests go through start with fake backends, push blocks into the captured callback and poll
 * frames_analyzed, because a worker thread does the analysis. The loss tests also wait for changes
 * told by the engine's watch thread. Objects used by the engine's callbacks are declared before
 * it, so that they outlive it.
 */
#include "audio/engine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <numbers>
#include <atomic>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "audio/analyzer.h"
#include "audio/pipewire.h"
#include "audio_fakes.h"
#include "support/temp_dir.h"
#include "platform/clock.h"

namespace beatforge {
namespace {

using test::FakeHost;
using test::FakeMonitor;
using test::input;

// Passing the number of samples already made as offset continues the phase, so consecutive blocks
// join into one unbroken tone without clicks at the seams.
std::vector<float> sine(double freq, int rate, std::size_t n, double amp, std::size_t offset = 0) {
  std::vector<float> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    out[k] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(k + offset) / rate));
  }
  return out;
}

struct Captured {
  std::vector<std::string> lines;
  // The sink holds a pointer to this object, so the object must stay in place and outlive an
  // engine that prints to it.
  LineSink sink() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

// The loopback backend is left unset, and the monitor is too unless one is given. The host may be
// null for tests that feed samples directly or fail before a device is opened.
AudioBackends fake_backends(std::shared_ptr<FakeHost> host, Captured& out, Platform platform = Platform::Linux,
                            std::shared_ptr<MonitorBackend> monitor = nullptr) {
  AudioBackends b;
  b.host = std::move(host);
  b.platform = platform;
  b.monitor = std::move(monitor);
  b.out = out.sink();
  return b;
}

// A bin is rate / 2048 wide, 21.53 Hz at 44100 and 23.44 Hz at 48000, so the bin numbers must
// shift to keep the bands at about the same frequencies: 11 * 21.53 is 237 Hz and 10 * 23.44 is
// 234 Hz. Each band starts at the number where the one before ends, and bin 0, the constant part,
// is left out.
TEST(AudioAnalysis, band_bin_ranges_at_44100_and_48000) {
  EXPECT_EQ(band_bin_ranges(44100, 2048), (BandBins{BinRange{1, 11}, BinRange{11, 185}, BinRange{185, 743}}));
  EXPECT_EQ(band_bin_ranges(48000, 2048), (BandBins{BinRange{1, 10}, BinRange{10, 170}, BinRange{170, 682}}));
  // One hop is the rate divided by the frames per second, here 44100 / 30.
  EXPECT_EQ(hop_size_for(44100, 30), 1470);
  EXPECT_EQ(hop_size_for(48000, 30), 1600);
}

TEST(AudioAnalysis, blackman_window_is_the_symmetric_one) {
  // With three points the symmetric form divides by 2, so the ends are 0.42 - 0.5 + 0.08 = 0 and
  // the middle is 0.42 + 0.5 + 0.08 = 1. A periodic window, which divides by 3, would not end in
  // 0.
  const auto w3 = blackman_window(3);
  EXPECT_NEAR(w3[0], 0.0, 1e-7);
  EXPECT_NEAR(w3[1], 1.0, 1e-7);
  EXPECT_NEAR(w3[2], 0.0, 1e-7);
  const auto w = blackman_window(2048);
  for (int k = 0; k < 1024; ++k) ASSERT_FLOAT_EQ(w[k], w[2047 - k]) << k;
  // w[n] = 0.42 - 0.5 cos(2 pi n / 2047) + 0.08 cos(4 pi n / 2047) at n = 512
  const double x = 2.0 * std::numbers::pi * 512 / 2047;
  EXPECT_NEAR(w[512], 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2 * x), 1e-6);
}

// Frames keep coming in silence, one per hop, with every band at 0 even though the running average
// is 0 as well. Silence does not count as a signal, so the timestamp stays 0.0 and there is no
// elapsed time to report.
TEST(AudioAnalysis, silence_gives_zero_intensities_and_no_signal) {
  Captured out;
  AudioEngine engine({}, fake_backends(nullptr, out));
  std::vector<Triple> frames;
  engine.set_on_frame([&](const Triple& b) { frames.push_back(b); });
  const std::vector<float> zeros(1470, 0.0f);
  for (int i = 0; i < 40; ++i) engine.process_interleaved(zeros.data(), zeros.size(), 1);
  ASSERT_EQ(frames.size(), 40U);
  EXPECT_EQ(frames.back(), (Triple{0.0, 0.0, 0.0}));
  EXPECT_EQ(engine.agc_baseline(), (Triple{0.0, 0.0, 0.0}));
  EXPECT_EQ(engine.last_signal_ts(), 0.0);
  EXPECT_FALSE(engine.seconds_since_signal().has_value());
}

// A call gives at most one frame, however long its block is. Samples beyond a hop still count
// towards the next one: with blocks of 1000 the second call reaches 2000 and gives a frame, and
// the 530 left over plus 1000 make 1530, enough for another.
TEST(AudioAnalysis, hop_blocks_give_one_frame_each_and_long_blocks_one_frame) {
  struct Case {
    std::size_t block;
    int blocks;
    int frames;
  };
  // 1470-sample blocks: one frame each. 735: every second block. 4096: one per block.
  for (const Case& c : {Case{1470, 10, 10}, Case{735, 10, 5}, Case{4096, 3, 3}, Case{1000, 3, 2}}) {
    Captured out;
    AudioEngine engine({}, fake_backends(nullptr, out));
    const auto block = sine(440.0, 44100, c.block, 0.5);
    int produced = 0;
    for (int i = 0; i < c.blocks; ++i) produced += engine.process_interleaved(block.data(), block.size(), 1) ? 1 : 0;
    EXPECT_EQ(produced, c.frames) << "block " << c.block;
  }
}

TEST(AudioAnalysis, steady_mid_tone_settles_at_the_level_of_its_own_average) {
  // 990.5 Hz sits exactly on bin 46 (990.5 / 21.533 = 46.0): a mids tone. A band at its running
  // average has ratio 1: ((1 - 0.7) * 1.5) ^ 0.7 = 0.45 ^ 0.7 = 0.5720.
  Captured out;
  AudioEngine engine({}, fake_backends(nullptr, out));
  Triple last{};
  engine.set_on_frame([&](const Triple& b) { last = b; });
  std::size_t offset = 0;
  // 330 hops are 11 seconds of audio at 30 frames per second, which gives the running average time
  // to settle on the tone.
  for (int i = 0; i < 330; ++i) {
    // The offset keeps the tone continuous. Restarting the phase in each block would spread energy
    // into other bins and disturb the level.
    const auto block = sine(990.5, 44100, 1470, 0.5, offset);
    offset += 1470;
    engine.process_interleaved(block.data(), block.size(), 1);
  }
  EXPECT_NEAR(last[1], std::pow(0.45, 0.7), 2e-3);
  EXPECT_GT(engine.agc_baseline()[1], 0.0);
  EXPECT_GT(engine.last_signal_ts(), 0.0);
  ASSERT_TRUE(engine.seconds_since_signal().has_value());
  EXPECT_GE(*engine.seconds_since_signal(), 0.0);
}

// A NaN that got into a running average would stay there for good, so bad samples have to be
// replaced before the analysis. Five blocks are sent to show that later frames are finite as well.
TEST(AudioAnalysis, non_finite_samples_are_replaced_by_zero) {
  Captured out;
  AudioEngine engine({}, fake_backends(nullptr, out));
  Triple last{};
  engine.set_on_frame([&](const Triple& b) { last = b; });
  std::vector<float> poisoned = sine(990.5, 44100, 1470, 0.5);
  poisoned[100] = std::nanf("");
  poisoned[200] = INFINITY;
  poisoned[300] = -INFINITY;
  for (int i = 0; i < 5; ++i) engine.process_interleaved(poisoned.data(), poisoned.size(), 1);
  for (double v : engine.agc_baseline()) EXPECT_TRUE(std::isfinite(v));
  for (double v : last) EXPECT_TRUE(std::isfinite(v));
  // The rest of the block still counts: a block thrown away as a whole would leave this at 0.
  EXPECT_GT(engine.agc_baseline()[1], 0.0);
}

// The tone is in the second channel alone. A baseline of zero shows that this channel is neither
// used nor mixed in.
TEST(AudioAnalysis, stereo_blocks_use_the_first_channel) {
  Captured out;
  AudioEngine engine({}, fake_backends(nullptr, out));
  const auto tone = sine(990.5, 44100, 1470, 0.5);
  std::vector<float> stereo(2 * tone.size());
  for (std::size_t k = 0; k < tone.size(); ++k) {
    stereo[2 * k] = 0.0f;      // first channel silent
    stereo[2 * k + 1] = tone[k];
  }
  // The length is given in frames, half the number of floats in the buffer.
  engine.process_interleaved(stereo.data(), tone.size(), 2);
  EXPECT_EQ(engine.agc_baseline(), (Triple{0.0, 0.0, 0.0}));
}

// The host has no devices and no default, so opening fails. The error is kept for the caller and
// also printed with a prefix.
TEST(AudioEngineStart, no_default_input_gives_a_clean_last_error) {
  Captured out;
  auto host = std::make_shared<FakeHost>();
  AudioEngine engine({}, fake_backends(host, out));
  EXPECT_FALSE(engine.start());
  EXPECT_FALSE(engine.running());
  EXPECT_EQ(engine.last_error().value_or(""),
            "Failed to open audio stream (device=default, backend=auto): PortAudioError: No default input device "
            "available");
  // Ends the test if too little was printed, because the next check indexes the second line from
  // the end.
  ASSERT_GE(out.lines.size(), 2U);
  EXPECT_EQ(out.lines[out.lines.size() - 2], "[AudioEngine] " + *engine.last_error());
  // Then, once, what the user can do about it.
  const std::string hint =
      "[AudioEngine] No audio input: start PulseAudio or PipeWire to follow what this computer plays, pick an input "
      "in the dashboard, or play a file with --audio-file PATH.";
  EXPECT_EQ(out.lines.back(), hint);
  // Fails again in the same way, and the hint must still have been printed just once.
  EXPECT_FALSE(engine.start());
  EXPECT_EQ(std::count(out.lines.begin(), out.lines.end(), hint), 1);
  engine.stop();  // safe when nothing is open
}

TEST(AudioEngineStart, portaudio_stream_frames_reach_the_worker_and_stop_keeps_the_agc) {
  Captured out;
  auto host = std::make_shared<FakeHost>();
  host->list = {input(0, "Monitor of Built-in Audio", "ALSA")};
  AudioEngine engine({}, fake_backends(host, out));
  ASSERT_TRUE(engine.start()) << engine.last_error().value_or("");
  // The monitor is opened by its index, not through the library's default input.
  EXPECT_EQ(host->opened, (std::vector<std::optional<int>>{0}));
  EXPECT_TRUE(engine.running());
  EXPECT_GT(engine.started_ts(), 0.0);
  EXPECT_EQ(engine.get_device_name(), "Monitor of Built-in Audio");

  const auto block = sine(990.5, 44100, 1470, 0.5);
  // The blocks arrive back to back, much faster than real time. The count below must be exactly
  // 20, so none may be dropped or merged on the way to the worker.
  for (int i = 0; i < 20; ++i) host->last_callback(block.data(), block.size(), 1);
  const double deadline = mono_now() + 10.0;
  while (engine.frames_analyzed() < 20 && mono_now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(engine.frames_analyzed(), 20);
  // Read once the worker has handled every block, so that nothing changes it between here and the
  // restart.
  const Triple before = engine.agc_baseline();
  engine.stop();
  EXPECT_TRUE(host->stream_stopped);
  EXPECT_FALSE(engine.running());
  ASSERT_TRUE(engine.start());
  // Stopping and starting keeps the learned level, so the bands need not adapt again from zero.
  EXPECT_EQ(engine.agc_baseline(), before);
  engine.stop();
}

// Neither host device has a monitor's name, so when the monitor cannot start, the library's
// default input is what remains.
TEST(AudioEngineStart, linux_monitor_is_preferred_for_auto_and_falls_back_when_parec_fails) {
  Captured out;
  auto host = std::make_shared<FakeHost>();
  host->list = {input(0, "pulse"), input(1, "default")};
  host->default_input = 1;
  auto monitor = std::make_shared<FakeMonitor>();
  {
    // The inner scope destroys this engine before the second one uses the same host and monitor.
    // With the monitor running, the host must not have been asked for a stream.
    AudioEngine engine({}, fake_backends(host, out, Platform::Linux, monitor));
    ASSERT_TRUE(engine.start());
    EXPECT_EQ(engine.get_device_name(), "PipeWire: bf_null.monitor");
    EXPECT_TRUE(host->opened.empty());
    EXPECT_EQ(out.lines.front(), "  Using PipeWire/PulseAudio monitor (parec)");
  }
  monitor->start_fails = true;
  // Cleared so that the first line checked below comes from the second engine.
  out.lines.clear();
  AudioEngine engine({}, fake_backends(host, out, Platform::Linux, monitor));
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(engine.get_device_name(), "System Default");
  EXPECT_EQ(host->opened.size(), 1U);
  ASSERT_GE(out.lines.size(), 1U);
  EXPECT_NE(out.lines[0].find("PipeWire capture failed"), std::string::npos);
}

TEST(AudioEngineStart, monitor_path_is_skipped_for_explicit_devices_and_other_platforms) {
  struct Case {
    std::string backend;
    Platform platform;
  };
  for (const Case& c : {Case{"device:usb", Platform::Linux}, Case{"jack", Platform::Linux},
                        Case{"auto", Platform::Darwin}}) {
    Captured out;
    auto host = std::make_shared<FakeHost>();
    // One device serves the three cases: it matches "usb" by its name and "jack" by its host API,
    // and it is the default on Darwin. Each start can succeed without the monitor.
    host->list = {input(0, "USB Audio", "JACK Audio Connection Kit")};
    host->default_input = 0;
    auto monitor = std::make_shared<FakeMonitor>();
    AudioEngineConfig config;
    config.backend = c.backend;
    AudioEngine engine(config, fake_backends(host, out, c.platform, monitor));
    ASSERT_TRUE(engine.start());
    EXPECT_EQ(monitor->starts, 0) << c.backend;
  }
}

// The wording depends on how the microphone was reached. A device that was asked for by name gives
// "Using", while "auto" finding nothing better gives "Falling back" and says that no loopback was
// found.
TEST(AudioEngineStart, microphone_warnings) {
  Captured out;
  auto host = std::make_shared<FakeHost>();
  host->list = {input(0, "MacBook Pro Microphone", "Core Audio")};
  host->default_input = 0;
  AudioEngineConfig config;
  config.backend = "device:macbook";
  {
    // This engine is gone before the output is cleared, so nothing it prints can mix with the
    // second engine's lines.
    AudioEngine engine(config, fake_backends(host, out, Platform::Darwin));
    ASSERT_TRUE(engine.start());
  }
  EXPECT_EQ(out.lines, (std::vector<std::string>{"  \u26a0 Warning: Using microphone 'MacBook Pro Microphone'",
                                                 "    For best results, use a loopback/monitor source or line-in.",
                                                 "    Set audio.backend in config.yaml to 'device:<name>' to override."}));
  out.lines.clear();
  AudioEngine engine({}, fake_backends(host, out, Platform::Darwin));
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(out.lines.size(), 3U);
  EXPECT_EQ(out.lines[0], "  \u26a0 Warning: Falling back to microphone 'MacBook Pro Microphone'");
  EXPECT_EQ(out.lines[1], "    No loopback/monitor source found.");
}

// The request fails with its own message instead of trying another input, and the message is both
// kept and printed.
TEST(AudioEngineStart, wasapi_loopback_on_linux_fails_cleanly) {
  Captured out;
  auto host = std::make_shared<FakeHost>();
  AudioEngineConfig config;
  config.backend = "wasapi-loopback";
  AudioEngine engine(config, fake_backends(host, out));
  EXPECT_FALSE(engine.start());
  EXPECT_EQ(engine.last_error().value_or(""), "WASAPI loopback requested on non-Windows platform");
  EXPECT_EQ(out.lines.back(), "[AudioEngine] WASAPI loopback requested on non-Windows platform");
}

// Keeps the callback it is given, so that the test can act as the sound driver. It ignores the
// requested rates and reports 48000 Hz stereo, which the engine has to adopt.
struct FakeLoopback : LoopbackBackend {
  bool available = true;
  LoopbackCallback callback;
  bool is_available() override { return available; }
  LoopbackOpenResult open_default_loopback(LoopbackCallback cb, int, int) override {
    callback = std::move(cb);
    LoopbackOpenResult r;
    r.stream = std::make_unique<test::FakeSession>(nullptr);
    r.device_name = "Speakers (Realtek(R) Audio)";
    r.sample_rate = 48000;
    r.channels = 2;
    return r;
  }
};

TEST(AudioEngineStart, windows_loopback_switches_to_the_device_rate) {
  Captured out;
  auto host = std::make_shared<FakeHost>();
  auto loopback = std::make_shared<FakeLoopback>();
  AudioBackends b = fake_backends(host, out, Platform::Win32);
  b.loopback = loopback;
  AudioEngine engine({}, b);  // "auto" on Windows is the loopback
  ASSERT_TRUE(engine.start()) << engine.last_error().value_or("");
  // The rate comes from the opened device, and everything derived from it must follow: the hop
  // becomes 48000 / 30 = 1600 and the bin ranges are worked out again.
  EXPECT_EQ(engine.sample_rate(), 48000);
  EXPECT_EQ(engine.hop_size(), 1600);
  EXPECT_EQ(engine.bin_ranges(), band_bin_ranges(48000, 2048));
  EXPECT_EQ(engine.get_device_name(), "System audio (loopback): Speakers (Realtek(R) Audio)");
  // Interleaved stereo bytes through the adapter reach the analysis.
  const auto tone = sine(990.5, 48000, 1600, 0.5);
  std::vector<float> stereo(3200);
  for (std::size_t k = 0; k < 1600; ++k) stereo[2 * k] = stereo[2 * k + 1] = tone[k];
  // The second argument is frames, 1600, not the 3200 floats in the buffer. No channel count is
  // passed, so it has to come from what was reported when the stream was opened.
  loopback->callback(stereo.data(), 1600);
  const double deadline = mono_now() + 10.0;
  while (engine.frames_analyzed() < 1 && mono_now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(engine.frames_analyzed(), 1);
  engine.stop();

  // Both engines share this backend through b, so the change applies to the one created next.
  loopback->available = false;
  AudioEngine missing({}, b);
  EXPECT_FALSE(missing.start());
  EXPECT_NE(missing.last_error().value_or("").find("WASAPI loopback capture component is missing"),
            std::string::npos);
}

// The file's own 48000 Hz sets the hop, 1600 samples, and the name shown is the file name without
// its directory. Five frames are 8000 samples, a sixth of the one second file, so the count is
// reached before the file ends.
TEST(AudioEngineStart, audio_file_replaces_capture_at_its_own_rate) {
  test::TempDir dir;
  const auto wav = test::sox_wav(dir.path(), "tone48k.wav", {"synth", "1", "sine", "990.5", "vol", "0.5"}, 48000, 2);
  Captured out;
  AudioEngineConfig config;
  config.audio_file = wav;
  AudioEngine engine(config, fake_backends(std::make_shared<FakeHost>(), out));
  ASSERT_TRUE(engine.start()) << engine.last_error().value_or("");
  EXPECT_EQ(engine.get_device_name(), "File: tone48k.wav");
  EXPECT_EQ(engine.hop_size(), 1600);
  const double deadline = mono_now() + 10.0;
  while (engine.frames_analyzed() < 5 && mono_now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(engine.frames_analyzed(), 5);
  engine.stop();

  // A file that cannot be opened makes start fail with an error that names it. The host is null
  // here, so there is no capture to fall back on.
  config.audio_file = dir.path() / "missing.wav";
  AudioEngine missing(config, fake_backends(nullptr, out));
  EXPECT_FALSE(missing.start());
  EXPECT_NE(missing.last_error().value_or("").find("missing.wav"), std::string::npos);
}

}  // namespace
}  // namespace beatforge

namespace beatforge {
namespace {

// Holds one frame open inside the callback and calls the engine from outside meanwhile. If those
// calls waited for the frame, the test would hang, because the release comes later on this same
// thread.
TEST(AudioEngineLocks, lifecycle_calls_do_not_wait_for_a_frame_in_progress) {
  Captured out;
  auto host = std::make_shared<test::FakeHost>();
  host->list = {test::input(0, "Monitor of Built-in Audio")};
  AudioEngine engine({}, fake_backends(host, out));
  std::atomic<bool> in_frame{false};
  std::atomic<bool> release{false};
  // Runs on the engine's worker, so both flags are atomic. It reports that the frame has begun and
  // then stays inside it until released.
  engine.set_on_frame([&](const Triple&) {
    in_frame = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(engine.start());
  const auto block = sine(990.5, 44100, 1470, 0.5);
  host->last_callback(block.data(), block.size(), 1);
  const double deadline = mono_now() + 10.0;
  while (!in_frame && mono_now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(in_frame);
  // The frame holds the analysis lock; none of these may need it.
  EXPECT_EQ(engine.backend(), "auto");
  EXPECT_EQ(engine.get_device_name(), "Monitor of Built-in Audio");
  EXPECT_TRUE(engine.running());
  // Stop waits for the frame in progress, so it needs a thread of its own: called here directly,
  // it would block the one thread that can set release.
  std::thread stopper([&] { engine.stop(); });
  // Gives stop time to begin while the frame is still held.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;  // stop finishes once the frame in progress has
  stopper.join();
  EXPECT_FALSE(engine.running());
  // The held frame is completed and counted, not discarded by the stop.
  EXPECT_EQ(engine.frames_analyzed(), 1);
}

// What the engine told about its input, from its watch thread.
struct InputChanges {
  // Guards seen, which the watch thread fills while the test thread reads it.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<InputChange, std::string>> seen;
  std::function<void(InputChange, const std::string&)> callback() {
    return [this](InputChange change, const std::string& detail) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.emplace_back(change, detail);
      cv.notify_all();
    };
  }
  // Waits until `count` changes have been told (a generous bound: a failure, not a timing).
  bool wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before waiting, so changes told earlier count too and a notification
    // cannot be missed.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= count; });
  }
  // Returns a copy made under the lock, since a later change may move the vector's storage. An
  // index that has not been reached throws.
  std::pair<InputChange, std::string> at(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.at(i);
  }
};

// Children of this process that exited and were never reaped.
int zombie_children() {
  int zombies = 0;
  // Walks everything under /proc. Entries that are not processes have no such stat file, and a
  // process may vanish during the walk, so an unreadable one is skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last closing one.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // Skips the parenthesis and the space after it. From "12 (sh) Z 7 ..." this leaves "Z 7 ...",
    // which reads as state Z and parent 7.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' && ppid == getpid()) ++zombies;
  }
  return zombies;
}

// Calls done on this thread about every 5 ms and gives up after 20 seconds. The condition may also
// do work on each call, which the last test uses to keep delivering blocks.
bool wait_until(const std::function<bool()>& done) {
  const double deadline = mono_now() + 20.0;
  while (!done()) {
    if (mono_now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A stand-in sound server on PATH: pactl lists one monitor, parec sends ten blocks of noise and
// then dies, as the recorder does when the sound server goes away (and again after each restart).
TEST(AudioEngineInputLoss, a_recorder_that_dies_is_reaped_silence_fills_the_gap_and_the_input_is_reopened) {
  test::TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    const auto path = dir.path() / name;
    // The stream is a temporary and closes at the end of the statement. The script has to be
    // complete and closed before it is run, as Linux refuses to execute a file that is open for
    // writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  script("pactl", "printf '0\\tsink.in\\tmodule-x\\n1\\tfake_sink.monitor\\tmodule-null-sink.c\\n'");
  script("parec", "head -c 29400 /dev/urandom");  // 10 blocks of 1470 16-bit samples
  // Copied into a string, because setenv may invalidate the pointer that getenv returned. The copy
  // also restores the variable at the end.
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // The directory goes in front so that these scripts win over installed programs. The old path
  // stays behind it because the scripts need tools such as head.
  setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);

  Captured out;
  auto host = std::make_shared<test::FakeHost>();
  AudioBackends b = fake_backends(host, out, Platform::Linux, parec_monitor_backend());
  AudioEngineConfig config;
  config.retry_first_seconds = 0.5;  // long enough for the silence to show
  InputChanges changes;
  // Starts at a value that no frame has set, so 0.0 can come just from a frame that was really
  // silent.
  std::atomic<double> level{-1.0};
  {
    AudioEngine engine(config, b);
    engine.set_on_input_change(changes.callback());
    engine.set_on_frame([&](const Triple& bands) { level = bands[0] + bands[1] + bands[2]; });
    ASSERT_TRUE(engine.start()) << engine.last_error().value_or("");
    ASSERT_TRUE(changes.wait_for(1));
    EXPECT_EQ(changes.at(0), std::make_pair(InputChange::lost, std::string("the capture ended")));
    EXPECT_TRUE(engine.input_lost());
    EXPECT_EQ(zombie_children(), 0) << "the recorder is reaped when it is let go";
    // Frames go on in silence: the bands fall to nothing instead of holding the noise's level.
    EXPECT_TRUE(wait_until([&] { return level.load() == 0.0 || !engine.input_lost(); }));
    // The wait above also ends when the input comes back, so this line is what proves that silence
    // was reached during the gap.
    EXPECT_EQ(level.load(), 0.0);
    ASSERT_TRUE(changes.wait_for(2));
    EXPECT_EQ(changes.at(1), std::make_pair(InputChange::back, std::string("PipeWire: fake_sink.monitor")));
    EXPECT_TRUE(host->opened.empty()) << "the same input is reopened, not the library's default";
    engine.stop();
  }
  // The engine is destroyed by now, so this covers the recorders started after the loss as well as
  // the first one.
  EXPECT_EQ(zombie_children(), 0);
  EXPECT_TRUE(std::any_of(out.lines.begin(), out.lines.end(),
                          [](const std::string& l) { return l.find("Using PipeWire/PulseAudio monitor") != std::string::npos; }));
  setenv("PATH", old_path.c_str(), 1);
}

// A capture that stays open but hands nothing over (a server that hangs, a device unplugged
// under a running stream), then cannot be reopened for a while, then can.
TEST(AudioEngineInputLoss, a_silent_capture_is_lost_after_its_time_out_and_reopened_when_the_server_answers_again) {
  Captured out;
  auto host = std::make_shared<test::FakeHost>();
  auto monitor = std::make_shared<test::FakeMonitor>();
  AudioEngineConfig config;
  // Short times keep the test quick: 0.2 seconds without a block count as a loss, and reopening
  // starts soon afterwards.
  config.loss_seconds = 0.2;
  config.retry_first_seconds = 0.02;
  config.retry_longest_seconds = 0.1;
  InputChanges changes;
  std::atomic<double> level{-1.0};
  // Declared after changes and level, so it is destroyed before them and its threads cannot call
  // into objects that are gone.
  AudioEngine engine(config, fake_backends(host, out, Platform::Linux, monitor));
  engine.set_on_input_change(changes.callback());
  engine.set_on_frame([&](const Triple& bands) { level = bands[0] + bands[1] + bands[2]; });
  ASSERT_TRUE(engine.start());
  // 80 Hz lies between bins 3 and 4, inside the lowest band, so the level is clearly above zero
  // before the loss.
  const auto loud = sine(80.0, 44100, 1470, 0.8);
  for (int i = 0; i < 10; ++i) monitor->deliver(loud);
  ASSERT_TRUE(wait_until([&] { return engine.frames_analyzed() >= 10; }));
  EXPECT_GT(level.load(), 0.1);
  // Set before the loss is noticed, so that the first attempt to reopen already fails.
  monitor->start_fails = true;

  ASSERT_TRUE(changes.wait_for(1));
  // The text carries the configured loss time, so it changes along with loss_seconds.
  EXPECT_EQ(changes.at(0), std::make_pair(InputChange::lost, std::string("nothing was captured for 0.2 s")));
  EXPECT_EQ(monitor->stops->load(), 1) << "the silent session is closed";
  // Reopening fails for now: it keeps trying, and the silence goes on meanwhile.
  ASSERT_TRUE(wait_until([&] { return monitor->starts >= 5; }));
  EXPECT_TRUE(wait_until([&] { return level.load() == 0.0; })) << "the bands fall to silence";
  EXPECT_TRUE(engine.input_lost());
  // The server answers again: the next try opens it, and its first block brings the input back.
  monitor->start_fails = false;
  // Read after the failures are switched off, so a higher count means that a new try has begun
  // since then.
  const int tries = monitor->starts;
  ASSERT_TRUE(wait_until([&] { return monitor->starts > tries; }));
  // A counted try may not have finished opening yet, and a single block could come too early.
  // Delivering on each poll goes on until the engine has taken one and reports the input as back.
  ASSERT_TRUE(wait_until([&] {
    monitor->deliver(loud);
    return !engine.input_lost();
  }));
  ASSERT_TRUE(changes.wait_for(2));
  EXPECT_EQ(changes.at(1), std::make_pair(InputChange::back, std::string("PipeWire: bf_null.monitor")));
  EXPECT_TRUE(out.lines.empty() || std::none_of(out.lines.begin(), out.lines.end(), [](const std::string& l) {
    return l.find("falling back") != std::string::npos;
  })) << "no console line per try";
  engine.stop();
}

}  // namespace
}  // namespace beatforge
