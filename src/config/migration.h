#pragma once

#include <functional>
#include <map>
#include <stdexcept>

namespace beatforge {

class YamlDocument;

// The schema version this program writes and expects.
inline constexpr int CONFIG_VERSION = 4;

// A step needed to bring a configuration up to date is not registered.
class MigrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Turns a round-trip document of version n into version n + 1 (in place).
using MigrationStep = std::function<void(YamlDocument&)>;

class MigrationRegistry {
 public:
  // Associates a step with its starting version; a later registration replaces it.
  void register_step(int from_version, MigrationStep step);
  // Applies the steps from `from` up to `to` and stamps `config_version` = to (added at
  // the end of the document when absent). Nothing happens when from >= to.
  // Throws MigrationError "No migration registered for v{n} → v{n+1}." for a gap.
  void run_migrations(YamlDocument& document, int from_version, int to_version) const;

 private:
  std::map<int, MigrationStep> steps_;
};

// The program's registry: 0→1, 1→2, 2→3 change nothing; 3→4 removes `active_show`.
const MigrationRegistry& default_migrations();

}  // namespace beatforge
