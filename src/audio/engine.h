#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "audio/analyzer.h"
#include "audio/audio_host.h"
#include "audio/block_ring.h"
#include "audio/capture_backends.h"
#include "core/shared_value.h"
#include "core/subsystem_interfaces.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace beatforge {

struct AudioEngineConfig {
  std::string backend = "auto";
  int sample_rate = SAMPLE_RATE;
  int fft_size = FFT_SIZE;
  int framerate = FRAMERATE;
  double noise_floor_db = DEFAULT_NOISE_FLOOR_DB;
  // When set, capture is replaced by this WAV/FLAC file played at real-time pace, looping.
  std::optional<std::filesystem::path> audio_file;
  // A capture that ends, or hands nothing over for this long, is lost: the show goes on in
  // silence while the same input is reopened, waiting from the shorter to the longer delay.
  double loss_seconds = 1.0;
  double retry_first_seconds = 1.0;
  double retry_longest_seconds = 5.0;
};

// The input was lost (the detail tells how) or is back (the detail names it).
enum class InputChange { lost, back };

// What the engine captures through. The defaults are the real ones for this platform.
struct AudioBackends {
  std::shared_ptr<AudioHost> host;
  Platform platform = current_platform();
  std::shared_ptr<MonitorBackend> monitor;    // none: no monitor path
  std::shared_ptr<LoopbackBackend> loopback;  // none: no loopback component
  LineSink out;
};
AudioBackends default_audio_backends();

// A captured block as the analysis worker takes it: when the capture handed it over (steady
// clock) and its last `stored` mono samples. Lets a benchmark split audio-to-light latency
// into the capture side and the program.
struct CapturedBlock {
  std::int64_t arrived_ns = 0;
  const float* samples = nullptr;
  std::size_t length = 0;
  std::size_t stored = 0;
  int sample_rate = 0;
  std::int64_t latency_ns = 0;  // how long before arriving its last sample sounded (0: not known)
  bool silence = false;         // made by the engine while nothing was captured, not a capture
};

// Captures the music and turns it into three band intensities 30 times a second.
//
// Capture callbacks only copy the first channel into a preallocated ring and wake the
// analysis worker, which runs the analysis and the frame callback (the reactive step) one
// block at a time under the analysis lock. start and stop are serialised by their own lock,
// never the analysis lock, so stopping cannot deadlock against a frame in progress.
class AudioEngine : public AudioInput {
 public:
  using FrameCallback = std::function<void(const Triple& bands)>;

  explicit AudioEngine(AudioEngineConfig config = {}, AudioBackends backends = default_audio_backends());
  ~AudioEngine() override;
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Set before start; the callback runs on the analysis worker under the analysis lock.
  void set_on_frame(FrameCallback callback);
  // Set before start; runs on the analysis worker for every captured block, after its analysis.
  void set_block_observer(std::function<void(const CapturedBlock&)> observer);
  // Set before start; runs on the engine's watch thread when the input is lost or back.
  void set_on_input_change(std::function<void(InputChange, const std::string& detail)> callback);
  // Replaced before a restart to switch inputs.
  void set_backend(std::string backend);
  std::string backend() const;

  bool start();
  void stop() override;

  Triple agc_baseline() const override { return agc_baseline_.load(); }
  double last_signal_ts() const override { return last_signal_ts_.load(std::memory_order_acquire); }
  double started_ts() const { return started_ts_.load(std::memory_order_acquire); }
  bool running() const { return running_.load(std::memory_order_acquire); }
  // The capture was lost and is being reopened; frames of silence go on meanwhile.
  bool input_lost() const { return input_lost_.load(std::memory_order_acquire); }
  std::optional<std::string> last_error() const { return *last_error_.load(); }
  std::optional<double> seconds_since_signal() const;
  std::string get_device_name() const;

  int sample_rate() const;
  int hop_size() const;
  BandBins bin_ranges() const;
  std::int64_t frames_analyzed() const { return frames_analyzed_.load(std::memory_order_acquire); }
  std::size_t dropped_blocks() const { return ring_.dropped(); }

  // The capture hand-off: frames x channels interleaved floats. Real-time safe: copies into
  // the ring and wakes the worker; never locks, allocates or throws.
  void audio_callback(const float* interleaved, std::size_t frames, int channels) noexcept;
  // The same for a capture that tells how long ago the block's last sample sounded.
  void audio_callback(const float* interleaved, std::size_t frames, int channels, double latency_seconds) noexcept;

  // The worker's step for one captured block of mono samples, run synchronously (the
  // offline analyser and tests feed blocks through here). `length` is the block's full
  // length; `samples` holds its last `stored` samples (all of it when shorter than the FFT).
  // Returns true when the block produced an analysis frame.
  bool process_block(const float* samples, std::size_t length, std::size_t stored);
  // The same for a whole interleaved block (first channel taken, non-finite samples zeroed).
  // For one synchronous caller at a time (the offline analyser, tests).
  bool process_interleaved(const float* interleaved, std::size_t frames, int channels);

 private:
  bool start_capture();
  bool start_file();
  bool start_wasapi_loopback();
  bool start_monitor(const std::string& source);
  void warn_if_microphone(std::optional<int> index);
  void set_sample_rate(int rate);
  // After a failed capture start: what a user can do, once per engine.
  void print_no_input_hint();
  void fail(const std::string& message);
  void print(const std::string& line) const;
  void start_worker();
  void stop_worker();
  void stop_locked();
  void worker_loop();
  void observe_block(const BlockRing::Block& block);
  // Opens the configured input (file or capture); false with last_error set.
  bool open_input();
  void start_watch();
  void stop_watch();
  void watch_loop();
  void drop_capture();
  void observe_silence(std::int64_t at_ns);  // a hop of silence_, made at that steady time

  AudioEngineConfig config_;
  AudioBackends backends_;

  // Start/stop lock (start, stop, backend, device bookkeeping).
  mutable std::mutex lifecycle_mutex_;
  std::unique_ptr<CaptureSession> capture_;
  std::optional<int> device_index_;
  std::optional<std::string> device_name_;
  std::atomic<int> loopback_channels_{0};

  // Analysis lock: buffer, counters, analyzer, frame callback.
  mutable std::mutex analysis_mutex_;
  BandAnalyzer analyzer_;
  int hop_size_;
  std::vector<float> buffer_;
  std::size_t samples_since_frame_ = 0;
  FrameCallback on_frame_;
  std::function<void(const CapturedBlock&)> block_observer_;
  std::vector<float> scratch_;  // process_interleaved's mono copy

  BlockRing ring_;
  std::counting_semaphore<> wake_{0};
  std::thread worker_;
  std::atomic<bool> worker_stop_{false};

  std::atomic<bool> running_{false};
  std::atomic<double> last_signal_ts_{0.0};
  std::atomic<double> started_ts_{0.0};
  std::atomic<std::int64_t> frames_analyzed_{0};
  AtomicTriple agc_baseline_;
  SharedValue<std::optional<std::string>> last_error_;
  std::atomic<bool> no_input_hint_shown_{false};

  // The watch: notices a lost input, keeps frames of silence coming and reopens it.
  std::function<void(InputChange, const std::string&)> on_input_change_;
  std::thread watch_;
  std::mutex watch_mutex_;
  std::condition_variable watch_cv_;
  bool watch_stop_ = false;
  std::atomic<std::int64_t> last_capture_ns_{0};  // when a capture last handed a block over
  std::atomic<bool> input_lost_{false};
  std::atomic<bool> quiet_{false};  // reopening: no console lines for each try
  std::vector<float> silence_;      // the worker's hop of silence
};

}  // namespace beatforge
