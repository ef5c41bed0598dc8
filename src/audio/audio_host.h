#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace beatforge {

// One device of the audio library's list.
struct AudioDeviceInfo {
  int index = 0;
  std::string name;
  int max_input_channels = 0;
  int max_output_channels = 0;
  double default_sample_rate = 0.0;
  std::string hostapi;  // host API name, e.g. "ALSA", "Windows WASAPI"
};

// A block of captured audio: `frames` rows of `channels` interleaved 32-bit floats.
using BlockCallback = std::function<void(const float* interleaved, std::size_t frames, int channels)>;

// A running capture of any kind (input stream, monitor recorder, file, loopback).
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  // Stops delivery; when it returns the block callback is no longer running or called.
  virtual void stop() = 0;
  // The capture ended by itself (the sound server went away, the recorder exited): no block
  // will come again.
  virtual bool ended() const { return false; }
  // Whether ended() is to be trusted. A monitor hands nothing over while nothing plays, so its
  // silence is not a loss; a device stream that stops handing blocks over has been lost.
  virtual bool tells_when_it_ends() const { return false; }
};

// An error reported by the audio library; its type name is part of the user-facing message.
class PortAudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The audio library as the engine, the device list, the health check and calibration use
// it. The real one wraps PortAudio; tests use fakes.
class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Every device the library lists, in its order; empty when the library is unusable.
  virtual std::vector<AudioDeviceInfo> devices() = 0;
  // The record of one device, or nothing for an unknown index.
  virtual std::optional<AudioDeviceInfo> device(int index) = 0;
  // The system's default input device, or nothing when there is none.
  virtual std::optional<int> default_input_device() = 0;
  // Opens and starts an input stream (nothing: the default input). Throws PortAudioError.
  virtual std::unique_ptr<CaptureSession> open_input(std::optional<int> device, int channels, double sample_rate,
                                                     std::size_t frames_per_buffer, BlockCallback callback) = 0;
  // Plays mono samples on the default output and returns once playback has finished.
  // Throws PortAudioError.
  virtual void play(const std::vector<float>& samples, int sample_rate) = 0;
  // Rebuilds the device list (devices installed since start-up appear).
  virtual void refresh() = 0;
};

// The process-wide PortAudio host (created on first use).
std::shared_ptr<AudioHost> portaudio_host();

}  // namespace beatforge
