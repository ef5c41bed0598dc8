/*
 * Edits a configuration file as a locked read-modify-write: edit_config_file takes a
 * ConfigFileLock, loads the YAML, lets a callback change it and passes changed text to
 * atomic_write_file. The lock comes before the load, so a second editor of the same path starts
 * from the first one's result. atomic_write_file takes no lock itself, so other callers that read,
 * change and write need their own. Failed system calls surface as std::system_error built from
 * errno.
 */
#include "config/config_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "config/config.h"
#include "config/yaml_edit.h"

namespace beatforge {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// One mutex serves every configuration path, so edits of different files also wait for each other.
// It is not recursive: an edit callback must not start another edit.
std::mutex& config_edit_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The file a write lands in: a symlink is followed (also a dangling one) so that the
// link stays and its target is replaced.
fs::path write_target(const fs::path& path) {
  fs::path target = path;
  std::error_code ec;
  // The hop limit ends a cycle of links. A relative link counts from the folder of the link
  // itself: /a/x.yaml pointing to ../b/y.yaml becomes /a/../b/y.yaml.
  for (int hops = 0; hops < 40 && fs::is_symlink(target, ec); ++hops) {
    fs::path link = fs::read_symlink(target, ec);
    if (ec) break;
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return target;
}

mode_t current_umask() {
  // umask can only be read by setting it, so the old mask is put back at once.
  const mode_t mask = ::umask(0022);
  ::umask(mask);
  return mask;
}

}  // namespace

ConfigTooLargeError::ConfigTooLargeError(const fs::path& path, std::uintmax_t size)
    : std::runtime_error(fmt::format("{} is {:.1f} MB; a configuration over {} MB is refused", path.string(),
                                     static_cast<double>(size) / (1024.0 * 1024.0), MAX_CONFIG_FILE_BYTES / (1024 * 1024))),
      size_(size) {}

void check_config_size(const fs::path& config) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(config, ec);
  // A size that cannot be determined passes here, leaving the error to the read that follows. A
  // file of exactly the limit is accepted.
  if (!ec && size > MAX_CONFIG_FILE_BYTES) throw ConfigTooLargeError(config, size);
}

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A failed stream open need not set errno, hence the fallback to ENOENT.
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
  return buffer.str();
}

void atomic_write_file(const fs::path& path, std::string_view content, mode_t new_mode,
                       std::optional<mode_t> force_mode, std::string_view temp_prefix) {
  const fs::path target = write_target(path);
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // Later assignments win: force_mode over the existing file's bits, those over new_mode. A new
  // file with 0666 under umask 0022 gets 0644.
  mode_t mode = new_mode & ~current_umask();
  struct stat st {};
  const bool replacing = ::stat(target.c_str(), &st) == 0;
  if (replacing) mode = st.st_mode & 07777;
  if (force_mode) mode = *force_mode;

  const bool prefixed = !temp_prefix.empty();
  // The temporary sits beside the target because rename cannot cross file systems. The 4 given to
  // mkstemps is the length of ".tmp".
  std::string tmpl = prefixed ? (dir / (std::string(temp_prefix) + "XXXXXX.tmp")).string()
                              : (dir / (target.filename().string() + ".tmp-XXXXXX")).string();
  // Created 0600: never readable by others, even briefly.
  const int fd = prefixed ? ::mkstemps(tmpl.data(), 4) : ::mkstemp(tmpl.data());
  if (fd < 0) throw_errno("cannot create a temporary file in " + dir.string());
  auto fail = [&](const std::string& what) {
    // close and unlink may overwrite errno, so the original cause is kept for the exception.
    const int saved = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    errno = saved;
    throw_errno(what);
  };
  // write may accept fewer bytes than asked, so the loop continues from the count so far.
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + tmpl);
    }
    written += static_cast<std::size_t>(n);
  }
  // The replacement belongs to whoever owned the file (a shared group, root editing a user's
  // file); where that is not allowed, at least its group, else the writer's own.
  if (replacing && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
  }
  // Permissions come after fchown, which can clear the set-user-ID and set-group-ID bits.
  if (::fchmod(fd, mode) != 0) fail("cannot set permissions of " + tmpl);
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd) != 0) fail("cannot flush " + tmpl);
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(tmpl.c_str());
    errno = saved;
    throw_errno("cannot close " + tmpl);
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmpl.c_str());
    errno = saved;
    throw_errno("cannot replace " + target.string());
  }
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);  // makes the rename itself durable; a failure here changes nothing
    ::close(dir_fd);
  }
}

void ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  fs::create_directories(dir.parent_path().empty() ? fs::path(".") : dir.parent_path(), ec);
  // Only the last folder gets 0700; parents get default permissions, and a folder that already
  // exists keeps its own. EEXIST covers another process creating it first, and the check below
  // rejects a non-folder of that name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("cannot create " + dir.string());
  if (!fs::is_directory(dir, ec)) throw std::system_error(ENOTDIR, std::generic_category(), dir.string());
}

fs::path config_lock_path(const fs::path& config) { return config.string() + ".lock"; }

ConfigFileLock::ConfigFileLock(const fs::path& config) {
  // The mutex orders threads, then flock orders processes. A constructor that throws never runs
  // the destructor, so each failure path below must release what it took.
  config_edit_mutex().lock();
  const fs::path lock_path = config_lock_path(config);
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    const int saved = errno;
    config_edit_mutex().unlock();
    errno = saved;
    throw_errno("cannot open lock file " + lock_path.string());
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int saved = errno;
    ::close(fd_);
    config_edit_mutex().unlock();
    errno = saved;
    throw_errno("cannot lock " + lock_path.string());
  }
}

// Releases in reverse order, so the next thread to get the mutex finds this descriptor's flock
// already gone.
ConfigFileLock::~ConfigFileLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  config_edit_mutex().unlock();
}

YamlDocument load_config_document(const fs::path& config) {
  std::error_code ec;
  if (!fs::exists(config, ec)) throw ConfigNotFoundError(config);
  check_config_size(config);
  return YamlDocument(read_text_file(config));
}

void edit_config_file(const fs::path& config, const std::function<void(YamlDocument&)>& edit) {
  ConfigFileLock lock(config);
  YamlDocument doc = load_config_document(config);
  const std::string before = doc.text();
  edit(doc);
  // An edit that leaves the text identical skips the write, so the file is not replaced.
  if (doc.text() != before) atomic_write_file(config, doc.text());
}

}  // namespace beatforge

namespace beatforge {

Json read_json_object_file(const std::filesystem::path& path) {
  std::string text;
  try {
    text = read_text_file(path);
  } catch (const std::exception&) {
    return Json::object();
  }
  // With exceptions turned off, invalid JSON comes back as a discarded value, which the next line
  // turns into an empty object.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return Json::object();
  return value;
}

}  // namespace beatforge
