/*
 * Stands in for sound hardware in unit tests: the host and the monitor backend hand out capture
 * sessions that do no I/O, and keep the latest callback so a test can push blocks through it.
 * Sessions report back into state the fake holds, so a test reads there what happened. Failures
 * are set up beforehand through plain fields. Test audio on disk comes from running the sox
 * program.
 */
#pragma once

// Fakes of the audio library and capture paths, and sox-made test audio.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_host.h"
#include "audio/capture_backends.h"
#include "platform/process.h"

namespace beatforge::test {

// The flag is borrowed, so it must outlive the session; null means nobody wants to know.
struct FakeSession : CaptureSession {
  explicit FakeSession(bool* stopped) : stopped_flag(stopped) {}
  void stop() override {
    if (stopped_flag != nullptr) *stopped_flag = true;
  }
  bool* stopped_flag;
};

struct FakeHost : AudioHost {
  std::vector<AudioDeviceInfo> list;
  std::optional<int> default_input;
  std::string open_error;  // non-empty: open_input throws this
  // One entry for each open that succeeded, nullopt where the default device was asked for;
  // refused opens throw before they are noted.
  std::vector<std::optional<int>> opened;
  BlockCallback last_callback;
  bool stream_stopped = false;

  std::vector<AudioDeviceInfo> devices() override { return list; }
  std::optional<AudioDeviceInfo> device(int index) override {
    for (const auto& d : list) {
      if (d.index == index) return d;
    }
    return std::nullopt;
  }
  std::optional<int> default_input_device() override { return default_input; }
  std::unique_ptr<CaptureSession> open_input(std::optional<int> dev, int, double, std::size_t,
                                             BlockCallback callback) override {
    if (!open_error.empty()) throw PortAudioError(open_error);
    // A default only has to be set, not listed: with default_input = 7 and an empty list, opening
    // nullopt succeeds while opening 7 throws.
    if (!dev && !default_input) throw PortAudioError("No default input device available");
    if (dev && !device(*dev)) throw PortAudioError("Invalid device");
    opened.push_back(dev);
    last_callback = std::move(callback);
    // The session writes into this host, which must outlive it. Nothing sets the flag back, so
    // clear it before checking a second stream.
    return std::make_unique<FakeSession>(&stream_stopped);
  }
  void play(const std::vector<float>&, int) override { ++played; }
  void refresh() override {
    if (!refresh_error.empty()) throw PortAudioError(refresh_error);
    ++refreshed;
  }
  std::string refresh_error;  // non-empty: refresh throws this
  int played = 0;
  int refreshed = 0;
};

inline AudioDeviceInfo input(int index, std::string name, std::string hostapi = "ALSA", int channels = 2) {
  return AudioDeviceInfo{index, std::move(name), channels, 0, 44100.0, std::move(hostapi)};
}

struct FakeMonitorSession : MonitorCaptureSession {
  std::string name;
  std::string how = "parec";
  std::shared_ptr<std::atomic<int>> stops;
  std::function<void()> on_stop;
  void stop() override {
    if (stops) ++*stops;
    if (on_stop) on_stop();
  }
  std::string source_name() const override { return name; }
  std::string method() const override { return how; }
};

// Sessions hand nothing over by themselves: `deliver` plays a block into the latest one, as
// the sound server would. Starts may come from the engine's watch thread.
struct FakeMonitor : MonitorBackend {
  bool available = true;
  std::optional<std::string> source = std::string("bf_null.monitor");
  std::atomic<bool> start_fails{false};
  std::atomic<int> starts{0};
  std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
  std::mutex mutex;
  TimedBlockCallback latest;
  bool is_available() override { return available; }
  std::optional<std::string> find_monitor_source() override { return source; }
  std::unique_ptr<MonitorCaptureSession> start(int, std::size_t, TimedBlockCallback callback, const LineSink&) override {
    // Counted before the failure check, so refused starts show up too.
    ++starts;
    if (start_fails) return nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      latest = std::move(callback);
    }
    auto s = std::make_unique<FakeMonitorSession>();
    // source must hold a value by now, whatever is_available() says.
    s->name = *source;
    s->stops = stops;
    // Clears whatever callback is latest, so stop an old session before starting the next. It
    // captures this, so the backend must still exist when stop() runs.
    s->on_stop = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      latest = nullptr;  // a closed session hands nothing over
    };
    return s;
  }
  void deliver(const std::vector<float>& block) {
    // Held while the callback runs, so a stop() from another thread waits for the block in
    // progress; the callback itself must not stop the session, as this mutex is not recursive.
    std::lock_guard<std::mutex> lock(mutex);
    if (latest) latest(block.data(), block.size(), 1, 0.0);
  }
};

// Makes a WAV file with sox; fails the test run with the package name when sox is missing.
inline std::filesystem::path sox_wav(const std::filesystem::path& dir, const std::string& name,
                                     const std::vector<std::string>& effect_args, int rate = 44100, int channels = 1) {
  if (!find_executable("sox")) throw std::runtime_error("sox is missing: install the Debian package 'sox'");
  const auto path = dir / name;
  // With -n there is no input file, so the effects have to generate the sound; sox reads them
  // after the output path, hence the append below.
  std::vector<std::string> argv = {"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels),
                                   "-b", "16", path.string()};
  argv.insert(argv.end(), effect_args.begin(), effect_args.end());
  const ProcessOutput r = run_process(argv, 60.0);
  if (!r.ok()) throw std::runtime_error("sox failed for " + name);
  return path;
}

}  // namespace beatforge::test
