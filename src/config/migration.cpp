#include "config/migration.h"

#include <fmt/format.h>

#include "config/yaml_edit.h"

namespace beatforge {

void MigrationRegistry::register_step(int from_version, MigrationStep step) {
  steps_[from_version] = std::move(step);
}

void MigrationRegistry::run_migrations(YamlDocument& document, int from_version, int to_version) const {
  if (from_version >= to_version) return;
  // Check the whole chain first so a gap leaves the document untouched.
  for (int v = from_version; v < to_version; ++v) {
    if (!steps_.count(v)) throw MigrationError(fmt::format("No migration registered for v{} \u2192 v{}.", v, v + 1));
  }
  for (int v = from_version; v < to_version; ++v) steps_.at(v)(document);
  document.set({"config_version"}, to_version);
}

const MigrationRegistry& default_migrations() {
  static const MigrationRegistry registry = [] {
    MigrationRegistry r;
    r.register_step(0, [](YamlDocument&) {});  // files without config_version enter here
    r.register_step(1, [](YamlDocument&) {});
    // Version 3 made several keys fixed program constants; they are ignored when read.
    r.register_step(2, [](YamlDocument&) {});
    r.register_step(3, [](YamlDocument& doc) { doc.erase_top_level("active_show"); });
    return r;
  }();
  return registry;
}

}  // namespace beatforge
