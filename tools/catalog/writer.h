#pragma once

// Writes the converted catalog: one template per mode, the index, the licence and the
// attribution; and compares a written catalog with a committed one.

#include <filesystem>
#include <string>
#include <vector>

#include "convert.h"

namespace beatforge::catalog {

struct SourcePackage {
  std::filesystem::path root;  // the unpacked package: usr/share/qlcplus/fixtures, usr/share/doc/...
  std::string name = "qlcplus-data";
  std::string version;
  std::filesystem::path license_text;  // the Apache-2.0 text
};

struct CatalogReport {
  int definitions = 0;
  int makers = 0;
  int modes = 0;
  int templates = 0;
  std::vector<std::string> dropped;     // "file, mode: reason"
  std::vector<std::string> fallbacks;   // channels that became pass-throughs
};

// The copyright holders of the package's fixture definitions (the `Files: *` stanza).
std::vector<std::string> copyright_holders(const std::string& copyright_text);

// The template document of one converted mode, with the source comment on top.
std::string template_text(const ConvertedMode& mode, const SourcePackage& package, const std::string& source_file,
                          const std::string& mode_name);

// Converts every definition under the package into `out` (created; must be empty or absent).
CatalogReport write_catalog(const SourcePackage& package, const std::filesystem::path& out);

// Files that differ between two catalog folders (missing on either side or other bytes).
std::vector<std::string> catalog_differences(const std::filesystem::path& expected,
                                             const std::filesystem::path& actual);

}  // namespace beatforge::catalog
