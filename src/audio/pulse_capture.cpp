#include "audio/pulse_capture.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "audio/pipewire.h"
#include "core/text.h"

namespace beatforge {

struct PulseCapture::Shared {
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool stopped = false;   // no block is handed over once set
  bool finished = false;  // the reader has let the stream go
  TimedBlockCallback callback;
  pa_simple* stream = nullptr;
};

PulseCapture::PulseCapture(std::string source, int sample_rate, std::size_t fragment_frames,
                           TimedBlockCallback callback)
    : source_(std::move(source)),
      sample_rate_(sample_rate),
      fragment_frames_(fragment_frames == 0 ? PULSE_FRAGMENT_FRAMES : fragment_frames),
      shared_(std::make_shared<Shared>()) {
  shared_->callback = std::move(callback);
}

PulseCapture::~PulseCapture() { stop(); }

bool PulseCapture::start(std::string& error) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = static_cast<std::uint32_t>(sample_rate_);
  spec.channels = 1;
  // Small fragments: the server hands each over as soon as it is full instead of gathering
  // a long buffer (the simple API asks for the latency to be adjusted to them).
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(fragment_frames_ * sizeof(float));
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  int code = 0;
  pa_simple* stream = pa_simple_new(nullptr, "Beatforge", PA_STREAM_RECORD, source_.c_str(), "music analysis", &spec,
                                    nullptr, &attr, &code);
  if (stream == nullptr) {
    error = pa_strerror(code);
    return false;
  }
  shared_->stream = stream;
  reader_ = std::thread([shared = shared_, frames = fragment_frames_] {
    std::vector<float> block(frames);
    for (;;) {
      int code = 0;
      if (pa_simple_read(shared->stream, block.data(), block.size() * sizeof(float), &code) < 0) break;
      // How long ago the newest sample sounded: what the server still holds and its source's
      // own delay.
      const pa_usec_t usec = pa_simple_get_latency(shared->stream, &code);
      const double latency = usec == static_cast<pa_usec_t>(-1) ? 0.0 : static_cast<double>(usec) / 1e6;
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (shared->stopped) break;
      try {
        shared->callback(block.data(), frames, 1, latency);
      } catch (...) {
        // The engine's hand-off does not throw; nothing may leave this thread anyway.
      }
    }
    pa_simple_free(shared->stream);
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->stream = nullptr;
    shared->finished = true;
    shared->finished_cv.notify_all();
  });
  return true;
}

bool PulseCapture::ended() const {
  // The reader lets the stream go when a read fails: the server died or dropped the stream.
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->finished && !shared_->stopped;
}

void PulseCapture::stop() {
  if (!reader_.joinable()) return;
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->stopped = true;
  // A read returns with the next fragment (every ~12 ms); a server that hangs could hold it
  // for ever, so the reader is left to end on its own then: it owns what it touches and hands
  // nothing over after `stopped`.
  const bool done = shared_->finished_cv.wait_for(lock, std::chrono::seconds(2), [&] { return shared_->finished; });
  lock.unlock();
  if (done) {
    reader_.join();
  } else {
    reader_.detach();
  }
}

namespace {

class LibpulseBackend : public MonitorBackend {
 public:
  bool is_available() override { return true; }
  std::optional<std::string> find_monitor_source() override { return beatforge::find_monitor_source(); }
  std::unique_ptr<MonitorCaptureSession> start(int sample_rate, std::size_t, TimedBlockCallback callback,
                                               const LineSink& out) override {
    auto source = beatforge::find_monitor_source();
    if (!source) {
      if (out) out("  [PulseAudio] No monitor source found");
      return nullptr;
    }
    auto capture = std::make_unique<PulseCapture>(valid_utf8(*source), sample_rate, PULSE_FRAGMENT_FRAMES,
                                                  std::move(callback));
    std::string error;
    if (!capture->start(error)) {
      if (out) out("  [PulseAudio] Cannot record " + valid_utf8(*source) + ": " + valid_utf8(error));
      return nullptr;
    }
    return capture;
  }
};

class FallbackBackend : public MonitorBackend {
 public:
  FallbackBackend(std::shared_ptr<MonitorBackend> primary, std::shared_ptr<MonitorBackend> fallback)
      : primary_(std::move(primary)), fallback_(std::move(fallback)) {}
  // The monitor source is found with pactl, which comes with parec.
  bool is_available() override { return fallback_->is_available(); }
  std::optional<std::string> find_monitor_source() override { return fallback_->find_monitor_source(); }
  std::unique_ptr<MonitorCaptureSession> start(int sample_rate, std::size_t block_size, TimedBlockCallback callback,
                                               const LineSink& out) override {
    if (auto session = primary_->start(sample_rate, block_size, callback, out)) return session;
    if (out) out("  [PulseAudio] Recording through parec instead");
    return fallback_->start(sample_rate, block_size, std::move(callback), out);
  }

 private:
  std::shared_ptr<MonitorBackend> primary_, fallback_;
};

}  // namespace

std::shared_ptr<MonitorBackend> libpulse_monitor_backend() { return std::make_shared<LibpulseBackend>(); }

std::shared_ptr<MonitorBackend> pulse_monitor_backend(std::shared_ptr<MonitorBackend> primary,
                                                      std::shared_ptr<MonitorBackend> fallback) {
  return std::make_shared<FallbackBackend>(primary ? std::move(primary) : libpulse_monitor_backend(),
                                           fallback ? std::move(fallback) : parec_monitor_backend());
}

}  // namespace beatforge
