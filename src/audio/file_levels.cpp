#include "audio/file_levels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/analyzer.h"
#include "audio/block_ring.h"

namespace beatforge {
namespace {

constexpr std::size_t CHUNK_FRAMES = 256;  // about 8.5 s of audio at 30 frames a second
constexpr std::size_t SLOTS = 3;           // the reader may run two chunks ahead

// A stretch of the file's first channel with the fft_size samples before it, and the
// levels of the frames that end inside it.
struct Chunk {
  enum class State { free, ready };
  State state = State::free;
  std::vector<float> mono;  // context (fft_size samples) then the chunk's samples
  std::vector<Triple> levels;
  std::size_t frames = 0;
  bool last = false;  // the file ends in this chunk
  std::atomic<std::size_t> next{0};  // next frame to claim
  std::atomic<std::size_t> done{0};  // frames measured
};

class Pipeline {
 public:
  Pipeline(AudioFileReader& reader, int hop, int fft_size, double noise_floor_db)
      : reader_(reader),
        hop_(static_cast<std::size_t>(hop)),
        n_(static_cast<std::size_t>(fft_size)),
        rate_(reader.sample_rate()),
        floor_db_(noise_floor_db) {
    for (auto& c : chunks_) {
      c.mono.assign(n_ + CHUNK_FRAMES * hop_, 0.0f);
      c.levels.resize(CHUNK_FRAMES);
    }
  }

  void run(const std::function<void(const Triple&)>& on_levels) {
    std::thread reader([this] { read_ahead(); });
    try {
      consume(on_levels);
    } catch (...) {
      stop();
      reader.join();
      throw;
    }
    reader.join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  // Reader thread: fills free slots in order and measures what it can of each.
  void read_ahead() {
    BandMeter meter(rate_, static_cast<int>(n_), floor_db_);
    std::vector<float> context(n_, 0.0f);
    std::vector<float> interleaved;
    for (std::size_t k = 0;; ++k) {
      Chunk& c = chunks_[k % SLOTS];
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || c.state == Chunk::State::free; });
        if (stopping_) return;
      }
      try {
        fill(c, context, interleaved);
      } catch (...) {
        error_ = std::current_exception();
        c.frames = 0;
        c.last = true;
      }
      c.next.store(0);
      c.done.store(0);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        c.state = Chunk::State::ready;
      }
      changed_.notify_all();
      measure(c, meter);
      if (c.last) return;
    }
  }

  void fill(Chunk& c, std::vector<float>& context, std::vector<float>& interleaved) {
    std::memcpy(c.mono.data(), context.data(), n_ * sizeof(float));
    const std::size_t want = CHUNK_FRAMES * hop_;
    const int channels = reader_.channels();
    std::size_t have = 0;
    bool ended = false;
    while (have < want) {
      const std::size_t got = reader_.read(interleaved, want - have);
      if (got == 0) {
        ended = true;
        break;
      }
      copy_first_channel(interleaved.data(), got, channels, got, c.mono.data() + n_ + have);
      have += got;
    }
    c.frames = have / hop_;
    c.last = ended;
    // The next chunk's context: the last n samples of the timeline so far.
    if (have >= n_) {
      std::memcpy(context.data(), c.mono.data() + have, n_ * sizeof(float));
    } else {
      std::memmove(context.data(), context.data() + have, (n_ - have) * sizeof(float));
      std::memcpy(context.data() + (n_ - have), c.mono.data() + n_, have * sizeof(float));
    }
  }

  // Claims frames of `c` until none are left. Frame j ends hop * (j + 1) samples into the
  // chunk; its window is the n samples before that point.
  void measure(Chunk& c, BandMeter& meter) {
    std::size_t j;
    while ((j = c.next.fetch_add(1)) < c.frames) {
      c.levels[j] = meter.measure(c.mono.data() + (j + 1) * hop_);
      if (c.done.fetch_add(1, std::memory_order_acq_rel) + 1 == c.frames) {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
      }
    }
  }

  // Calling thread: takes chunks in order, helps measuring them, then hands the levels on.
  void consume(const std::function<void(const Triple&)>& on_levels) {
    BandMeter meter(rate_, static_cast<int>(n_), floor_db_);
    for (std::size_t k = 0;; ++k) {
      Chunk& c = chunks_[k % SLOTS];
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return c.state == Chunk::State::ready; });
      }
      measure(c, meter);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return c.done.load(std::memory_order_acquire) == c.frames; });
      }
      for (std::size_t j = 0; j < c.frames; ++j) on_levels(c.levels[j]);
      const bool last = c.last;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        c.state = Chunk::State::free;
      }
      changed_.notify_all();
      if (last) return;
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
  }

  AudioFileReader& reader_;
  std::size_t hop_;
  std::size_t n_;
  int rate_;
  double floor_db_;
  std::array<Chunk, SLOTS> chunks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::exception_ptr error_;
};

}  // namespace

void measure_file_levels(AudioFileReader& reader, int hop, int fft_size, double noise_floor_db,
                         const std::function<void(const Triple& levels)>& on_levels) {
  if (hop < 1 || fft_size < 1) return;
  Pipeline(reader, hop, fft_size, noise_floor_db).run(on_levels);
}

}  // namespace beatforge
