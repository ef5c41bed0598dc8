#pragma once

// Fakes of the audio library and capture paths, and sox-made test audio.

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_host.h"
#include "audio/capture_backends.h"
#include "platform/process.h"

namespace beatforge::test {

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
    if (!dev && !default_input) throw PortAudioError("No default input device available");
    if (dev && !device(*dev)) throw PortAudioError("Invalid device");
    opened.push_back(dev);
    last_callback = std::move(callback);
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
  void stop() override {}
  std::string source_name() const override { return name; }
  std::string method() const override { return how; }
};

struct FakeMonitor : MonitorBackend {
  bool available = true;
  std::optional<std::string> source = std::string("bf_null.monitor");
  bool start_fails = false;
  int starts = 0;
  bool is_available() override { return available; }
  std::optional<std::string> find_monitor_source() override { return source; }
  std::unique_ptr<MonitorCaptureSession> start(int, std::size_t, TimedBlockCallback, const LineSink&) override {
    ++starts;
    if (start_fails) return nullptr;
    auto s = std::make_unique<FakeMonitorSession>();
    s->name = *source;
    return s;
  }
};

// Makes a WAV file with sox; fails the test run with the package name when sox is missing.
inline std::filesystem::path sox_wav(const std::filesystem::path& dir, const std::string& name,
                                     const std::vector<std::string>& effect_args, int rate = 44100, int channels = 1) {
  if (!find_executable("sox")) throw std::runtime_error("sox is missing: install the Debian package 'sox'");
  const auto path = dir / name;
  std::vector<std::string> argv = {"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels),
                                   "-b", "16", path.string()};
  argv.insert(argv.end(), effect_args.begin(), effect_args.end());
  const ProcessOutput r = run_process(argv, 60.0);
  if (!r.ok()) throw std::runtime_error("sox failed for " + name);
  return path;
}

}  // namespace beatforge::test
