#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"
#include "support/temp_home.h"

namespace beatforge::test {

// HOME in a fresh folder, with the config.yaml a test writes loaded into a record the way the
// boot loads it, so routes edit a real file.
class ConfigHome {
 public:
  std::filesystem::path prefs_dir() const { return home_.path() / ".beatforge"; }
  std::filesystem::path config_file() const { return prefs_dir() / "config.yaml"; }

  void use_config(BeatforgeConfig& config, const std::string& yaml) const {
    std::filesystem::create_directories(prefs_dir());
    std::ofstream(config_file()) << yaml;
    config.load_permissive(config_file());
    config.set_config_path(config_file());
  }

  std::string file_text() const {
    std::ifstream in(config_file());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  TempHome home_;
};

}  // namespace beatforge::test
