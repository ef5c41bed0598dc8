/*
 * Covers start-up: the output pause, the wait before subsystems start, and finding and loading the
 * config. _resolve_config_path yields a path or nothing, and _safe_load_config accepts either and
 * still returns a usable config. Problems are reported through the show state's log, so the
 * functions' results carry no failure reason beyond the load errors.
 */
#include "core/subsystem_init.h"

namespace beatforge {

// Pausing works only until the first unpause: after pause, unpause, pause the output is still
// running and the second reason is discarded. The shared mutex keeps flag, reason and latch in
// step.
void Subsystems::pause_output(const std::string& reason) {
  std::lock_guard<std::mutex> lock(pause_mutex_);
  if (ever_unpaused_) return;
  output_paused_reason_ = reason;
  output_paused_.store(true, std::memory_order_release);
}

void Subsystems::unpause_output() {
  std::lock_guard<std::mutex> lock(pause_mutex_);
  output_paused_.store(false, std::memory_order_release);
  output_paused_reason_.clear();
  ever_unpaused_ = true;
}

std::string Subsystems::output_paused_reason() const {
  std::lock_guard<std::mutex> lock(pause_mutex_);
  return output_paused_reason_;
}

}  // namespace beatforge

namespace beatforge {

// Shutdown also ends the wait, and init_complete is set either way, so that event does not prove
// the permission gate was opened.
void _init_subsystems(ShowState& /*state*/, Subsystems& subsystems, const Event& shutdown) {
  wait_any({&subsystems.permission_gate, &shutdown});
  // Each subsystem's guarded start step is added here as the subsystem lands.
  subsystems.init_complete.set();
}

}  // namespace beatforge

#include <fmt/format.h>

#include "config/yaml.h"
#include "core/command_line.h"
#include "core/state.h"
#include "telemetry/telemetry.h"

namespace beatforge {

std::optional<std::filesystem::path> _resolve_config_path(const CommandLine& args, ShowState& state) {
  namespace fs = std::filesystem;
  try {
    // An explicitly given file must already exist; this branch skips the bootstrap, version check
    // and legacy clean-up, which work on the user directory.
    if (args.config) {
      std::error_code ec;
      const fs::path path = fs::absolute(*args.config, ec);
      if (ec || !fs::exists(path, ec)) {
        state.log_event("Config file not found: " + *args.config, LOG_ERR);
        return std::nullopt;
      }
      return path;
    }
    fs::path path;
    try {
      path = bootstrap_config(user_dir(), args.reset_config);
    } catch (const ConfigTemplateNotFound& e) {
      state.log_event(fmt::format("Config bootstrap failed: {}", e.what()), LOG_ERR);
      return std::nullopt;
    } catch (const fs::filesystem_error& e) {
      const bool missing = e.code() == std::errc::no_such_file_or_directory;
      state.log_event(fmt::format("Config bootstrap {}: {}", missing ? "failed" : "error", e.what()), LOG_ERR);
      return std::nullopt;
    } catch (const std::exception& e) {
      state.log_event(fmt::format("Config bootstrap error: {}", e.what()), LOG_ERR);
      return std::nullopt;
    }
    try {
      // This step and the next are optional: a failure in either must not keep the path from being
      // returned.
      check_config_version(user_dir());
    } catch (const std::exception&) {
      // the file stays as it is; the load below reports what is wrong with it
    }
    try {
      remove_legacy_shows_dir(user_dir());
    } catch (const std::exception&) {
    }
    return path;
  } catch (const std::exception& e) {
    state.log_event(fmt::format("Config bootstrap error: {}", e.what()), LOG_ERR);
    return std::nullopt;
  }
}

// A missing path gives plain defaults without a log entry, since _resolve_config_path has already
// reported the cause.
LoadedConfig _safe_load_config(const std::optional<std::filesystem::path>& path, ShowState& state,
                               const std::filesystem::path& backups_dir) {
  if (!path) return {std::make_shared<BeatforgeConfig>(), {}};
  auto config = std::make_shared<BeatforgeConfig>();
  config->set_config_path(*path);
  try {
    auto errors = config->load_permissive(*path);
    return {config, std::move(errors)};
  } catch (const YamlError& e) {
    // The backup comes first because both the log line and the notification quote its result;
    // without a backup, that sentence is left out.
    const auto backup = backup_config_file(*path, backups_dir);
    const std::string note = backup ? fmt::format(" Backed up to {}.", backup->string()) : std::string();
    state.log_event(fmt::format("Config is not valid YAML: {}{}", e.what(), note), LOG_ERR);
    track_error("yaml_parse", "config", Json{{"backed_up", backup.has_value()}});
    state.push_notification(
        "config_unreadable", "error", "Config file unreadable",
        fmt::format("{} is not valid YAML.{} Click to reset to defaults.", path->filename().string(), note),
        Json::array({Json{{"id", "config_reset"}, {"label", "Reset to defaults"}}}));
  } catch (const std::exception& e) {
    state.log_event(fmt::format("Config load error: {}", e.what()), LOG_ERR);
    track_error("load_failed", "config", Json{{"exc_type", exc_type(e)}});
  }
  // Returns a new object because the failed load may have partly filled the first one; no config
  // path is set on it here.
  return {std::make_shared<BeatforgeConfig>(), {}};
}

}  // namespace beatforge
