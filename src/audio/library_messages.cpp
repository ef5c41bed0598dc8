/*
 * Collects what ALSA and JACK would print into a bounded list in memory. The handlers installed
 * here format each message and pass it to one function that tidies and appends it; readers get a
 * copy. The list is shared under a single mutex, because the libraries may report from different
 * threads.
 */
#include "audio/library_messages.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>

#include "core/text.h"

namespace beatforge {
namespace {

constexpr std::size_t KEPT_LINES = 100;

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::deque<std::string>& log_lines() {
  static std::deque<std::string> lines;
  return lines;
}

// Trailing line ends go first, so each entry is a single clean line. At 101 entries the oldest is
// dropped, which keeps memory bounded however often a library complains.
void keep(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::lock_guard<std::mutex> lock(log_mutex());
  auto& lines = log_lines();
  lines.push_back(truncate_utf8(valid_utf8(line), 500));
  if (lines.size() > KEPT_LINES) lines.pop_front();
}

// C callbacks: nothing may escape them.
void on_alsa_error(const char* file, int line, const char* function, int err, const char* fmt, ...) noexcept {
  try {
    // A longer message is cut to 511 characters plus the terminator.
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt != nullptr ? fmt : "", args);
    va_end(args);
    std::string message = "ALSA lib ";
    message += file != nullptr ? file : "?";
    message += ":" + std::to_string(line) + ":(" + (function != nullptr ? function : "?") + ") " + text;
    if (err != 0) message += std::string(": ") + snd_strerror(err);
    keep(std::move(message));
  } catch (...) {
  }
}

void on_jack_message(const char* text) noexcept {
  try {
    keep(std::string("jack: ") + (text != nullptr ? text : ""));
  } catch (...) {
  }
}

}  // namespace

void quiet_audio_library_messages() {
  static std::once_flag once;
  // The handlers are process-wide, so they are installed once, and concurrent first callers wait
  // until that is done.
  std::call_once(once, [] {
    snd_lib_error_set_handler(&on_alsa_error);
    jack_set_error_function(&on_jack_message);
    jack_set_info_function(&on_jack_message);
  });
}

std::vector<std::string> audio_library_messages() {
  std::lock_guard<std::mutex> lock(log_mutex());
  return {log_lines().begin(), log_lines().end()};
}

}  // namespace beatforge
