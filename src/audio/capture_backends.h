#pragma once

// The platform capture paths as the audio engine sees them, so that every decision runs in
// tests with fakes: the Linux monitor recorder and the Windows loopback component.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_host.h"
#include "platform/console.h"

namespace beatforge {

// A block of a capture and how long ago its last sample sounded, by the sound server's own
// account (0 when it does not tell): the beat tracker puts the music on the clock with it.
using TimedBlockCallback =
    std::function<void(const float* interleaved, std::size_t frames, int channels, double latency_seconds)>;

// A running monitor capture (libpulse, or parec, on Linux).
class MonitorCaptureSession : public CaptureSession {
 public:
  // The monitor source being recorded.
  virtual std::string source_name() const = 0;
  // How it is read: "libpulse" or "parec".
  virtual std::string method() const = 0;
};

// The Linux monitor-source path.
class MonitorBackend {
 public:
  virtual ~MonitorBackend() = default;
  // Whether the recorder tool is installed.
  virtual bool is_available() = 0;
  virtual std::optional<std::string> find_monitor_source() = 0;
  // Starts recording mono blocks of at most `block_size` samples (smaller ones as soon as the
  // server hands them over, where it can); nullptr when it could not start (the reason has been
  // printed to `out`).
  virtual std::unique_ptr<MonitorCaptureSession> start(int sample_rate, std::size_t block_size,
                                                       TimedBlockCallback callback, const LineSink& out) = 0;
};

// Raw interleaved 32-bit float bytes from the loopback component and their frame count.
using LoopbackCallback = std::function<void(const void* bytes, std::size_t frames)>;

// The outcome of opening the default output's loopback. `error` is set exactly when the
// open failed, and then every other field is empty.
struct LoopbackOpenResult {
  // Owns the running stream and the library instance behind it; stopping it releases both.
  std::unique_ptr<CaptureSession> stream;
  std::string device_name;
  int sample_rate = 0;
  int channels = 0;
  std::optional<std::string> error;
};

// The Windows WASAPI loopback path.
class LoopbackBackend {
 public:
  virtual ~LoopbackBackend() = default;
  virtual bool is_available() = 0;
  virtual LoopbackOpenResult open_default_loopback(LoopbackCallback callback, int framerate,
                                                   int preferred_sample_rate = 48000) = 0;
};

// Views loopback bytes as a frames x channels block (one column for 0 or 1 channels) and
// hands it on; errors are swallowed so a bad block is skipped.
void deliver_loopback_bytes(const void* bytes, std::size_t frames, int channels, const BlockCallback& callback);

}  // namespace beatforge
