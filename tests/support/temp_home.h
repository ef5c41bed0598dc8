#pragma once

#include <stdlib.h>

#include <string>

#include "support/temp_dir.h"

namespace beatforge::test {

// HOME points at a fresh temporary folder for the scope, then back at the old one.
class TempHome {
 public:
  TempHome() {
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~TempHome() { ::setenv("HOME", old_home_.c_str(), 1); }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_home_;
};

}  // namespace beatforge::test
