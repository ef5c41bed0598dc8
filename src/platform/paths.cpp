/*
 * Finds the user's home directory, the program's folder below it and the path of the running
 * binary.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace beatforge {

std::filesystem::path home_dir() {
  // An empty HOME counts as unset; otherwise user_dir() would become a relative path.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return ".";
}

std::filesystem::path user_dir() { return home_dir() / ".beatforge"; }

std::filesystem::path self_executable() {
#if defined(__linux__)
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p;
#endif
  return {};
}

}  // namespace beatforge
