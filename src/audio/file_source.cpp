/*
 * Reads an audio file through libsndfile and plays it as if it were a live capture. The reader
 * owns the open handle and hands out interleaved rows; the capture session owns a reader and a
 * thread that pulls one block at a time, passes it to the callback and sleeps until the next block
 * is due. At the end of the file it rewinds and goes on until stopped.
 */
#include "audio/file_source.h"

#include <sndfile.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace beatforge {

AudioFileReader::AudioFileReader(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) throw AudioFileError(sf_strerror(nullptr));
  if (info.channels < 1 || info.samplerate < 1 || info.frames < 1) {
    sf_close(f);
    throw AudioFileError("file holds no audio");
  }
  handle_ = f;
  sample_rate_ = info.samplerate;
  channels_ = info.channels;
  frames_ = info.frames;
}

AudioFileReader::~AudioFileReader() {
  if (handle_ != nullptr) sf_close(static_cast<SNDFILE*>(handle_));
}

std::size_t AudioFileReader::read(std::vector<float>& out, std::size_t frames) {
  const std::size_t need = frames * static_cast<std::size_t>(channels_);
  // The buffer only grows, so after a short read it still holds stale samples past the end;
  // callers must go by the returned row count, not by its size.
  if (out.size() < need) out.resize(need);
  const sf_count_t got = sf_readf_float(static_cast<SNDFILE*>(handle_), out.data(), static_cast<sf_count_t>(frames));
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

void AudioFileReader::rewind() { sf_seek(static_cast<SNDFILE*>(handle_), 0, SEEK_SET); }

namespace {

class FileCapture : public CaptureSession {
 public:
  FileCapture(std::unique_ptr<AudioFileReader> reader, std::size_t block_size, BlockCallback callback)
      : reader_(std::move(reader)), block_size_(block_size == 0 ? 1 : block_size), callback_(std::move(callback)) {
    // Started in the constructor body, when every member the thread uses has been initialised.
    thread_ = std::thread([this] { run(); });
  }
  ~FileCapture() override { stop(); }

  void stop() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    // Joins the playback thread, so stop must not be called from the block callback. The joinable
    // test lets the destructor call it again after an explicit stop.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::vector<float> block;
    const auto period = std::chrono::duration<double>(static_cast<double>(block_size_) / reader_->sample_rate());
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      std::size_t got = reader_->read(block, block_size_);
      if (got == 0) {
        reader_->rewind();
        got = reader_->read(block, block_size_);
        // A second empty read right after rewinding ends the thread; otherwise it would spin
        // without ever reaching the wait.
        if (got == 0) return;
      }
      try {
        callback_(block.data(), got, reader_->channels());
      } catch (...) {
        // A failing consumer skips this block; playback goes on.
      }
      // Deadlines follow from the previous deadline, not from the current time, so the time spent
      // reading and in the callback does not add up as drift. With 1470 rows at 44100 Hz, blocks
      // start 33.3 ms apart even if the callback takes 10 ms.
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      std::unique_lock<std::mutex> lock(mutex_);
      if (cv_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
  }

  std::unique_ptr<AudioFileReader> reader_;
  std::size_t block_size_;
  BlockCallback callback_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<CaptureSession> start_file_capture(std::unique_ptr<AudioFileReader> reader, std::size_t block_size,
                                                   BlockCallback callback) {
  return std::make_unique<FileCapture>(std::move(reader), block_size, std::move(callback));
}

}  // namespace beatforge
