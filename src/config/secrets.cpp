/*
 * Keeps named secrets as string entries of one JSON object file in a given folder. Writing and
 * clearing load the whole object, change one entry and replace the file, under a mutex that covers
 * this process only. Reading takes no lock: the atomic replacement means it sees either the old or
 * the new file.
 */
#include "config/secrets.h"

#include <mutex>
#include <stdexcept>
#include <system_error>

#include "config/config_file.h"
#include "core/json.h"
#include "core/text.h"

namespace beatforge {
namespace {

std::mutex& secrets_mutex() {
  static std::mutex mutex;
  return mutex;
}

void write_all(const std::filesystem::path& dir, const Json& secrets) {
  ensure_private_dir(dir);
  // The first 0600 applies to a new file, the second also resets the bits of an existing one.
  atomic_write_file(dir / SECRETS_FILE, secrets.dump(2), 0600, 0600);
}

}  // namespace

bool is_clean_secret(std::string_view value) {
  if (valid_utf8(value) != value) return false;
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string mask_secret(std::string_view value) {
  if (value.empty()) return {};
  // Up to 12 bytes nothing is revealed: 3 bytes give "***", 12 give "****". From 13 on, both ends
  // show and at least 5 bytes stay hidden.
  if (value.size() <= 12) return std::string(value.size() < 4 ? value.size() : 4, '*');
  return std::string(value.substr(0, 4)) + "..." + std::string(value.substr(value.size() - 4));
}

std::optional<std::string> read_secret(const std::string& name, const std::filesystem::path& dir) {
  const Json secrets = read_json_object_file(dir / SECRETS_FILE);
  auto it = secrets.find(name);
  if (it == secrets.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

void write_secret(const std::string& name, const std::string& value, const std::filesystem::path& dir) {
  if (!is_clean_secret(value)) throw std::invalid_argument("secret contains control characters or line breaks");
  // Held from read to write, so that two threads storing different names cannot drop each other's
  // entry.
  std::lock_guard<std::mutex> lock(secrets_mutex());
  Json secrets = read_json_object_file(dir / SECRETS_FILE);
  secrets[name] = value;
  write_all(dir, secrets);
}

void clear_secret(const std::string& name, const std::filesystem::path& dir) {
  std::lock_guard<std::mutex> lock(secrets_mutex());
  Json secrets = read_json_object_file(dir / SECRETS_FILE);
  if (!secrets.contains(name)) return;
  secrets.erase(name);
  // Removing the last entry deletes the file instead of leaving an empty object.
  if (secrets.empty()) {
    std::error_code ec;
    std::filesystem::remove(dir / SECRETS_FILE, ec);
    if (ec) throw std::system_error(ec, "cannot remove " + (dir / SECRETS_FILE).string());
    return;
  }
  write_all(dir, secrets);
}

}  // namespace beatforge
