#include "config/bootstrap.h"

#include <fstream>
#include <system_error>

namespace beatforge {

bool is_first_run(const std::filesystem::path& dir) {
  std::error_code ec;
  return !std::filesystem::exists(dir / FIRST_RUN_MARKER, ec);
}

void mark_first_run_complete(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::create_directories(dir, ec)) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);  // the user's folder is private
  }
  if (ec) return;
  std::ofstream marker(dir / FIRST_RUN_MARKER, std::ios::app);
}

}  // namespace beatforge
