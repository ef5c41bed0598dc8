#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace beatforge {

inline constexpr const char* SECRETS_FILE = "secrets.json";
inline constexpr const char* ANTHROPIC_API_KEY_SECRET = "anthropic_api_key";

// secrets.json in the user folder, read fresh on every call. A missing or damaged file
// reads as empty; only a non-empty text is a secret.
std::optional<std::string> read_secret(const std::string& name, const std::filesystem::path& dir = user_dir());

// Read-modify-write of the whole file, owner-only (0600) from the moment it exists.
// A value with control characters or line breaks is refused (std::invalid_argument):
// it would end up in an HTTP header. Write failures throw.
void write_secret(const std::string& name, const std::string& value, const std::filesystem::path& dir = user_dir());

// Removes the name; the file goes away with its last secret.
void clear_secret(const std::string& name, const std::filesystem::path& dir = user_dir());

// True when the text may be used as a credential (valid UTF-8, no control characters).
bool is_clean_secret(std::string_view value);

// A key as it may be shown: its first four and last four characters only.
std::string mask_secret(std::string_view value);

}  // namespace beatforge
