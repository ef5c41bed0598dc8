#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace beatforge {

// One writer for standard output: whole lines, serialised across threads, flushed at once,
// so start-up, shutdown and status lines never interleave or sit in a buffer.
void console_line(std::string_view line);
void console_error_line(std::string_view line);
void console_flush();

// Where a unit prints its lines; tests capture them instead of stdout.
using LineSink = std::function<void(const std::string&)>;
LineSink stdout_sink();

}  // namespace beatforge
