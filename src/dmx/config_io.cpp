/*
 * Reads and edits the `dmx` section of the YAML configuration. Reading builds a fresh object with
 * the defaults filled in, so a caller finds the same three keys even when the file has none of
 * them. Each writer sets one path inside edit_config_file, and no state is kept between calls.
 */
#include "dmx/config_io.h"

#include <stdexcept>

#include <fmt/format.h>

#include "config/config_file.h"
#include "config/yaml_edit.h"
#include "core/coerce.h"
#include "core/text.h"

namespace beatforge::dmx_io {

Json read_dmx(const std::filesystem::path& path) {
  const Json data = load_config_document(path).data();
  // A `dmx` that is absent or not a map counts as empty, so the lookups below fall back to their
  // defaults instead of throwing.
  Json section = data.contains("dmx") && data["dmx"].is_object() ? data["dmx"] : Json::object();
  Json out = Json::object();
  const Json enabled = section.value("enabled", Json());
  if (enabled.is_null() || (enabled.is_string() && to_lower_ascii(enabled.get<std::string>()) == "auto")) {
    out["enabled"] = "auto";
  } else {
    out["enabled"] = flag_value(enabled);
  }
  const Json protocol = section.value("protocol", Json());
  out["protocol"] = protocol.is_null() ? Json("artnet") : protocol;
  const Json nodes = section.value("nodes", Json());
  out["nodes"] = nodes.is_array() ? nodes : Json::array();
  return out;
}

void write_enabled(const std::filesystem::path& path, bool enabled) {
  edit_config_file(path, [&](YamlDocument& doc) { doc.set({"dmx", "enabled"}, enabled); });
}

void write_protocol(const std::filesystem::path& path, const std::string& protocol) {
  edit_config_file(path, [&](YamlDocument& doc) { doc.set({"dmx", "protocol"}, protocol); });
}

void write_nodes(const std::filesystem::path& path, const Json& nodes) {
  if (!nodes.is_array()) throw std::invalid_argument("nodes must be a list");
  Json clean = Json::array();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Json& node = nodes[i];
    if (!node.is_object() || !node.contains("ip") || node["ip"].is_null()) {
      throw std::invalid_argument(fmt::format("DMX node #{} missing 'ip' field", i + 1));
    }
    // A null universe counts as 0, like an absent one. The messages number nodes from 1, so a bad
    // nodes[0] is reported as #1.
    const Json universe = node.value("universe", Json(0));
    const auto whole = universe.is_null() ? std::optional<long long>(0) : whole_number(universe);
    if (!whole) throw std::invalid_argument(fmt::format("DMX node #{} universe is not a whole number", i + 1));
    Json entry = Json::object();
    entry["ip"] = node["ip"];
    entry["universe"] = *whole;
    clean.push_back(std::move(entry));
  }
  edit_config_file(path, [&](YamlDocument& doc) { doc.set({"dmx", "nodes"}, clean); });
}

}  // namespace beatforge::dmx_io
