#pragma once

#include <filesystem>
#include <string>

#include "core/json.h"
#include "platform/paths.h"

namespace beatforge {

inline constexpr const char* USER_PREFS_FILE = "user_prefs.json";

// user_prefs.json in the user folder, read fresh on every call. Values come back as
// stored (a stored false or 0 is returned, not the default); a missing name, a missing
// or damaged file gives the default.
Json get_pref(const std::string& name, const Json& default_value = nullptr,
              const std::filesystem::path& dir = user_dir());

// Read-modify-write of the whole file, written atomically. Write failures throw.
void set_pref(const std::string& name, const Json& value, const std::filesystem::path& dir = user_dir());

// Typed reads: a value of the wrong type reads as the default, with a log line.
bool get_pref_bool(const std::string& name, bool default_value, const std::filesystem::path& dir = user_dir());
long long get_pref_int(const std::string& name, long long default_value,
                       const std::filesystem::path& dir = user_dir());
double get_pref_number(const std::string& name, double default_value, const std::filesystem::path& dir = user_dir());
std::string get_pref_string(const std::string& name, const std::string& default_value,
                            const std::filesystem::path& dir = user_dir());

}  // namespace beatforge
