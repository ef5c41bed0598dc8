#pragma once

#include <exception>
#include <memory>
#include <string>

#include "core/json.h"

namespace beatforge {

// Where usage events and error reports go. The process has at most one, installed
// once configuration is loaded; until then reports go nowhere.
class TelemetrySink {
 public:
  virtual ~TelemetrySink() = default;
  virtual void track(const std::string& event, const Json& properties) = 0;
  virtual void track_error(const std::string& kind, const std::string& stage, const Json& extra) = 0;
  // Flushes what is queued and stops.
  virtual void shutdown() = 0;
};

void set_telemetry_instance(std::shared_ptr<TelemetrySink> sink);
std::shared_ptr<TelemetrySink> telemetry_instance();

// Callable from any thread; do nothing without an instance and never fail the caller.
void track(const std::string& event, const Json& properties = Json::object());
void track_error(const std::string& kind, const std::string& stage, const Json& extra = Json::object());

// The name of an error's type for `exc_type` (never its message).
std::string exc_type(const std::exception& error);

}  // namespace beatforge
