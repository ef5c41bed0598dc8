#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace beatforge {

// The truth value of a loosely typed value: null, false, 0, 0.0, "" and empty
// lists or maps are false; everything else is true.
bool truthy(const Json& value);

// A yes/no setting as a person means it: the texts "false", "no", "off", "0" and "" (any case,
// surrounding spaces ignored) are false, "true", "yes", "on" and "1" true, so a quoted
// `enabled: "false"` from a web form or a hand edit turns the part off. Other values follow
// `truthy`.
bool flag_value(const Json& value);

// A whole number as Python's int() reads one: integers, finite floats (truncated toward
// zero), booleans, and decimal text with an optional sign and surrounding spaces.
// Anything else (other text, null, lists, maps) gives no value.
std::optional<long long> whole_number(const Json& value);

// A finite real number as Python's float() reads one, where the result must be finite:
// numbers, booleans, and decimal text with surrounding spaces. Anything else, and "nan" or
// "inf", gives no value.
std::optional<double> finite_number(const Json& value);

// The text under `key` of a map, surrounding spaces removed; empty when `entry` is not a map or
// the value is missing or not text.
std::string trimmed_text(const Json& entry, const char* key);

}  // namespace beatforge
