/*
 * Looks up a display name for a model code in a fixed table, after trimming and upper-casing the
 * input.
 */
#include "govee/catalog.h"

#include <array>
#include <utility>

#include "core/text.h"

namespace beatforge {

namespace {

// Codes must be written in upper case, since the lookup key is upper-cased and compared exactly; a
// lower-case entry would never match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> PRODUCT_NAMES = {{
    {"H618E", "RGBIC LED Strip"},
    {"H6172", "RGBIC LED Strip"},
    {"H619B", "RGBIC LED Strip"},
    {"H619Z", "RGBIC LED Strip Pro"},
    {"H61A0", "Neon LED Rope Light"},
    {"H6008", "Smart Light Bulb"},
    {"H6009", "Smart Light Bulb"},
    {"H6062", "Glide Wall Lights"},
    {"H6076", "RGBIC Floor Lamp"},
    {"H6072", "Lyra Floor Lamp"},
    {"H6079", "Aura Table Lamp"},
    {"H610A", "Glide Wall Lights"},
    {"H610B", "Glide Hexa Pro"},
    {"H6066", "Glide Y Lights"},
    {"H6199", "DreamView TV Strip"},
    {"H6047", "DreamView Gaming Strip"},
}};

}  // namespace

std::optional<std::string> product_name_for(std::string_view sku) {
  const std::string key = to_upper_ascii(trim_space(sku));
  // Blank input, such as spaces alone, ends here after trimming.
  if (key.empty()) return std::nullopt;
  for (const auto& [code, label] : PRODUCT_NAMES) {
    if (code == key) return std::string(label);
  }
  return std::nullopt;
}

}  // namespace beatforge
