#pragma once

#include "core/json.h"

namespace beatforge {

// The truth value of a loosely typed value: null, false, 0, 0.0, "" and empty
// lists or maps are false; everything else is true.
bool truthy(const Json& value);

}  // namespace beatforge
