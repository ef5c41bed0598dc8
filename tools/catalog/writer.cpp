/*
 * Builds the catalog folder from an unpacked package and compares two such folders. write_catalog
 * loads each definition, passes its modes to convert_mode, writes one YAML file per converted mode
 * through template_text, and then adds the index, the licence and the attribution. The counts and
 * messages it gathers on the way go back in the report. catalog_differences compares bytes, so the
 * output has to be repeatable: files and index rows are sorted, and no text holds a time or a path
 * of the local machine.
 */
#include "writer.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "config/yaml_edit.h"
#include "core/text.h"

namespace beatforge::catalog {
namespace fs = std::filesystem;

namespace {

// Binary mode hands over the bytes unchanged, which the comparison in catalog_differences relies
// on.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // One test covers both cases: a stream that failed to open stays in the failed state through the
  // write. The parent folder must exist already.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

std::vector<std::string> copyright_holders(const std::string& copyright_text) {
  std::vector<std::string> holders;
  std::istringstream in(copyright_text);
  std::string line;
  bool in_stanza = false, in_copyright = false;
  while (std::getline(in, line)) {
    if (line.empty()) {
      // A blank line ends a stanza. Once holders have been found the search stops there, so
      // stanzas for other files add no names.
      if (in_stanza && !holders.empty()) break;
      in_stanza = in_copyright = false;
      continue;
    }
    if (line == "Files: *") {
      in_stanza = true;
      continue;
    }
    if (!in_stanza) continue;
    if (line.rfind("Copyright:", 0) == 0) {
      in_copyright = true;
      holders.emplace_back(trim_space(std::string_view(line).substr(10)));
    } else if (in_copyright && (line[0] == ' ' || line[0] == '\t')) {
      // Indented lines continue the field, and each becomes an entry of its own.
      holders.emplace_back(trim_space(line));
    } else {
      // Another field, such as License, closes the list, so its indented text is not taken for
      // holders.
      in_copyright = false;
    }
  }
  return holders;
}

std::string template_text(const ConvertedMode& mode, const SourcePackage& package, const std::string& source_file,
                          const std::string& mode_name) {
  // The document starts as a lone comment line, and the set calls below add the keys to it. The
  // mode name is rendered as a YAML string, while the source path goes in as it is.
  YamlDocument doc("# Converted and modified from " + package.name + " " + package.version + ": " + source_file +
                   ", mode " + render_yaml_string(mode_name) + ". Apache-2.0, see ATTRIBUTION.md.\n");
  doc.set({"name"}, mode.name);
  doc.set({"manufacturer"}, mode.manufacturer);
  doc.set({"channels"}, mode.channels);
  doc.set({"category"}, mode.category);
  Json map = Json::object();
  // Keys are the channel numbers as text, so channel 1 is stored under "1".
  for (const auto& ch : mode.channel_map) map[std::to_string(ch.number)] = channel_to_json(ch);
  doc.set({"channel_map"}, map);
  return doc.text();
}

CatalogReport write_catalog(const SourcePackage& package, const fs::path& out) {
  const fs::path fixtures = package.root / "usr/share/qlcplus/fixtures";
  const fs::path copyright = package.root / "usr/share/doc" / package.name / "copyright";
  if (!fs::is_directory(fixtures)) throw std::runtime_error("no fixture definitions under " + fixtures.string());
  fs::create_directories(out);
  // Starting from an empty folder ensures that the result holds nothing but this run's files; a
  // stale template would otherwise show up as a difference.
  if (!fs::is_empty(out)) throw std::runtime_error(out.string() + " is not empty");

  std::vector<fs::path> files;
  std::set<std::string> makers;
  for (const auto& entry : fs::recursive_directory_iterator(fixtures))
    if (entry.is_regular_file() && entry.path().extension() == ".qxf") files.push_back(entry.path());
  // Directory iteration has no guaranteed order. Sorting keeps the numbered suffixes below on the
  // same modes from run to run.
  std::sort(files.begin(), files.end());

  CatalogReport report;
  std::set<std::string> ids;
  Json index = Json::array();
  for (const auto& file : files) {
    const auto def = load_qxf(file);
    // Relative to the package's data folder and with forward slashes, for example
    // "fixtures/Maker/Model.qxf", so templates don't depend on where the package was unpacked.
    const auto relative = fs::relative(file, package.root / "usr/share/qlcplus").generic_string();
    ++report.definitions;
    // Makers are counted by the folder a file lies in, not by the manufacturer named inside it.
    makers.insert(file.parent_path().filename().string());
    for (const auto& mode : def.modes) {
      ++report.modes;
      const auto outcome = convert_mode(def, mode);
      // A dropped mode has already been counted, so report.modes equals templates plus dropped
      // entries at the end.
      if (!outcome.mode) {
        report.dropped.push_back(relative + ", " + mode.name + ": " + outcome.dropped_because);
        continue;
      }
      for (const auto& note : outcome.mode->notes) report.fallbacks.push_back(relative + ", " + mode.name + ": " + note);
      const auto base = slug(def.manufacturer) + "-" + slug(def.model) + (mode.name.empty() ? "" : "-" + slug(mode.name));
      auto id = base;
      // Different names can give the same slug. If "par-8ch" is taken, the next mode gets
      // "par-8ch-2" and the one after it "par-8ch-3". The id is also the file name, so a duplicate
      // would overwrite an earlier template.
      for (int n = 2; ids.count(id); ++n) id = base + "-" + std::to_string(n);
      ids.insert(id);
      write_file(out / (id + ".yaml"), template_text(*outcome.mode, package, relative, mode.name));
      index.push_back({{"id", id},
                       {"name", outcome.mode->name},
                       {"manufacturer", outcome.mode->manufacturer},
                       {"channels", outcome.mode->channels},
                       {"category", outcome.mode->category}});
      ++report.templates;
    }
  }
  report.makers = static_cast<int>(makers.size());
  // Rows were added in source path order, which can differ from the order of the ids.
  std::sort(index.begin(), index.end(), [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
  // One row per line: small diffs when the package changes.
  std::string rows = "[\n";
  // The last row gets no comma, as JSON requires. With no templates the text is just the two
  // brackets, which is still a valid empty array.
  for (std::size_t i = 0; i < index.size(); ++i) rows += dump_json(index[i]) + (i + 1 < index.size() ? ",\n" : "\n");
  write_file(out / "_catalog_index.json", rows + "]\n");
  write_file(out / "LICENSE", read_file(package.license_text));

  std::ostringstream md;
  md << "# Attribution\n\n"
     << "The fixture templates in this folder were converted and modified from the fixture definitions of the "
     << "Debian package `" << package.name << "` " << package.version
     << " (Q Light Controller Plus fixture definitions), licensed under the Apache License, Version 2.0 "
     << "(see `LICENSE`).\n\n"
     << "Changes: each mode of a definition became one template; channels were mapped to Beatforge's channel "
     << "types, ranges and defaults, and checked against Beatforge's role engine; fog machines and modes that "
     << "cannot emit light were left out. The first line of each template names its source file and mode.\n\n"
     << "Copyright holders named by the package:\n\n";
  for (const auto& holder : copyright_holders(read_file(copyright))) md << "- " << holder << "\n";
  md << "\n" << report.definitions << " definitions from " << report.makers << " makers, " << report.modes
     << " modes; " << report.templates << " templates.\n";
  write_file(out / "ATTRIBUTION.md", md.str());
  return report;
}

std::vector<std::string> catalog_differences(const fs::path& expected, const fs::path& actual) {
  auto names = [](const fs::path& dir) {
    std::set<std::string> out;
    // A folder that doesn't exist counts as empty, so every file of the other side is reported
    // instead of an exception being thrown. Only the top level is listed, which suits the flat
    // layout write_catalog produces.
    if (fs::is_directory(dir))
      for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
    return out;
  };
  const auto left = names(expected), right = names(actual);
  std::vector<std::string> diffs;
  // This pass finds files that are missing from the actual side or have other bytes; the second
  // pass only has to find the extra ones. The sets are ordered, so each pass reports by name.
  for (const auto& name : left)
    if (!right.count(name))
      diffs.push_back(name + ": not produced");
    else if (read_file(expected / name) != read_file(actual / name))
      diffs.push_back(name + ": differs");
  for (const auto& name : right)
    if (!left.count(name)) diffs.push_back(name + ": not committed");
  return diffs;
}

}  // namespace beatforge::catalog
