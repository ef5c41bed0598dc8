/*
 * Fixes the platform at compile time, counting systems other than macOS and Windows as Linux, and
 * turns platform values into names.
 */
#include "platform/platform.h"

namespace beatforge {

Platform current_platform() {
#if defined(__APPLE__)
  return Platform::Darwin;
#elif defined(_WIN32)
  return Platform::Win32;
#else
  return Platform::Linux;
#endif
}

std::string_view platform_name(Platform platform) {
  switch (platform) {
    case Platform::Darwin:
      return "darwin";
    case Platform::Win32:
      return "win32";
    case Platform::Linux:
      break;
  }
  return "linux";
}

}  // namespace beatforge
