#pragma once

// Windows system-output capture: the default render device's WASAPI loopback endpoint,
// opened through a capture component (a PortAudio build whose WASAPI host API lists one
// " [Loopback]" input per output device). The open logic runs against a `WasapiLibrary`
// so that it is tested on every platform; the real library exists only on Windows.

#include <functional>
#include <memory>
#include <string>

#include "audio/capture_backends.h"
#include "platform/platform.h"

namespace beatforge {

struct LoopbackDeviceInfo {
  std::string name;  // as reported, with the " [Loopback]" suffix
  int max_input_channels = 0;
  double default_sample_rate = 0.0;
};

// One loaded instance of the capture component.
class WasapiLibrary : public std::enable_shared_from_this<WasapiLibrary> {
 public:
  virtual ~WasapiLibrary() = default;
  // The default output's loopback device; throws when there is none.
  virtual LoopbackDeviceInfo default_loopback_device() = 0;
  // Opens and runs a 32-bit float input stream on it; throws on failure. The session keeps
  // this instance alive.
  virtual std::unique_ptr<CaptureSession> open_stream(const LoopbackDeviceInfo& device, int channels,
                                                      int sample_rate, std::size_t frames_per_buffer,
                                                      LoopbackCallback callback) = 0;
};

// Loads the component: an instance, or nullptr with `error` saying why.
using WasapiLibraryLoader = std::function<std::shared_ptr<WasapiLibrary>(std::string& error)>;

namespace wasapi_loopback {
// True only on Windows when the component can be loaded.
bool is_available();
}  // namespace wasapi_loopback

// Opens the default output's loopback; every failure is a result with `error`.
LoopbackOpenResult open_default_loopback(Platform platform, const WasapiLibraryLoader& load,
                                         LoopbackCallback callback, int framerate, int preferred_sample_rate = 48000);

// The engine's loopback path for this platform.
std::shared_ptr<LoopbackBackend> wasapi_loopback_backend();

}  // namespace beatforge
