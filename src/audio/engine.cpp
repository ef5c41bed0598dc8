/*
 * Captures audio from a file, a monitor recorder, the Windows loopback or a PortAudio input and
 * turns it into band levels at a steady frame rate. The capture callback pushes blocks into a
 * ring, and a worker thread takes them out, slides them through the analysis window and calls the
 * frame callback. A second thread watches for an input that ends or falls silent, closes it and
 * reopens it with growing pauses. lifecycle_mutex_ guards the open capture and the device names,
 * analysis_mutex_ the analyzer and its window. Where both are needed, lifecycle_mutex_ is taken
 * first.
 */
#include "audio/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>
#include <exception>

#include "audio/devices.h"
#include "audio/file_source.h"
#include "audio/pipewire.h"
#include "audio/pulse_capture.h"
#include "audio/wasapi_loopback.h"
#include "core/text.h"
#include "platform/clock.h"
#include "telemetry/telemetry.h"

namespace beatforge {
namespace {

// About two seconds of blocks at the usual hop: room for a worker held up by a slow frame.
constexpr std::size_t RING_SLOTS = 64;

std::string index_text(std::optional<int> index) { return index ? std::to_string(*index) : "default"; }

// A monotonic clock, so that setting the system time cannot look like a lost input.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Negative settings count as zero; 0.5 s gives 500000000.
std::int64_t to_ns(double seconds) { return static_cast<std::int64_t>(std::max(0.0, seconds) * 1e9); }

}  // namespace

AudioBackends default_audio_backends() {
  AudioBackends b;
  b.host = portaudio_host();
  b.platform = current_platform();
  b.monitor = pulse_monitor_backend();
  b.loopback = wasapi_loopback_backend();
  b.out = stdout_sink();
  return b;
}

// Later initialisers read config_, not the parameter, which has been moved from. Members are
// initialised in declaration order, so config_ must be declared before those that read it.
AudioEngine::AudioEngine(AudioEngineConfig config, AudioBackends backends)
    : config_(std::move(config)),
      backends_(std::move(backends)),
      analyzer_(config_.sample_rate, config_.fft_size, config_.framerate, config_.noise_floor_db),
      hop_size_(hop_size_for(config_.sample_rate, config_.framerate)),
      buffer_(static_cast<std::size_t>(config_.fft_size), 0.0f),
      scratch_(static_cast<std::size_t>(config_.fft_size), 0.0f),
      ring_(RING_SLOTS, static_cast<std::size_t>(config_.fft_size)),
      last_error_(std::optional<std::string>{}) {}

// Both threads run on this object and must be joined before its members go; destroying a joinable
// std::thread would terminate the program.
AudioEngine::~AudioEngine() { stop(); }

// The worker calls the callback with this mutex held, so once this returns the old callback is no
// longer running. For the same reason a callback must not call members that lock analysis_mutex_,
// such as sample_rate() or hop_size().
void AudioEngine::set_on_frame(FrameCallback callback) {
  std::lock_guard<std::mutex> lock(analysis_mutex_);
  on_frame_ = std::move(callback);
}

void AudioEngine::set_block_observer(std::function<void(const CapturedBlock&)> observer) {
  std::lock_guard<std::mutex> lock(analysis_mutex_);
  block_observer_ = std::move(observer);
}

void AudioEngine::set_backend(std::string backend) {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  // Takes effect when the input is next opened, by start() or by the watch thread after a loss; a
  // running capture is left alone.
  config_.backend = std::move(backend);
}

std::string AudioEngine::backend() const {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  return config_.backend;
}

int AudioEngine::sample_rate() const {
  std::lock_guard<std::mutex> lock(analysis_mutex_);
  return analyzer_.sample_rate();
}

int AudioEngine::hop_size() const {
  std::lock_guard<std::mutex> lock(analysis_mutex_);
  return hop_size_;
}

BandBins AudioEngine::bin_ranges() const {
  std::lock_guard<std::mutex> lock(analysis_mutex_);
  return analyzer_.bin_ranges();
}

std::optional<double> AudioEngine::seconds_since_signal() const {
  // 0 marks that no signal has been heard yet.
  const double ts = last_signal_ts();
  if (ts == 0.0) return std::nullopt;
  return wall_now() - ts;
}

std::string AudioEngine::get_device_name() const {
  std::optional<int> index;
  {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    if (device_name_) return *device_name_;
    // The index is copied so that the host can be asked after the lock is released. This locks
    // lifecycle_mutex_, so callers must not hold it.
    index = device_index_;
  }
  if (index && backends_.host) {
    try {
      if (auto info = backends_.host->device(*index)) return valid_utf8(info->name);
    } catch (const std::exception&) {
      // fall through to the default name
    }
  }
  return "System Default";
}

void AudioEngine::print(const std::string& line) const {
  // quiet_ is set while a lost input is being retried, so that repeated failures do not fill the
  // output; fail() still records the error.
  if (backends_.out && !quiet_.load(std::memory_order_acquire)) backends_.out(line);
}

void AudioEngine::print_no_input_hint() {
  // exchange returns the old value, so of several callers just the first gets past this line.
  if (no_input_hint_shown_.exchange(true)) return;
  print("[AudioEngine] No audio input: start PulseAudio or PipeWire to follow what this computer plays, "
        "pick an input in the dashboard, or play a file with --audio-file PATH.");
}

void AudioEngine::fail(const std::string& message) {
  last_error_.store(message);
  print("[AudioEngine] " + message);
}

void AudioEngine::set_sample_rate(int rate) {
  // Analyzer and hop change under one lock, so a frame cannot be computed with the new rate and
  // the old hop.
  std::lock_guard<std::mutex> lock(analysis_mutex_);
  analyzer_.set_sample_rate(rate);
  hop_size_ = hop_size_for(rate, config_.framerate);
}

// ---- analysis -------------------------------------------------------------------------

void AudioEngine::audio_callback(const float* interleaved, std::size_t frames, int channels) noexcept {
  // Runs on the capture's thread and leaves the analysis to the worker. The time is stored even
  // when the ring refuses the block, because the input is still alive.
  last_capture_ns_.store(steady_ns(), std::memory_order_release);
  if (ring_.push(interleaved, frames, channels)) wake_.release();
}

void AudioEngine::audio_callback(const float* interleaved, std::size_t frames, int channels,
                                 double latency_seconds) noexcept {
  // Values that are not finite, not positive, or 10 s and more count as unknown and become 0;
  // 0.025 s becomes 25000000 ns.
  const auto latency_ns = std::isfinite(latency_seconds) && latency_seconds > 0.0 && latency_seconds < 10.0
                              ? static_cast<std::int64_t>(latency_seconds * 1e9)
                              : 0;
  last_capture_ns_.store(steady_ns(), std::memory_order_release);
  if (ring_.push(interleaved, frames, channels, latency_ns)) wake_.release();
}

bool AudioEngine::process_interleaved(const float* interleaved, std::size_t frames, int channels) {
  if (interleaved == nullptr || frames == 0) return false;
  // A block longer than the window is cut to the window's size, while its full length is still
  // passed on for the hop count. scratch_ is filled before the lock is taken, so calls must not
  // overlap.
  const std::size_t stored = std::min(frames, scratch_.size());
  copy_first_channel(interleaved, frames, channels, stored, scratch_.data());
  return process_block(scratch_.data(), frames, stored);
}

// Adds a block to the sliding window and analyses the window once a hop's worth of samples has
// come in. `length` is what was captured and `stored` what is present in `samples`; with a length
// of at least the window size, `stored` must be at least that size too. Returns whether a frame
// was made, at most one per call.
bool AudioEngine::process_block(const float* samples, std::size_t length, std::size_t stored) {
  std::lock_guard<std::mutex> lock(analysis_mutex_);
  const std::size_t n = buffer_.size();
  if (length >= n) {
    // The block replaces the whole window, and its newest n samples sit at the end of what was
    // stored.
    std::memcpy(buffer_.data(), samples + (stored - n), n * sizeof(float));
  } else {
    // With a window of 2048 and a block of 1470, the last 578 samples move to the front and the
    // block follows at 578. The ranges can overlap, which memmove allows and memcpy does not.
    std::memmove(buffer_.data(), buffer_.data() + length, (n - length) * sizeof(float));
    std::memcpy(buffer_.data() + (n - length), samples, length * sizeof(float));
  }
  samples_since_frame_ += length;
  if (samples_since_frame_ < static_cast<std::size_t>(hop_size_)) return false;
  // The remainder is kept, not cleared, so the frame rate does not drift: with a hop of 1470,
  // three blocks of 512 make 1536, which gives a frame and leaves 66.
  samples_since_frame_ -= static_cast<std::size_t>(hop_size_);

  const Triple bands = analyzer_.analyze(buffer_.data());
  agc_baseline_.store(analyzer_.agc_baseline());
  if (analyzer_.signal_present()) last_signal_ts_.store(wall_now(), std::memory_order_release);
  frames_analyzed_.fetch_add(1, std::memory_order_acq_rel);
  if (on_frame_) on_frame_(bands);
  return true;
}

void AudioEngine::observe_block(const BlockRing::Block& block) {
  // The samples still lie in the ring slot, which the worker gives back right after this call, so
  // an observer must copy what it wants to keep.
  std::lock_guard<std::mutex> lock(analysis_mutex_);
  if (block_observer_) {
    block_observer_(CapturedBlock{block.arrived_ns, block.samples.data(), block.length, block.stored,
                                  analyzer_.sample_rate(), block.latency_ns});
  }
}

void AudioEngine::observe_silence(std::int64_t at_ns) {
  std::lock_guard<std::mutex> lock(analysis_mutex_);
  if (block_observer_) {
    CapturedBlock silent{at_ns, silence_.data(), silence_.size(), silence_.size(), analyzer_.sample_rate(), 0};
    // Marks the block as made up, so an observer can tell it from quiet audio that was really
    // captured.
    silent.silence = true;
    block_observer_(silent);
  }
}

// Drains the ring, then fills in silence if the capture has paused. It runs until worker_stop_ is
// set; the wait is bounded, so the pause check is made even when no block arrives.
void AudioEngine::worker_loop() {
  const std::int64_t quiet_after = to_ns(config_.loss_seconds);
  std::int64_t next_silence = -1;  // while nothing is captured: when the next silent hop is due
  while (!worker_stop_.load(std::memory_order_acquire)) {
    // Read again on each round, because reopening the input can change the sample rate and the
    // hop.
    const std::int64_t hop_ns = to_ns(static_cast<double>(hop_size()) / sample_rate());
    (void)wake_.try_acquire_for(next_silence >= 0 ? std::chrono::nanoseconds(hop_ns) : std::chrono::nanoseconds(200'000'000));
    // One wake-up may stand for several blocks, so the ring is emptied. The block stays in its
    // slot until pop(), which is also reached after an exception.
    while (const BlockRing::Block* block = ring_.front()) {
      try {
        process_block(block->samples.data(), block->length, block->stored);
        observe_block(*block);
      } catch (const std::exception& e) {
        print(fmt::format("[AudioEngine] frame error: {}", e.what()));
      }
      ring_.pop();
    }
    // Nothing captured for a while (an idle monitor, a lost input): frames of silence at the
    // capture's pace, so the bands fall as in a lull instead of holding their last level.
    const std::int64_t now = steady_ns();
    // A lost input falls silent at once; otherwise a capture may pause (an idle monitor) a while.
    const std::int64_t quiet = input_lost_.load(std::memory_order_acquire) ? 2 * hop_ns : quiet_after;
    if (!running_.load(std::memory_order_acquire) || now - last_capture_ns_.load(std::memory_order_acquire) <= quiet) {
      next_silence = -1;
      continue;
    }
    if (next_silence < 0) next_silence = now;
    const auto hop = static_cast<std::size_t>(hop_size());
    if (silence_.size() != hop) silence_.assign(hop, 0.0f);
    // Catches up after a late wake-up: at 33.3 ms per hop, waking 70 ms past the due time gives
    // three silent hops.
    while (next_silence <= now) {
      try {
        process_block(silence_.data(), silence_.size(), silence_.size());
        observe_silence(now);
      } catch (const std::exception& e) {
        print(fmt::format("[AudioEngine] frame error: {}", e.what()));
      }
      // The step is at least 1 ms, so the loop ends even if the hop time comes out as zero.
      next_silence += std::max<std::int64_t>(hop_ns, 1'000'000);
    }
  }
}

void AudioEngine::start_worker() {
  if (worker_.joinable()) return;
  worker_stop_.store(false, std::memory_order_release);
  worker_ = std::thread([this] { worker_loop(); });
}

void AudioEngine::stop_worker() {
  if (!worker_.joinable()) return;
  // The flag is set before the wake-up, so the worker sees it as soon as it leaves its wait.
  // Callers hold lifecycle_mutex_ during the join, so nothing on the worker, frame and block
  // callbacks included, may lock that mutex.
  worker_stop_.store(true, std::memory_order_release);
  wake_.release();
  worker_.join();
}

// ---- start / stop ---------------------------------------------------------------------

bool AudioEngine::start() {
  // Read before stop_watch() clears it; it decides whether the change callback is told that the
  // input is back.
  const bool was_lost = input_lost();
  // Has to come before lifecycle_mutex_ is taken: the watch thread locks that mutex itself, and
  // joining it from inside the lock could wait for ever.
  stop_watch();
  {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    last_error_.store(std::nullopt);
    stop_locked();
    // A failed start must not keep reporting the previous input's name.
    device_index_.reset();
    device_name_.reset();
    // The silence a capture is allowed before it counts (or is filled) starts now.
    last_capture_ns_.store(steady_ns(), std::memory_order_release);
    // The worker runs before the input opens, so the first blocks are taken from the ring as they
    // arrive.
    start_worker();
    if (!open_input()) {
      stop_worker();
      return false;
    }
    running_.store(true, std::memory_order_release);
    started_ts_.store(wall_now(), std::memory_order_release);
    start_watch();
  }
  // Another input chosen while the last one was lost: that loss is over.
  if (was_lost && on_input_change_) on_input_change_(InputChange::back, get_device_name());
  return true;
}

// Shared by start() and the watch thread, both of which hold lifecycle_mutex_. Exceptions become a
// recorded failure, so a failed retry does not end the watch thread.
bool AudioEngine::open_input() {
  try {
    return config_.audio_file ? start_file() : start_capture();
  } catch (const std::exception& e) {
    fail(fmt::format("Audio start failed: {}: {}", exc_type(e), e.what()));
  }
  return false;
}

// ---- losing the input and getting it back -----------------------------------------------

void AudioEngine::set_on_input_change(std::function<void(InputChange, const std::string&)> callback) {
  // Takes no lock, so set it before start(). The callback can run on the watch thread and must not
  // call start() or stop() from there, as both join that thread.
  on_input_change_ = std::move(callback);
}

void AudioEngine::start_watch() {
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    // Cleared before the thread starts, or the loop would see the last stop and leave at once.
    watch_stop_ = false;
  }
  input_lost_.store(false, std::memory_order_release);
  watch_ = std::thread([this] { watch_loop(); });
}

void AudioEngine::stop_watch() {
  if (!watch_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    // Set under the mutex, so it cannot fall between the watch thread's check of the flag and its
    // wait and be missed.
    watch_stop_ = true;
  }
  watch_cv_.notify_all();
  watch_.join();
  // A stop during a loss would otherwise leave the next start() without its messages.
  quiet_.store(false, std::memory_order_release);
  input_lost_.store(false, std::memory_order_release);
}

// Closes just the capture. The worker and running_ stay as they are, so silent frames go on while
// the input is away.
void AudioEngine::drop_capture() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (!capture_) return;
  try {
    capture_->stop();  // a recorder process is reaped here
  } catch (const std::exception&) {
    // it is gone either way
  }
  capture_.reset();
}

// Moves between three states: running, lost and waiting for the next try, and reopened but not yet
// heard. The change callback is called on the way into a loss and on the way out of it.
void AudioEngine::watch_loop() {
  const std::int64_t loss = to_ns(config_.loss_seconds);
  // Keeps the pauses usable: a first pause of 0 becomes 0.01 s, and the longest is never below the
  // first.
  const double first = std::max(0.01, config_.retry_first_seconds);
  const double longest = std::max(first, config_.retry_longest_seconds);
  auto back = [this] {
    input_lost_.store(false, std::memory_order_release);
    quiet_.store(false, std::memory_order_release);
    if (on_input_change_) on_input_change_(InputChange::back, get_device_name());
  };
  double wait = first;
  std::int64_t next_try = 0;      // lost: when to reopen the input
  std::int64_t reopened_at = -1;  // lost: a reopened input that has not handed a block over yet
  std::unique_lock<std::mutex> lock(watch_mutex_);
  while (!watch_stop_) {
    const bool lost = input_lost_.load(std::memory_order_acquire);
    if (watch_cv_.wait_for(lock, std::chrono::milliseconds(lost ? 20 : 100), [this] { return watch_stop_; })) break;
    // Released for the slow work below, so that stop_watch() can set its flag while a device is
    // being opened.
    lock.unlock();
    const std::int64_t now = steady_ns();
    const std::int64_t last = last_capture_ns_.load(std::memory_order_acquire);
    if (!lost) {
      bool ended = false;
      bool tells = false;
      {
        std::lock_guard<std::mutex> life(lifecycle_mutex_);
        ended = capture_ && capture_->ended();
        // A capture that reports its own end is exempt from the time limit, because it may hand
        // nothing over while nothing plays.
        tells = capture_ && capture_->tells_when_it_ends();
      }
      if (ended || (!tells && now - last > loss)) {
        const std::string how =
            ended ? std::string("the capture ended") : fmt::format("nothing was captured for {:g} s", config_.loss_seconds);
        drop_capture();
        quiet_.store(true, std::memory_order_release);
        input_lost_.store(true, std::memory_order_release);
        wait = first;
        next_try = now + to_ns(wait);
        reopened_at = -1;
        if (on_input_change_) on_input_change_(InputChange::lost, how);
      }
    } else {
      // A capture time later than the reopening shows that the new input has delivered a block.
      if (reopened_at >= 0 && last > reopened_at) {
        back();
      } else if (reopened_at >= 0 && now - reopened_at > loss) {
        // Opened but silent (the server is still coming up): closed and tried again later.
        drop_capture();
        reopened_at = -1;
        // The pause doubles up to the limit: from 1 s with a limit of 5 s it runs 1, 2, 4, 5, 5.
        wait = std::min(longest, wait * 2.0);
        next_try = now + to_ns(wait);
      } else if (reopened_at < 0 && now >= next_try) {
        bool opened = false;
        bool tells = false;
        {
          std::lock_guard<std::mutex> life(lifecycle_mutex_);
          opened = open_input();
          tells = opened && capture_ && capture_->tells_when_it_ends();
        }
        if (opened && tells) {
          // A monitor that opens has its server back, though it hands nothing over until
          // something plays.
          back();
        } else if (opened) {
          // Taken after the open, not from `now`, so a slow open does not use up the time allowed
          // for the first block.
          reopened_at = steady_ns();
        } else {
          wait = std::min(longest, wait * 2.0);
          next_try = now + to_ns(wait);
        }
      }
    }
    lock.lock();
  }
}

bool AudioEngine::start_file() {
  const auto& path = *config_.audio_file;
  std::unique_ptr<AudioFileReader> reader;
  try {
    reader = std::make_unique<AudioFileReader>(path);
  } catch (const std::exception& e) {
    fail(fmt::format("Failed to open audio file '{}': {}", valid_utf8(path.string()), e.what()));
    return false;
  }
  // The file's rate must be set before the capture starts, since the hop size passed to it depends
  // on that rate.
  set_sample_rate(reader->sample_rate());
  device_index_.reset();
  device_name_ = "File: " + valid_utf8(path.filename().string());
  capture_ = start_file_capture(std::move(reader), static_cast<std::size_t>(hop_size()),
                                [this](const float* data, std::size_t frames, int channels) {
                                  audio_callback(data, frames, channels);
                                });
  return true;
}

// Tries the sources in order: the Windows loopback if the selector resolves to it, the Linux
// monitor recorder, then a PortAudio input. The caller holds lifecycle_mutex_.
bool AudioEngine::start_capture() {
  AudioHost* host = backends_.host.get();
  ResolvedDevice resolved;
  if (host != nullptr) {
    try {
      resolved = resolve_device(*host, config_.backend, backends_.platform);
    } catch (const std::exception&) {
      // If the device list cannot be read, the system default input is tried.
      resolved = {};
    }
  } else if (config_.backend == WASAPI_LOOPBACK) {
    // This selector needs no device list, so it works without a host.
    resolved.wasapi_loopback = true;
  }
  if (resolved.wasapi_loopback) return start_wasapi_loopback();

  device_index_ = resolved.index;
  bool loopback_source = false;
  if (resolved.index && host != nullptr) {
    try {
      if (auto info = host->device(*resolved.index)) loopback_source = is_loopback_device(info->name);
    } catch (const std::exception&) {
      loopback_source = false;
    }
  }

  // The recorder is meant for these two selectors; a device chosen by name goes to PortAudio as
  // asked. It is also skipped when the resolved device is a loopback source itself.
  const bool monitor_selector = config_.backend == "auto" || config_.backend == "pulseaudio";
  if (!loopback_source && monitor_selector && backends_.platform == Platform::Linux && backends_.monitor &&
      backends_.monitor->is_available()) {
    if (auto source = backends_.monitor->find_monitor_source()) {
      if (start_monitor(*source)) return true;
    }
  }

  warn_if_microphone(resolved.index);

  if (host == nullptr) {
    fail(fmt::format("Failed to open audio stream (device={}, backend={}): PortAudioError: no audio library",
                     index_text(resolved.index), config_.backend));
    print_no_input_hint();
    return false;
  }
  try {
    capture_ = host->open_input(resolved.index, 1, sample_rate(), hop_size(),
                                [this](const float* data, std::size_t frames, int channels) {
                                  audio_callback(data, frames, channels);
                                });
  } catch (const std::exception& e) {
    fail(fmt::format("Failed to open audio stream (device={}, backend={}): {}: {}", index_text(resolved.index),
                     config_.backend, exc_type(e), e.what()));
    print_no_input_hint();
    return false;
  }
  // Drops a name left by an earlier source, so get_device_name() looks the device up by index.
  device_name_.reset();
  return true;
}

bool AudioEngine::start_monitor(const std::string& source) {
  (void)source;
  // This path knows the latency, so its callback passes it on to the matching audio_callback.
  auto session = backends_.monitor->start(
      sample_rate(), static_cast<std::size_t>(hop_size()),
      [this](const float* data, std::size_t frames, int channels, double latency) {
        audio_callback(data, frames, channels, latency);
      },
      backends_.out);
  if (!session) {
    print("  PipeWire capture failed, falling back to the PortAudio input stream");
    return false;
  }
  print("  Using PipeWire/PulseAudio monitor (" + session->method() + ")");
  // The name is read before the session is moved into capture_ on the next line.
  device_name_ = "PipeWire: " + valid_utf8(session->source_name());
  capture_ = std::move(session);
  return true;
}

void AudioEngine::warn_if_microphone(std::optional<int> index) {
  if (!backends_.host) return;
  try {
    // Without an index the system default input will be opened, so that is the device to check.
    const std::optional<int> probe = index ? index : backends_.host->default_input_device();
    if (!probe) return;
    auto info = backends_.host->device(*probe);
    if (!info || !is_microphone(info->name)) return;
    const std::string name = strip_control(valid_utf8(info->name));
    if (index) {
      print(fmt::format("  \u26a0 Warning: Using microphone '{}'", name));
      print("    For best results, use a loopback/monitor source or line-in.");
    } else {
      print(fmt::format("  \u26a0 Warning: Falling back to microphone '{}'", name));
      print("    No loopback/monitor source found.");
    }
    print("    Set audio.backend in config.yaml to 'device:<name>' to override.");
  } catch (const std::exception&) {
    // The warning is advice only.
  }
}

bool AudioEngine::start_wasapi_loopback() {
  if (backends_.platform != Platform::Win32) {
    fail("WASAPI loopback requested on non-Windows platform");
    return false;
  }
  if (!backends_.loopback || !backends_.loopback->is_available()) {
    fail("WASAPI loopback capture component is missing. It normally ships with the desktop build; "
         "reinstall Beatforge or pick another audio input.");
    track_error("subsystem_init", "audio_wasapi_loopback", Json{{"reason", "loopback_component_missing"}});
    return false;
  }
  // The callback is handed over before the channel count is known, so the count goes through an
  // atomic: 0, treated as one column, until the open returns.
  loopback_channels_.store(0, std::memory_order_release);
  LoopbackOpenResult result = backends_.loopback->open_default_loopback(
      [this](const void* bytes, std::size_t frames) {
        deliver_loopback_bytes(bytes, frames, loopback_channels_.load(std::memory_order_acquire),
                               [this](const float* data, std::size_t n, int channels) {
                                 audio_callback(data, n, channels);
                               });
      },
      config_.framerate, sample_rate());
  // On an error the other fields are empty, so this must return before they are used.
  if (result.error) {
    fail(*result.error);
    track_error("subsystem_init", "audio_wasapi_loopback", Json{{"reason", "open_failed"}});
    return false;
  }
  loopback_channels_.store(result.channels, std::memory_order_release);
  // The loopback may run at another rate than the preferred one; the analysis follows the rate it
  // reports.
  set_sample_rate(result.sample_rate);
  device_index_.reset();
  device_name_ = "System audio (loopback): " + valid_utf8(result.device_name);
  capture_ = std::move(result.stream);
  return true;
}

void AudioEngine::stop() {
  stop_watch();
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  stop_locked();
}

// Stops the source before the worker, so no new blocks arrive while the worker is joined. The
// caller holds lifecycle_mutex_. Calling it again is harmless, as a closed capture and a joined
// worker are skipped.
void AudioEngine::stop_locked() {
  running_.store(false, std::memory_order_release);
  if (capture_) {
    try {
      capture_->stop();
    } catch (const std::exception&) {
      // errors on the way down are ignored
    }
    capture_.reset();
  }
  loopback_channels_.store(0, std::memory_order_release);
  stop_worker();
}

}  // namespace beatforge
