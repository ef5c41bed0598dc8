#pragma once

#include <filesystem>
#include <string>
#include <vector>
#include <optional>
#include <stdexcept>

#include "platform/console.h"
#include "platform/paths.h"

namespace beatforge {

// Present once the user has acknowledged the first-run welcome.
inline constexpr const char* FIRST_RUN_MARKER = ".first_run_done";
inline constexpr const char* CONFIG_FILE_NAME = "config.yaml";
inline constexpr const char* CONFIG_TEMPLATE_DIR = "config-template";
inline constexpr const char* BACKUPS_DIR = "backups";
inline constexpr const char* LEGACY_SHOWS_DIR = "shows";

bool is_first_run(const std::filesystem::path& dir = user_dir());

// Creates the directory (with parents) and the empty marker. Failures are ignored:
// the welcome then simply shows again next start.
void mark_first_run_complete(const std::filesystem::path& dir = user_dir());

// The shipped template is missing.
class ConfigTemplateNotFound : public std::runtime_error {
 public:
  explicit ConfigTemplateNotFound(const std::filesystem::path& path)
      : std::runtime_error("Config template not found at " + path.string() +
                           ". Reinstall Beatforge or check your installation.") {}
};

// Where a shipped resource folder may be, in order: the installed share/beatforge/<name>,
// resources/<name> beside the executable, the source tree's resources/<name>.
std::vector<std::filesystem::path> resource_dir_candidates(const std::string& name);

// The template folder, the first of resource_dir_candidates that holds config.yaml.
// Throws ConfigTemplateNotFound.
std::filesystem::path get_template_dir();

// Creates the user folder (0700) from the template, or resets it when `force` is set: the
// old config.yaml is first copied into backups/, then everything but backups/ and the config
// lock file (another process may be waiting on it) is removed.
// Returns the path of config.yaml. An existing config.yaml without force is left alone.
std::filesystem::path bootstrap_config(const std::filesystem::path& dir = user_dir(), bool force = false,
                                       const LineSink& out = stdout_sink(),
                                       const std::optional<std::filesystem::path>& template_dir = std::nullopt);

// The dashboard's repair of a broken configuration: config.yaml is copied into backups/,
// then replaced by the template's (under the config lock). Every other file of the folder
// (saved key, preferences, MIDI mapping, first-run marker, run-time files, fixtures) stays.
// Throws when the backup or the write fails; the old file is then untouched.
std::filesystem::path restore_default_config(const std::filesystem::path& dir = user_dir(),
                                             const std::optional<std::filesystem::path>& template_dir = std::nullopt);

// Migrates config.yaml to CONFIG_VERSION when it is older. An unparseable or empty file, or
// one whose top level is not a map, is left alone; a config_version that is not a whole number throws.
void check_config_version(const std::filesystem::path& dir = user_dir(), const LineSink& out = stdout_sink());

// Deletes the folder left by the removed show-preset feature.
void remove_legacy_shows_dir(const std::filesystem::path& dir = user_dir(), const LineSink& out = stdout_sink());

// Copies a configuration file into `backups_dir` as "{%Y%m%d-%H%M%S}-{file name}" (local
// time), keeping its file times and never overwriting an earlier backup. Returns the
// backup's path, or nothing when the copy failed.
std::optional<std::filesystem::path> backup_config_file(const std::filesystem::path& file,
                                                        const std::filesystem::path& backups_dir);

}  // namespace beatforge
