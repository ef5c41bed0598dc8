#pragma once

#include <string_view>

namespace beatforge {

// The operating system a decision is made for. Passed around as a value so that the
// macOS and Windows rules run in tests on Linux.
enum class Platform { Linux, Darwin, Win32 };

Platform current_platform();

// "linux", "darwin" or "win32", as reported to telemetry.
std::string_view platform_name(Platform platform);

}  // namespace beatforge
