/*
 * Turns loosely typed JSON values into booleans, numbers and text. A value of an unusable type
 * gives no value from the number readers and an empty string from trimmed_text. flag_value judges
 * texts itself and hands other types to truthy, so the text "false" is true for truthy but false
 * for flag_value.
 */
#include "core/coerce.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/text.h"

namespace beatforge {

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN is true, as in Python
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
  }
  return false;
}

std::string trimmed_text(const Json& entry, const char* key) {
  if (!entry.is_object()) return {};
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_string()) return {};
  return std::string(trim_space(found->get_ref<const std::string&>()));
}

bool flag_value(const Json& value) {
  if (!value.is_string()) return truthy(value);
  std::string text(trim_space(value.get_ref<const std::string&>()));
  // std::tolower is undefined for a negative char, so each byte goes through unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(text.empty() || text == "false" || text == "no" || text == "off" || text == "0");
}

std::optional<long long> whole_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Tested before the signed read below, which also matches unsigned numbers and would wrap those
  // beyond the range of long long.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > 9000000000000000000ULL) return std::nullopt;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Casting a double that long long cannot hold is undefined, so the bound comes before the
    // cast; -2.7 then becomes -2.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string_view s = trim_space(value.get_ref<const std::string&>());
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Eighteen digits always fit in long long, so strtoll cannot overflow; leading zeros count
  // toward the limit, and a lone sign leaves no digits and gives no value.
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::strtoll(std::string(s).c_str(), nullptr, 10);
}

std::optional<double> finite_number(const Json& value) {
  double d = 0.0;
  if (value.is_boolean()) {
    d = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    d = value.get<double>();
  } else if (value.is_string()) {
    const std::string text(trim_space(value.get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    d = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "12abc" ends early and gives no value.
    if (end != text.c_str() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Also catches text such as "1e999", which strtod turns into infinity.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace beatforge
