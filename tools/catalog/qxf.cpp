/*
 * Turns the XML of a fixture definition into plain structs that no longer depend on the parsed
 * document. load_qxf reads the file and hands its text to parse_qxf, which builds each channel
 * through read_channel and then lays out the modes. A mode refers to channels by name only, and
 * QxfDefinition::channel resolves such a name later. Unreadable files, broken XML, a wrong root
 * and channel numbers out of range end in a QxfError; other missing parts become empty strings or
 * zeros.
 */
#include "qxf.h"

#include <fstream>
#include <sstream>

#include <pugixml.hpp>

#include "core/text.h"

namespace beatforge::catalog {

// Exact match, and the first channel wins when a name occurs twice. The pointer leads into the
// channels vector, so it must not outlive the definition or a change to that vector.
const QxfChannel* QxfDefinition::channel(const std::string& name) const {
  for (const auto& c : channels)
    if (c.name == name) return &c;
  return nullptr;
}

namespace {

// pugixml returns an empty string, not null, for a missing node or attribute, so callers pass its
// results straight in.
std::string trimmed(const char* text) { return std::string(trim_space(text)); }

QxfChannel read_channel(const pugi::xml_node& node) {
  QxfChannel ch;
  ch.name = node.attribute("Name").as_string();
  ch.preset = node.attribute("Preset").as_string();
  if (auto group = node.child("Group")) {
    ch.group = trimmed(group.child_value());
    ch.byte = group.attribute("Byte").as_int(0);
  }
  ch.colour = trimmed(node.child("Colour").child_value());
  for (auto cap : node.children("Capability")) {
    QxfCapability c;
    c.min = cap.attribute("Min").as_int(0);
    c.max = cap.attribute("Max").as_int(0);
    c.preset = cap.attribute("Preset").as_string();
    c.text = trimmed(cap.child_value());
    ch.capabilities.push_back(std::move(c));
  }
  return ch;
}

}  // namespace

QxfDefinition parse_qxf(const std::string& xml) {
  pugi::xml_document doc;
  const auto result = doc.load_string(xml.c_str());
  if (!result) throw QxfError(std::string("not valid XML: ") + result.description());
  const auto root = doc.child("FixtureDefinition");
  if (!root) throw QxfError("no FixtureDefinition element");
  QxfDefinition def;
  def.manufacturer = trimmed(root.child_value("Manufacturer"));
  def.model = trimmed(root.child_value("Model"));
  def.type = trimmed(root.child_value("Type"));
  for (auto node : root.children("Channel")) def.channels.push_back(read_channel(node));
  for (auto node : root.children("Mode")) {
    QxfMode mode;
    mode.name = trimmed(node.attribute("Name").as_string());
    for (auto ch : node.children("Channel")) {
      // A missing Number reads as -1 and so fails the range check below. The upper limit of 511 is
      // the last 0-based slot of a 512-channel DMX universe.
      const auto at = ch.attribute("Number").as_int(-1);
      if (at < 0 || at > 511) throw QxfError("mode " + mode.name + ": channel number out of range");
      // Entries may come in any order: if Number 3 is first, the list grows to 4 and slots 0 to 2
      // hold empty names until filled. A number that never appears leaves its slot empty, and a
      // repeated one overwrites the earlier name.
      if (static_cast<std::size_t>(at) >= mode.channels.size()) mode.channels.resize(at + 1);
      mode.channels[at] = trimmed(ch.child_value());
    }
    def.modes.push_back(std::move(mode));
  }
  return def;
}

QxfDefinition load_qxf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw QxfError("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return parse_qxf(text.str());
}

}  // namespace beatforge::catalog
