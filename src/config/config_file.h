#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace beatforge {

class YamlDocument;

// No real rig's configuration comes near this; a larger file would be parsed again by every
// reader (start-up, each status request) for seconds and hundreds of MB.
inline constexpr std::uintmax_t MAX_CONFIG_FILE_BYTES = 8u * 1024u * 1024u;

class ConfigTooLargeError : public std::runtime_error {
 public:
  ConfigTooLargeError(const std::filesystem::path& path, std::uintmax_t size);
  std::uintmax_t size() const { return size_; }

 private:
  std::uintmax_t size_;
};

// Throws ConfigTooLargeError when the file is larger than MAX_CONFIG_FILE_BYTES.
void check_config_size(const std::filesystem::path& config);

// The whole content of a file. Throws std::system_error when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// Replaces a file atomically: unique temporary file in the target's folder, write, fsync,
// rename, fsync of the folder. A symlink is written through to its target; an existing
// file keeps its permission bits; a new file gets `new_mode` (masked by the umask unless
// it is owner-only). `force_mode` sets the bits whatever the file had (secrets).
// Throws std::system_error; on failure the old file is intact and no temporary remains.
// The temporary is "<name>.tmp-XXXXXX", or "<temp_prefix>XXXXXX.tmp" when a prefix is given.
void atomic_write_file(const std::filesystem::path& path, std::string_view content, mode_t new_mode = 0666,
                       std::optional<mode_t> force_mode = std::nullopt, std::string_view temp_prefix = {});

// Creates a folder (with parents) that only its owner can enter (0700).
void ensure_private_dir(const std::filesystem::path& dir);

// Serialises edits of one configuration file: a process-wide mutex plus an advisory
// flock on "<config>.lock" beside it, because the dashboard, the first-run thread and the
// separate fixture tool all edit the same file.
// "<config>.lock": never removed while a writer may hold it.
std::filesystem::path config_lock_path(const std::filesystem::path& config);

class ConfigFileLock {
 public:
  explicit ConfigFileLock(const std::filesystem::path& config);
  ~ConfigFileLock();
  ConfigFileLock(const ConfigFileLock&) = delete;
  ConfigFileLock& operator=(const ConfigFileLock&) = delete;

 private:
  int fd_ = -1;
};

// Loads config.yaml for editing; a missing file throws ConfigNotFoundError
// ("Config file not found: {path}"), a broken one YamlError.
YamlDocument load_config_document(const std::filesystem::path& config);

// One locked read-modify-write of config.yaml: load, edit, write atomically when the text
// changed. Errors of the edit or the write leave the file as it was.
void edit_config_file(const std::filesystem::path& config, const std::function<void(YamlDocument&)>& edit);

}  // namespace beatforge

namespace beatforge {

// A JSON file that must hold an object: missing, unreadable, invalid or non-object
// content reads as an empty object.
Json read_json_object_file(const std::filesystem::path& path);

}  // namespace beatforge
