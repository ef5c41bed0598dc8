#pragma once

#include <filesystem>

namespace beatforge {

// The current user's home directory: $HOME, else the password database.
std::filesystem::path home_dir();

// ~/.beatforge, where the user's configuration and run-time files live.
std::filesystem::path user_dir();

// The absolute path of the running executable (empty when unknown).
std::filesystem::path self_executable();

}  // namespace beatforge
