/*
 * Writes one timing line per captured, non-silent audio block to a file named by an environment
 * variable.
 */
#include "runtime/latency_trace.h"

#include <cmath>
#include <cstdlib>

namespace beatforge {

std::optional<std::filesystem::path> latency_trace_path() {
  const char* value = std::getenv("BEATFORGE_LATENCY_TRACE");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

long first_loud_sample(const CapturedBlock& block, float threshold) {
  // Only the last `stored` samples are kept; they sit at the end of the block.
  const std::size_t offset = block.length - block.stored;
  // The result counts from the start of the full block: with length 480 and 256 stored, the offset
  // is 224, so a hit at k = 10 returns 234.
  for (std::size_t k = 0; k < block.stored; ++k) {
    if (std::fabs(block.samples[k]) >= threshold) return static_cast<long>(offset + k);
  }
  return -1;
}

std::function<void(const CapturedBlock&)> latency_trace_writer(const std::filesystem::path& path,
                                                                float threshold) {
  // Copies of the returned function share the file, which closes with the last one.
  std::shared_ptr<std::FILE> file(std::fopen(path.c_str(), "w"), [](std::FILE* f) {
    if (f != nullptr) std::fclose(f);
  });
  if (!file) return {};
  return [file, threshold](const CapturedBlock& block) {
    if (block.silence) return;  // only what was captured
    std::fprintf(file.get(), "%lld %zu %ld %lld\n", static_cast<long long>(block.arrived_ns), block.length,
                 first_loud_sample(block, threshold), static_cast<long long>(block.latency_ns));
    // Flushed per line so that a reader sees each block at once.
    std::fflush(file.get());
  };
}

}  // namespace beatforge
