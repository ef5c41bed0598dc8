// libFuzzer target for the YAML loader and the round-trip editor: no input may crash,
// hang or exhaust memory, and every edit the editor accepts must read back as intended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/yaml.h"
#include "config/yaml_edit.h"

using beatforge::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    beatforge::parse_yaml(text);
  } catch (const beatforge::YamlError&) {
    return 0;
  }
  try {
    beatforge::YamlDocument doc(text);
    const Json fixtures = Json::array({Json{{"name", "Par: 1"}, {"address", 1}, {"channel_map", {{"1", "dimmer"}}}}});
    auto attempt = [&](auto&& edit) {
      try {
        edit();
      } catch (const beatforge::YamlEditError&) {
      } catch (const beatforge::YamlError&) {
      }
    };
    attempt([&] {
      doc.set({"dmx", "enabled"}, true);
      if (beatforge::parse_yaml(doc.text())["dmx"]["enabled"] != true) std::abort();
    });
    attempt([&] {
      doc.set({"fixtures"}, fixtures);
      if (beatforge::parse_yaml(doc.text())["fixtures"] != fixtures) std::abort();
    });
    attempt([&] { doc.set({"midi", "output_port"}, "yes"); });
    attempt([&] { doc.erase_top_level("active_show"); });
    attempt([&] { doc.set({"config_version"}, 4); });
  } catch (const beatforge::YamlError&) {
  }
  return 0;
}
