#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace beatforge {

// The friendly product name of a Govee model code ("h6076 " → "RGBIC Floor Lamp"), for
// display only; none for an empty or unknown SKU.
std::optional<std::string> product_name_for(std::string_view sku);

}  // namespace beatforge
