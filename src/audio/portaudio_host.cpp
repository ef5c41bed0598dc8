// The AudioHost over PortAudio. PortAudio is not thread-safe across initialisation,
// termination and stream set-up, so every Pa_* call of the process goes through one mutex.

#include <jack/jack.h>
#include <portaudio.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "audio/audio_host.h"
#include "audio/block_assembler.h"
#include "audio/library_messages.h"

namespace beatforge {
namespace {

std::mutex& pa_mutex() {
  static std::mutex m;
  return m;
}

std::string pa_text(PaError err) { return Pa_GetErrorText(err); }

// Whether the JACK server of that name (none: the default one) still answers.
bool jack_server_answers(const std::optional<std::string>& name) {
  jack_status_t status{};
  jack_client_t* client =
      name ? jack_client_open("beatforge-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                              &status, name->c_str())
           : jack_client_open("beatforge-probe", JackNoStartServer, &status);
  if (client == nullptr) return false;
  jack_client_close(client);
  return true;
}

class PortAudioStream;

class PortAudioHost : public AudioHost, public std::enable_shared_from_this<PortAudioHost> {
 public:
  std::vector<AudioDeviceInfo> devices() override {
    std::lock_guard<std::mutex> lock(pa_mutex());
    std::vector<AudioDeviceInfo> out;
    if (!ensure_initialised()) return out;
    const int count = Pa_GetDeviceCount();
    for (int i = 0; i < count; ++i) {
      if (auto info = describe(i)) out.push_back(std::move(*info));
    }
    return out;
  }

  std::optional<AudioDeviceInfo> device(int index) override {
    std::lock_guard<std::mutex> lock(pa_mutex());
    if (!ensure_initialised()) return std::nullopt;
    return describe(index);
  }

  std::optional<int> default_input_device() override {
    std::lock_guard<std::mutex> lock(pa_mutex());
    if (!ensure_initialised()) return std::nullopt;
    const PaDeviceIndex idx = Pa_GetDefaultInputDevice();
    if (idx == paNoDevice || idx < 0) return std::nullopt;
    return idx;
  }

  std::unique_ptr<CaptureSession> open_input(std::optional<int> device, int channels, double sample_rate,
                                             std::size_t frames_per_buffer, BlockCallback callback) override;

  void play(const std::vector<float>& samples, int sample_rate) override;

  void refresh() override {
    std::lock_guard<std::mutex> lock(pa_mutex());
    if (open_streams_ > 0) throw PortAudioError("audio streams are open");
    // The library aborts the whole process when it closes a JACK connection whose server has
    // gone: keep the old device list rather than end the show.
    if (initialised_ && jack_connected_ && !jack_server_answers(jack_server_)) {
      throw PortAudioError("the JACK server the audio library was connected to has stopped; restart Beatforge to "
                           "list the inputs again");
    }
    if (initialised_) Pa_Terminate();
    initialised_ = false;
    ensure_initialised();
  }

  // Called with the mutex held by streams as they close.
  void stream_closed() { open_streams_ = std::max(0, open_streams_ - 1); }

 private:
  bool ensure_initialised() {
    if (initialised_) return true;
    quiet_audio_library_messages();  // the probe below would print the libraries' noise
    const PaError err = Pa_Initialize();
    initialised_ = err == paNoError;
    init_error_ = initialised_ ? std::string() : pa_text(err);
    if (initialised_) {
      // The library's JACK part holds a connection to the server named when it started.
      const char* server = std::getenv("JACK_DEFAULT_SERVER");
      jack_server_ = server != nullptr && *server != '\0' ? std::optional<std::string>(server) : std::nullopt;
      jack_connected_ = false;
      const PaHostApiIndex jack = Pa_HostApiTypeIdToHostApiIndex(paJACK);
      if (jack >= 0) {
        const PaHostApiInfo* info = Pa_GetHostApiInfo(jack);
        jack_connected_ = info != nullptr && info->deviceCount > 0;
      }
    }
    return initialised_;
  }

  void require_initialised() {
    if (!ensure_initialised()) throw PortAudioError(init_error_);
  }

  std::optional<AudioDeviceInfo> describe(int index) {
    if (index < 0 || index >= Pa_GetDeviceCount()) return std::nullopt;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (info == nullptr) return std::nullopt;
    AudioDeviceInfo d;
    d.index = index;
    d.name = info->name != nullptr ? info->name : "";
    d.max_input_channels = info->maxInputChannels;
    d.max_output_channels = info->maxOutputChannels;
    d.default_sample_rate = info->defaultSampleRate;
    const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
    d.hostapi = api != nullptr && api->name != nullptr ? api->name : "";
    return d;
  }

  friend class PortAudioStream;
  bool initialised_ = false;
  std::string init_error_;
  bool jack_connected_ = false;
  std::optional<std::string> jack_server_;
  int open_streams_ = 0;
};

// An open input stream. PortAudio calls `on_block` on its own audio thread with the device's
// own period; the periods are gathered into blocks of the size the caller asked for.
class PortAudioStream : public CaptureSession {
 public:
  PortAudioStream(std::shared_ptr<PortAudioHost> host, int channels, std::size_t block_frames,
                  BlockCallback callback)
      : host_(std::move(host)), assembler_(block_frames, channels), callback_(std::move(callback)) {}
  ~PortAudioStream() override { stop(); }

  void stop() override {
    std::lock_guard<std::mutex> lock(pa_mutex());
    if (stream_ == nullptr) return;
    Pa_StopStream(stream_);  // errors ignored: the stream is closed either way
    Pa_CloseStream(stream_);
    stream_ = nullptr;
    host_->stream_closed();
  }

  static int on_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    if (input != nullptr) {
      try {
        self->assembler_.push(static_cast<const float*>(input), frames,
                              [self](const float* block, std::size_t n, int channels) {
                                self->callback_(block, n, channels);
                              });
      } catch (...) {
        // Never let an error unwind into the audio library.
      }
    }
    return paContinue;
  }

  PaStream* stream_ = nullptr;

 private:
  std::shared_ptr<PortAudioHost> host_;
  BlockAssembler assembler_;
  BlockCallback callback_;
};

std::unique_ptr<CaptureSession> PortAudioHost::open_input(std::optional<int> device, int channels, double sample_rate,
                                                          std::size_t frames_per_buffer, BlockCallback callback) {
  auto session = std::make_unique<PortAudioStream>(shared_from_this(), channels, frames_per_buffer, std::move(callback));
  std::lock_guard<std::mutex> lock(pa_mutex());
  require_initialised();
  PaStreamParameters params{};
  params.device = device ? *device : Pa_GetDefaultInputDevice();
  if (params.device == paNoDevice || params.device < 0 || params.device >= Pa_GetDeviceCount()) {
    throw PortAudioError(device ? "Invalid device" : "No default input device available");
  }
  const PaDeviceInfo* info = Pa_GetDeviceInfo(params.device);
  if (info == nullptr) throw PortAudioError("Invalid device");
  params.channelCount = channels;
  params.sampleFormat = paFloat32;
  params.suggestedLatency = info->defaultLowInputLatency;
  PaStream* stream = nullptr;
  // The device picks its period for the low latency asked for: a period of a whole block holds
  // samples back longer (through ALSA's pulse device the capture path took 56 ms instead of 42).
  PaError err = Pa_OpenStream(&stream, &params, nullptr, sample_rate, paFramesPerBufferUnspecified, paNoFlag,
                              &PortAudioStream::on_block, session.get());
  if (err != paNoError) throw PortAudioError(pa_text(err));
  err = Pa_StartStream(stream);
  if (err != paNoError) {
    Pa_CloseStream(stream);
    throw PortAudioError(pa_text(err));
  }
  session->stream_ = stream;
  ++open_streams_;
  return session;
}

void PortAudioHost::play(const std::vector<float>& samples, int sample_rate) {
  constexpr unsigned long CHUNK = 1024;
  PaStream* stream = nullptr;
  {
    std::lock_guard<std::mutex> lock(pa_mutex());
    require_initialised();
    const PaDeviceIndex out = Pa_GetDefaultOutputDevice();
    if (out == paNoDevice) throw PortAudioError("No default output device available");
    PaError err = Pa_OpenDefaultStream(&stream, 0, 1, paFloat32, sample_rate, CHUNK, nullptr, nullptr);
    if (err != paNoError) throw PortAudioError(pa_text(err));
    err = Pa_StartStream(stream);
    if (err != paNoError) {
      Pa_CloseStream(stream);
      throw PortAudioError(pa_text(err));
    }
    ++open_streams_;
  }
  std::string failure;
  for (std::size_t pos = 0; pos < samples.size() && failure.empty(); pos += CHUNK) {
    const auto n = static_cast<unsigned long>(std::min<std::size_t>(CHUNK, samples.size() - pos));
    // Blocking write on a stream only this call uses; the lock stays free for others meanwhile.
    const PaError err = Pa_WriteStream(stream, samples.data() + pos, n);
    if (err != paNoError && err != paOutputUnderflowed) failure = pa_text(err);
  }
  {
    std::lock_guard<std::mutex> lock(pa_mutex());
    Pa_StopStream(stream);  // waits until the queued samples have played
    Pa_CloseStream(stream);
    stream_closed();
  }
  if (!failure.empty()) throw PortAudioError(failure);
}

}  // namespace

std::shared_ptr<AudioHost> portaudio_host() {
  static std::shared_ptr<PortAudioHost> host = std::make_shared<PortAudioHost>();
  return host;
}

}  // namespace beatforge
