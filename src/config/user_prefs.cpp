/*
 * Reads and writes named preferences in one JSON file. Every call goes back to the file, so no
 * cached copy can go stale. The typed getters share typed_pref, which fetches through get_pref and
 * lets a small check choose between the stored value and the default. set_pref is the one writer,
 * and a process-wide mutex orders its calls.
 */
#include "config/user_prefs.h"

#include <cmath>
#include <mutex>

#include "config/config_file.h"
#include "platform/console.h"

namespace beatforge {
namespace {

std::mutex& prefs_mutex() {
  static std::mutex mutex;
  return mutex;
}

template <class T, class Check>
T typed_pref(const std::string& name, T default_value, const std::filesystem::path& dir, Check accepts) {
  // Null stands for a missing name here, so a stored null also gives the default, without a log
  // line.
  const Json value = get_pref(name, nullptr, dir);
  if (value.is_null()) return default_value;
  if (!accepts(value)) {
    console_line("  [Prefs] Preference '" + name + "' has the wrong type; using the default.");
    return default_value;
  }
  return value.get<T>();
}

}  // namespace

Json get_pref(const std::string& name, const Json& default_value, const std::filesystem::path& dir) {
  const Json prefs = read_json_object_file(dir / USER_PREFS_FILE);
  auto it = prefs.find(name);
  return it == prefs.end() ? default_value : *it;
}

void set_pref(const std::string& name, const Json& value, const std::filesystem::path& dir) {
  // The lock spans read and write: two setters that both read the old file would otherwise each
  // write it back without the other's change.
  std::lock_guard<std::mutex> lock(prefs_mutex());
  Json prefs = read_json_object_file(dir / USER_PREFS_FILE);
  prefs[name] = value;
  ensure_private_dir(dir);
  atomic_write_file(dir / USER_PREFS_FILE, prefs.dump(2));
}

bool get_pref_bool(const std::string& name, bool default_value, const std::filesystem::path& dir) {
  return typed_pref<bool>(name, default_value, dir, [](const Json& v) { return v.is_boolean(); });
}

long long get_pref_int(const std::string& name, long long default_value, const std::filesystem::path& dir) {
  return typed_pref<long long>(name, default_value, dir, [](const Json& v) {
    // A whole float such as 3.0 reads as 3, while 3.5 gives the default. The bound stays under
    // 2^63 (about 9.22e18), so the conversion to long long is defined.
    return v.is_number_integer() || (v.is_number_float() && std::isfinite(v.get<double>()) &&
                                     v.get<double>() == std::trunc(v.get<double>()) &&
                                     std::fabs(v.get<double>()) < 9.0e18);
  });
}

double get_pref_number(const std::string& name, double default_value, const std::filesystem::path& dir) {
  return typed_pref<double>(name, default_value, dir,
                            [](const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); });
}

std::string get_pref_string(const std::string& name, const std::string& default_value,
                            const std::filesystem::path& dir) {
  return typed_pref<std::string>(name, default_value, dir, [](const Json& v) { return v.is_string(); });
}

}  // namespace beatforge
