/*
 * Writes whole lines to stdout and stderr under one shared mutex, so lines for the two streams
 * also wait for each other.
 */
#include "platform/console.h"

#include <cstdio>
#include <mutex>

namespace beatforge {
namespace {

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

void write_line(std::FILE* stream, std::string_view line) {
  std::lock_guard<std::mutex> lock(console_mutex());
  // Writes by length, because a string_view need not end in a null byte.
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

void console_line(std::string_view line) { write_line(stdout, line); }

void console_error_line(std::string_view line) { write_line(stderr, line); }

void console_flush() {
  std::lock_guard<std::mutex> lock(console_mutex());
  std::fflush(stdout);
  std::fflush(stderr);
}

LineSink stdout_sink() {
  return [](const std::string& line) { console_line(line); };
}

}  // namespace beatforge
