#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"

namespace beatforge {

// The configuration file does not exist.
class ConfigNotFoundError : public std::runtime_error {
 public:
  explicit ConfigNotFoundError(const std::filesystem::path& path)
      : std::runtime_error("Config file not found: " + path.string()) {}
};

// The file parsed but cannot be used as a configuration (top level not a map, a fixture
// universe that is not a whole number).
class ConfigLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One validation problem. stage is "fixture" or "dmx" here; "yaml" and "config" elsewhere.
struct ConfigValidationError {
  std::string stage;
  std::string message;
  std::optional<long long> index;
  std::optional<std::string> name;
  std::optional<std::string> field;

  Json to_dict() const;
  bool operator==(const ConfigValidationError&) const = default;
};

inline constexpr const char* DEFAULT_DIRECTOR_MODEL = "claude-haiku-4-5-20251001";
inline constexpr const char* DEFAULT_API_KEY_ENV = "ANTHROPIC_API_KEY";

// The built-in defaults merged under the file's sections.
const Json& config_defaults();

// The loaded configuration. Readers on any thread see a whole document: writers swap an
// immutable copy. Section views are fresh maps.
class BeatforgeConfig {
 public:
  BeatforgeConfig() = default;
  // Strict load of the file (throws like load()).
  explicit BeatforgeConfig(const std::filesystem::path& path);

  // Reads and parses the file and returns every validation problem. Throws
  // ConfigNotFoundError, YamlError (not valid YAML) or ConfigLoadError.
  std::vector<ConfigValidationError> load_permissive(const std::filesystem::path& path);
  // The same, then fails (ConfigLoadError) with the first problem's message.
  void load(const std::filesystem::path& path);

  std::optional<std::filesystem::path> config_path() const;
  void set_config_path(std::optional<std::filesystem::path> path);
  std::filesystem::path profiles_dir() const;
  Json document() const;

  Json audio() const { return section("audio"); }
  Json dmx() const { return section("dmx"); }
  Json govee() const { return section("govee"); }
  Json director() const { return section("director"); }
  Json midi() const { return section("midi"); }
  // The section's defaults overlaid key by key with the file's keys.
  Json section(const std::string& name) const;
  Json fixtures() const;
  bool autoplay() const;
  // audio.backend when it is text, else "auto".
  std::string audio_backend() const;
  bool setup_completed() const;

  // The section as written (or its defaults when the file lacks it).
  Json get(const std::string& section) const;
  Json get(const std::string& section, const std::string& key, const Json& default_value = nullptr) const;

  std::optional<std::string> get_api_key(const std::optional<std::string>& env_name = std::nullopt) const;
  std::optional<std::string> get_api_key_source(const std::optional<std::string>& env_name = std::nullopt) const;

  std::vector<ConfigValidationError> collect_validation_errors() const;
  Json to_dict() const;

  void replace_document(const BeatforgeConfig& other);
  void set_section_value(const std::string& section, const std::string& key, const Json& value);
  void set_top_level_value(const std::string& key, const Json& value);

 private:
  std::shared_ptr<const Json> snapshot() const;
  void swap_in(Json document);
  std::optional<std::pair<std::string, std::string>> resolve_api_key(const std::optional<std::string>& env) const;

  mutable std::mutex mutex_;
  std::shared_ptr<const Json> document_ = std::make_shared<const Json>(Json::object());
  std::optional<std::filesystem::path> config_path_;
  std::filesystem::path profiles_dir_;
};

// Validation of a document (the order of the list follows the checks). Throws
// ConfigLoadError when a fixture universe is not a whole number.
std::vector<ConfigValidationError> validate_config_document(const Json& document);

}  // namespace beatforge
