#pragma once

// Linux monitor-source capture through libpulse (PulseAudio, and PipeWire's PulseAudio layer):
// a record stream that asks the server for small fragments, so each block is handed over a few
// milliseconds after it sounded, with the server's own account of that latency. parec stays as
// the fallback where the library cannot open a stream.

#include <memory>
#include <string>
#include <thread>

#include "audio/capture_backends.h"

namespace beatforge {

inline constexpr std::size_t PULSE_FRAGMENT_FRAMES = 512;  // 11.6 ms at 44.1 kHz

class PulseCapture : public MonitorCaptureSession {
 public:
  PulseCapture(std::string source, int sample_rate, std::size_t fragment_frames, TimedBlockCallback callback);
  ~PulseCapture() override;
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  // Opens the record stream; false with the server's reason when it cannot.
  bool start(std::string& error);
  void stop() override;
  std::string source_name() const override { return source_; }
  std::string method() const override { return "libpulse"; }
  bool ended() const override;
  bool tells_when_it_ends() const override { return true; }

 private:
  struct Shared;
  std::string source_;
  int sample_rate_;
  std::size_t fragment_frames_;
  std::shared_ptr<Shared> shared_;
  std::thread reader_;
};

// The monitor path: libpulse first, parec when libpulse cannot open the stream (the reason is
// printed). `primary` and `fallback` replace the real ones in tests.
std::shared_ptr<MonitorBackend> pulse_monitor_backend(std::shared_ptr<MonitorBackend> primary = nullptr,
                                                      std::shared_ptr<MonitorBackend> fallback = nullptr);

// libpulse's own backend alone (no fallback).
std::shared_ptr<MonitorBackend> libpulse_monitor_backend();

}  // namespace beatforge
