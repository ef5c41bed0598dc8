#pragma once

// Fixture definition files (.qxf, XML) read into plain data: the channels with their
// capabilities and the modes that lay them out.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace beatforge::catalog {

class QxfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct QxfCapability {
  int min = 0;
  int max = 0;
  std::string preset;  // e.g. ShutterOpen, ColorMacro; empty when none
  std::string text;
};

struct QxfChannel {
  std::string name;
  std::string preset;  // channel-level preset (IntensityRed, PositionPan ...)
  std::string group;   // Intensity, Colour, Gobo, Shutter ...; empty with a preset
  int byte = 0;        // 1 for the fine byte of a 16-bit pair
  std::string colour;  // <Colour> of an Intensity channel (Red, Green ...)
  std::vector<QxfCapability> capabilities;  // in value order as written
};

struct QxfMode {
  std::string name;
  std::vector<std::string> channels;  // channel names by offset (0-based in the file)
};

struct QxfDefinition {
  std::string manufacturer;
  std::string model;
  std::string type;
  std::vector<QxfChannel> channels;
  std::vector<QxfMode> modes;

  const QxfChannel* channel(const std::string& name) const;
};

QxfDefinition parse_qxf(const std::string& xml);
QxfDefinition load_qxf(const std::filesystem::path& file);

}  // namespace beatforge::catalog
