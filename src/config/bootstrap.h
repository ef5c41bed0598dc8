#pragma once

#include <filesystem>

namespace beatforge {

// Present once the user has acknowledged the first-run welcome.
inline constexpr const char* FIRST_RUN_MARKER = ".first_run_done";

bool is_first_run(const std::filesystem::path& dir);

// Creates the directory (with parents) and the empty marker. Failures are ignored:
// the welcome then simply shows again next start.
void mark_first_run_complete(const std::filesystem::path& dir);

}  // namespace beatforge
