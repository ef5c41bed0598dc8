/*
 * Creates, resets, repairs and migrates the user's configuration folder, and keeps the first-run
 * marker. bootstrap_config fills the folder from a template, restore_default_config replaces only
 * config.yaml, and check_config_version rewrites an older file in place. Both ways of going back
 * to the defaults copy an existing config.yaml through backup_config_file first and stop if that
 * fails. The repair and the migration hold the config file lock from before they read or copy the
 * file until it is written.
 */
#include "config/bootstrap.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "config/config_file.h"
#include "config/migration.h"
#include "config/yaml.h"
#include "config/yaml_edit.h"
#include "core/coerce.h"

#ifndef BEATFORGE_RESOURCE_DIR
#define BEATFORGE_RESOURCE_DIR "resources"
#endif

namespace beatforge {
namespace fs = std::filesystem;

bool is_first_run(const fs::path& dir) {
  std::error_code ec;
  return !fs::exists(dir / FIRST_RUN_MARKER, ec);
}

void mark_first_run_complete(const fs::path& dir) {
  try {
    ensure_private_dir(dir);
  } catch (const std::exception&) {
    return;
  }
  // Append mode creates the marker when it is absent and leaves an existing one as it is.
  std::ofstream marker(dir / FIRST_RUN_MARKER, std::ios::app);
}

std::vector<fs::path> resource_dir_candidates(const std::string& name) {
  std::vector<fs::path> candidates;
  if (const fs::path exe = self_executable(); !exe.empty()) {
    // Two levels up from the executable: /usr/bin/app leads to /usr/share/beatforge/<name>.
    candidates.push_back(exe.parent_path().parent_path() / "share" / "beatforge" / name);
    candidates.push_back(exe.parent_path() / "resources" / name);
  }
  candidates.push_back(fs::path(BEATFORGE_RESOURCE_DIR) / name);
  return candidates;
}

fs::path get_template_dir() {
  const auto candidates = resource_dir_candidates(CONFIG_TEMPLATE_DIR);
  std::error_code ec;
  for (const fs::path& candidate : candidates) {
    // Looks for the file rather than the folder, so an empty or partial template folder is passed
    // over for the next candidate.
    if (fs::is_regular_file(candidate / CONFIG_FILE_NAME, ec)) return candidate;
  }
  // The list is never empty, because the build-time resource folder is added even when the
  // executable's path is unknown.
  throw ConfigTemplateNotFound(candidates.back());
}

std::optional<fs::path> backup_config_file(const fs::path& file, const fs::path& backups_dir) {
  try {
    ensure_private_dir(backups_dir.parent_path());
    ensure_private_dir(backups_dir);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    fs::path target = backups_dir / fmt::format("{}-{}", stamp, file.filename().string());
    // The stamp has a resolution of one second, so a second backup within it becomes
    // "<stamp>-2-config.yaml", the next "-3-", and so on.
    for (int n = 2; fs::exists(target); ++n) {
      target = backups_dir / fmt::format("{}-{}-{}", stamp, n, file.filename().string());
    }
    // With no copy option set, an existing target is an error, so a file that appears after the
    // check above is not overwritten; the caller then gets nothing back.
    fs::copy_file(file, target, fs::copy_options::none);
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
      // Carrying over the file times is best effort: the copy counts as a backup even if this does
      // not work.
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::utimensat(AT_FDCWD, target.c_str(), times, 0);
    }
    return target;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

fs::path bootstrap_config(const fs::path& dir, bool force, const LineSink& out,
                          const std::optional<fs::path>& template_dir) {
  const fs::path config = dir / CONFIG_FILE_NAME;
  std::error_code ec;
  if (!force && fs::exists(config, ec)) return config;
  const fs::path source = template_dir ? *template_dir : get_template_dir();
  // Checked before anything is removed, so a reset without a usable template leaves the old folder
  // as it was.
  if (!fs::is_regular_file(source / CONFIG_FILE_NAME, ec)) throw ConfigTemplateNotFound(source);

  if (force && fs::is_directory(dir, ec)) {
    // A reset must never be unrecoverable: keep the old configuration among the backups.
    if (fs::exists(config, ec)) {
      // The throw comes before the first removal; without a backup nothing is deleted.
      if (!backup_config_file(config, dir / BACKUPS_DIR)) {
        throw std::runtime_error("could not back up " + config.string() + " before the reset");
      }
    }
    out(fmt::format("  Resetting config: removing {}", dir.string()));
    for (const auto& entry : fs::directory_iterator(dir)) {
      const fs::path name = entry.path().filename();
      if (name == BACKUPS_DIR || name == config_lock_path(config).filename()) continue;
      fs::remove_all(entry.path());
    }
  }
  out(fmt::format("  Initializing config at {}", dir.string()));
  ensure_private_dir(dir);
  for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path target = dir / fs::relative(it->path(), source);
    if (it->is_directory()) {
      fs::create_directories(target);
    } else {
      // Without force the folder may still hold other files while config.yaml is missing; those
      // that share a name with a template file are replaced, the rest stay.
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
      // An installed template may be read-only; the user's copy must be editable.
      fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    }
  }
  out(fmt::format("  Copied default configuration to {}", dir.string()));
  out(fmt::format("  Edit {} to match your rig.", config.string()));
  return config;
}

fs::path restore_default_config(const fs::path& dir, const std::optional<fs::path>& template_dir) {
  const fs::path source = template_dir ? *template_dir : get_template_dir();
  // Read before the folder is touched, so an unreadable template fails while the old configuration
  // is still in place.
  const std::string defaults = read_text_file(source / CONFIG_FILE_NAME);
  ensure_private_dir(dir);
  const fs::path config = dir / CONFIG_FILE_NAME;
  // Held over both backup and write, so another holder of the lock cannot change the file between
  // them and lose that change.
  ConfigFileLock lock(config);
  std::error_code ec;
  if (fs::exists(config, ec) && !backup_config_file(config, dir / BACKUPS_DIR)) {
    throw std::runtime_error("could not back up " + config.string() + " before the reset");
  }
  atomic_write_file(config, defaults);
  return config;
}

void check_config_version(const fs::path& dir, const LineSink& out) {
  const fs::path config = dir / CONFIG_FILE_NAME;
  std::error_code ec;
  if (!fs::exists(config, ec)) return;
  // Held to the end of the function, because the text written back is built from the text read
  // here.
  ConfigFileLock lock(config);
  std::optional<YamlDocument> doc;
  try {
    check_config_size(config);
    doc.emplace(read_text_file(config));
  } catch (const YamlError&) {
    return;  // the start-up load reports it
  } catch (const ConfigTooLargeError&) {
    return;  // likewise
  }
  // Only a map can be migrated: the line editor would append to anything else and leave a
  // file that no longer reads.
  if (doc->data().empty() || !doc->data().is_object()) return;
  // A missing or null config_version counts as 0, so such a file goes through the migrations from
  // the start.
  long long version = 0;
  if (auto it = doc->data().find("config_version"); it != doc->data().end() && !it->is_null()) {
    const auto whole = whole_number(*it);
    if (!whole) throw std::runtime_error("config_version is not a whole number: " + dump_json(*it));
    version = *whole;
  }
  // A file from a newer version is also left alone; nothing migrates downwards.
  if (version >= CONFIG_VERSION) return;
  out(fmt::format("  Migrating config v{} \u2192 v{}...", version, CONFIG_VERSION));
  try {
    // The clamp keeps a hugely negative number within int; the upper side is already below
    // CONFIG_VERSION here. For example, -5000000000 becomes -1.
    default_migrations().run_migrations(*doc, static_cast<int>(std::max(version, -1LL)), CONFIG_VERSION);
  } catch (const std::exception& e) {  // MigrationError, or an edit the editor refuses
    // The edits so far are only in memory, so the file on disk keeps its old content and version.
    out(fmt::format("  Migration unavailable: {}", e.what()));
    out("  Check config-template/config.yaml or run --reset-config to start fresh.");
    return;
  }
  try {
    atomic_write_file(config, doc->text());
  } catch (const std::exception& e) {
    out(fmt::format("  Migration succeeded in memory but rewrite failed: {}", e.what()));
    return;
  }
  out(fmt::format("  Config migrated to v{}.", CONFIG_VERSION));
}

void remove_legacy_shows_dir(const fs::path& dir, const LineSink& out) {
  const fs::path shows = dir / LEGACY_SHOWS_DIR;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link still counts as present;
  // remove_all then deletes the link and not what it points to.
  if (!fs::exists(fs::symlink_status(shows, ec))) return;
  fs::remove_all(shows, ec);
  if (ec) {
    out(fmt::format("  Could not remove legacy {}: {} (harmless; will retry on next launch)", shows.string(),
                    ec.message()));
    return;
  }
  out(fmt::format("  Removed legacy {} (the show-preset feature was removed).", shows.string()));
}

}  // namespace beatforge
