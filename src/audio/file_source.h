#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_host.h"

namespace beatforge {

class AudioFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A WAV/FLAC (anything libsndfile reads) opened for reading as interleaved floats.
class AudioFileReader {
 public:
  // Throws AudioFileError when the file cannot be opened or holds no audio.
  explicit AudioFileReader(const std::filesystem::path& path);
  ~AudioFileReader();
  AudioFileReader(const AudioFileReader&) = delete;
  AudioFileReader& operator=(const AudioFileReader&) = delete;

  int sample_rate() const { return sample_rate_; }
  int channels() const { return channels_; }
  long long frames() const { return frames_; }

  // Reads up to `frames` rows into `out` (resized to frames x channels once); returns the
  // rows read, 0 at the end.
  std::size_t read(std::vector<float>& out, std::size_t frames);
  void rewind();

 private:
  void* handle_ = nullptr;
  int sample_rate_ = 0;
  int channels_ = 0;
  long long frames_ = 0;
};

// Plays a file into a block callback at real-time pace in blocks of `block_size` rows,
// looping, on its own thread.
std::unique_ptr<CaptureSession> start_file_capture(std::unique_ptr<AudioFileReader> reader, std::size_t block_size,
                                                   BlockCallback callback);

}  // namespace beatforge
