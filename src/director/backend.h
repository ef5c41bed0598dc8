#pragma once

#include <string>

#include "core/json.h"

namespace beatforge {

// Where the director's decisions come from: an LLM reached over the network.
class DirectorBackend {
 public:
  virtual ~DirectorBackend() = default;
  // The parsed JSON of the reply (validated by the caller). Throws DirectorError on any
  // network, service or parse failure.
  virtual Json get_direction(const Json& snapshot, const std::string& system_prompt) = 0;
  // The name shown in the dashboard and the log.
  virtual std::string name() const = 0;
  // Aborts a call in flight at once; later calls fail at once. Used when the director stops.
  virtual void cancel() {}
};

}  // namespace beatforge
