/*
 * Opens a loopback recording of the default Windows output and reports failures as text in the
 * result. open_default_loopback() checks the platform, gets a library from the loader passed in,
 * asks it for the device, derives rate, channels and buffer size, and opens the stream. On Windows
 * the library object holds PortAudio's initialisation, and each stream shares ownership of it, so
 * PortAudio is terminated only after the stream has closed. default_loopback_device() has to run
 * before open_stream(), because it stores the device index the latter uses. On other platforms the
 * loader only sets an error.
 */
#include "audio/wasapi_loopback.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "telemetry/telemetry.h"

#if defined(_WIN32)
#include <portaudio.h>
#include <pa_win_wasapi.h>

#include <mutex>
#endif

namespace beatforge {

// The bytes must be 32-bit float samples, since they are cast and not converted. A null buffer or
// an empty callback drops the block, and a channel count below 1 is passed on as 1.
void deliver_loopback_bytes(const void* bytes, std::size_t frames, int channels, const BlockCallback& callback) {
  try {
    if (bytes == nullptr || !callback) return;
    callback(static_cast<const float*>(bytes), frames, channels <= 1 ? 1 : channels);
  } catch (...) {
    // A bad block is skipped; capture goes on.
  }
}

namespace {

constexpr std::string_view LOOPBACK_SUFFIX = " [Loopback]";

// Cuts at the first suffix found, dropping whatever follows it, then trims spaces and tabs:
// "Speakers (USB) [Loopback]" becomes "Speakers (USB)". A name with nothing but blanks left gives
// an empty string.
std::string strip_loopback_suffix(const std::string& name) {
  const auto pos = name.find(LOOPBACK_SUFFIX);
  std::string base = pos == std::string::npos ? name : name.substr(0, pos);
  const auto b = base.find_first_not_of(" \t");
  const auto e = base.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : base.substr(b, e - b + 1);
}

LoopbackOpenResult failure(std::string error) {
  LoopbackOpenResult r;
  r.error = std::move(error);
  return r;
}

#if defined(_WIN32)
// The capture component: PortAudio's WASAPI host API with its loopback devices.
class PortAudioWasapiLibrary : public WasapiLibrary {
 public:
  // When this throws, the destructor does not run, so a failed Pa_Initialize is not paired with a
  // Pa_Terminate.
  PortAudioWasapiLibrary() {
    const PaError err = Pa_Initialize();
    if (err != paNoError) throw std::runtime_error(Pa_GetErrorText(err));
  }
  ~PortAudioWasapiLibrary() override { Pa_Terminate(); }

  LoopbackDeviceInfo default_loopback_device() override {
    const PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(paWASAPI);
    if (api < 0) throw std::runtime_error("WASAPI host API not available");
    const PaHostApiInfo* info = Pa_GetHostApiInfo(api);
    if (info == nullptr || info->defaultOutputDevice == paNoDevice) throw std::runtime_error("no default output");
    const PaDeviceInfo* out = Pa_GetDeviceInfo(info->defaultOutputDevice);
    const std::string out_name = out != nullptr && out->name != nullptr ? out->name : "";
    for (int i = 0; i < info->deviceCount; ++i) {
      // The loop counts within the WASAPI host API, while the other device calls take PortAudio's
      // global index.
      const PaDeviceIndex idx = Pa_HostApiDeviceIndexToDeviceIndex(api, i);
      if (PaWasapi_IsLoopback(idx) != 1) continue;
      const PaDeviceInfo* d = Pa_GetDeviceInfo(idx);
      if (d == nullptr || d->name == nullptr) continue;
      const std::string name = d->name;
      // The loopback device is matched to the default output by name: its own name must begin with
      // the output's, as "Speakers [Loopback]" does with "Speakers". The first match wins.
      if (name.rfind(out_name, 0) != 0) continue;
      // Kept for open_stream(), which ignores its device argument and opens this index.
      device_index_ = idx;
      return {name, d->maxInputChannels, d->defaultSampleRate};
    }
    throw std::runtime_error("no loopback device for the default output");
  }

  std::unique_ptr<CaptureSession> open_stream(const LoopbackDeviceInfo&, int channels, int sample_rate,
                                              std::size_t frames_per_buffer, LoopbackCallback callback) override;

  PaDeviceIndex device_index_ = paNoDevice;
};

class WasapiStream : public CaptureSession {
 public:
  WasapiStream(std::shared_ptr<WasapiLibrary> lib, LoopbackCallback cb) : lib_(std::move(lib)), cb_(std::move(cb)) {}
  ~WasapiStream() override { stop(); }
  // Clearing stream_ makes a second call do nothing, so the destructor can call this after an
  // explicit stop.
  void stop() override {
    if (stream_ != nullptr) {
      Pa_StopStream(stream_);
      Pa_CloseStream(stream_);
      stream_ = nullptr;
    }
  }
  // PortAudio calls this from its own thread through a C interface, so no exception may pass out
  // of it. Returning paContinue keeps the stream going even after a block whose callback threw.
  static int on_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    try {
      static_cast<WasapiStream*>(user)->cb_(input, frames);
    } catch (...) {
    }
    return paContinue;
  }
  PaStream* stream_ = nullptr;

 private:
  std::shared_ptr<WasapiLibrary> lib_;
  LoopbackCallback cb_;
};

std::unique_ptr<CaptureSession> PortAudioWasapiLibrary::open_stream(const LoopbackDeviceInfo&, int channels,
                                                                    int sample_rate, std::size_t frames_per_buffer,
                                                                    LoopbackCallback callback) {
  // The session is created before the stream because its address is the callback's user data. It
  // lives on the heap, so that address stays the same when the unique_ptr is returned.
  auto session = std::make_unique<WasapiStream>(shared_from_this(), std::move(callback));
  PaStreamParameters params{};
  params.device = device_index_;
  params.channelCount = channels;
  params.sampleFormat = paFloat32;
  params.suggestedLatency = Pa_GetDeviceInfo(device_index_)->defaultLowInputLatency;
  PaError err = Pa_OpenStream(&session->stream_, &params, nullptr, sample_rate,
                              static_cast<unsigned long>(frames_per_buffer), paNoFlag, &WasapiStream::on_block,
                              session.get());
  if (err == paNoError) err = Pa_StartStream(session->stream_);
  // If the stream opened but did not start, unwinding destroys the session, and its destructor
  // closes the stream.
  if (err != paNoError) throw std::runtime_error(Pa_GetErrorText(err));
  return session;
}

// Turns a constructor exception into null plus a message. Each call builds a new library object
// with its own PortAudio initialisation.
std::shared_ptr<WasapiLibrary> load_component(std::string& error) {
  try {
    return std::make_shared<PortAudioWasapiLibrary>();
  } catch (const std::exception& e) {
    error = fmt::format("WASAPI loopback capture component (PortAudio WASAPI) could not be loaded: {}", e.what());
    return nullptr;
  }
}
#else
std::shared_ptr<WasapiLibrary> load_component(std::string& error) {
  error = "WASAPI loopback capture component is only available on Windows";
  return nullptr;
}
#endif

class WasapiBackend : public LoopbackBackend {
 public:
  bool is_available() override { return wasapi_loopback::is_available(); }
  LoopbackOpenResult open_default_loopback(LoopbackCallback callback, int framerate,
                                           int preferred_sample_rate) override {
    return beatforge::open_default_loopback(current_platform(), load_component, std::move(callback), framerate,
                                            preferred_sample_rate);
  }
};

}  // namespace

namespace wasapi_loopback {
bool is_available() {
  if (current_platform() != Platform::Win32) return false;
  std::string error;
  // Tests by really loading the component: the temporary library is released straight away, which
  // undoes its initialisation.
  return load_component(error) != nullptr;
}
}  // namespace wasapi_loopback

LoopbackOpenResult open_default_loopback(Platform platform, const WasapiLibraryLoader& load,
                                         LoopbackCallback callback, int framerate, int preferred_sample_rate) {
  if (platform != Platform::Win32) return failure("Not Windows");
  std::string load_error;
  // An empty loader takes the same path as one that returns null, with the general message below
  // because load_error stays empty.
  std::shared_ptr<WasapiLibrary> lib = load ? load(load_error) : nullptr;
  if (!lib) {
    return failure(load_error.empty() ? "WASAPI loopback capture component could not be loaded" : load_error);
  }
  // The inner handlers give the device and open steps their own messages; this outer one catches
  // other standard exceptions, so they also come back as a failure result.
  try {
    LoopbackDeviceInfo device;
    try {
      device = lib->default_loopback_device();
    } catch (const std::exception& e) {
      return failure(fmt::format(
          "No default WASAPI loopback device available ({}: {}). Make sure a render device is set as the system "
          "default in Sound settings.",
          exc_type(e), e.what()));
    }
    if (device.max_input_channels <= 0) return failure("Default WASAPI loopback device reports zero input channels.");

    LoopbackOpenResult result;
    result.device_name = strip_loopback_suffix(device.name);
    const int device_rate = static_cast<int>(device.default_sample_rate);
    // The device's own rate comes first, then the caller's preference, then 48000; a rate of zero
    // or less counts as not given.
    result.sample_rate = device_rate > 0 ? device_rate : (preferred_sample_rate > 0 ? preferred_sample_rate : 48000);
    // At most two channels are recorded: a device with 8 inputs is opened with 2, a mono one with
    // 1.
    result.channels = std::min(device.max_input_channels > 0 ? device.max_input_channels : 2, 2);
    // One buffer covers one frame period: 48000 Hz at 60 frames per second gives 800. The floor of
    // 64 applies at high frame rates, so 1000 per second gives 64 instead of 48. A framerate of
    // zero or less counts as 1, which avoids dividing by zero.
    const std::size_t frames_per_buffer =
        static_cast<std::size_t>(std::max(64, result.sample_rate / std::max(framerate, 1)));
    try {
      result.stream = lib->open_stream(device, result.channels, result.sample_rate, frames_per_buffer,
                                       std::move(callback));
    } catch (const std::exception& e) {
      return failure(fmt::format("WASAPI loopback open failed for '{}' @ {}Hz/{}ch: {}: {}", result.device_name,
                                 result.sample_rate, result.channels, exc_type(e), e.what()));
    }
    return result;
  } catch (const std::exception& e) {
    return failure(fmt::format("Unexpected error during loopback open: {}: {}", exc_type(e), e.what()));
  }
}

std::shared_ptr<LoopbackBackend> wasapi_loopback_backend() { return std::make_shared<WasapiBackend>(); }

}  // namespace beatforge
