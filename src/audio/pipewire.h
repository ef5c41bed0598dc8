#pragma once

// Linux monitor-source capture through the PulseAudio recorder `parec` (works with
// PulseAudio and with PipeWire's PulseAudio layer), for machines whose PortAudio cannot
// see the sound server's monitor sources.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_backends.h"
#include "platform/process.h"

namespace beatforge {

// Runs a command with a time-out (the real one is run_process).
using CommandRunner = std::function<ProcessOutput(const std::vector<std::string>& argv, double timeout_seconds)>;

namespace pipewire {
// Whether `parec` is on the search path.
bool is_available();
}  // namespace pipewire

// The first source of `pactl list short sources` output whose second tab-separated field
// contains ".monitor".
std::optional<std::string> parse_monitor_source(const std::string& pactl_output);

// Runs `pactl list short sources` (5 s time-out); nothing on any failure.
std::optional<std::string> find_monitor_source(const CommandRunner& run = run_process);

// Little-endian signed 16-bit samples to floats in -1..1 (divided by 32768).
void s16le_to_float(const char* bytes, std::size_t samples, float* out);

// Records the monitor source with parec and hands blocks of `block_size` mono samples to
// the callback from its own reader thread.
class PipeWireCapture : public MonitorCaptureSession {
 public:
  PipeWireCapture(int sample_rate, std::size_t block_size, TimedBlockCallback callback, LineSink out = stdout_sink(),
                  CommandRunner run = run_process);
  ~PipeWireCapture() override;

  bool start();
  void stop() override;
  std::string source_name() const override;
  std::string method() const override { return "parec"; }
  bool running() const { return state_->running.load(); }
  bool ended() const override { return state_->ended.load(); }
  bool tells_when_it_ends() const override { return true; }

 private:
  struct Shared {
    std::atomic<bool> running{false};
    std::atomic<bool> ended{false};  // the recorder's pipe closed (it exited) or failed
  };
  int sample_rate_;
  std::size_t block_size_;
  TimedBlockCallback callback_;
  LineSink out_;
  CommandRunner run_;
  std::optional<std::string> source_;
  std::shared_ptr<ChildProcess> child_;
  std::shared_ptr<Shared> state_ = std::make_shared<Shared>();
  std::thread reader_;
};

// The engine's monitor path over parec.
std::shared_ptr<MonitorBackend> parec_monitor_backend();

}  // namespace beatforge
