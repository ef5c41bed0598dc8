#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace beatforge::web {

// Decodes %XX escapes (and '+' as a space when `plus_is_space`); none for a broken escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

// "a=1&b=x%20y" → {{"a","1"},{"b","x y"}}; broken pairs are skipped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// The path and query parts of a request target ("/x?y" → "/x", "y").
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

}  // namespace beatforge::web
