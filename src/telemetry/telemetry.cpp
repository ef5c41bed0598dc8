#include "telemetry/telemetry.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <typeinfo>

namespace beatforge {
namespace {

std::atomic<std::shared_ptr<TelemetrySink>>& instance_slot() {
  static std::atomic<std::shared_ptr<TelemetrySink>> slot;
  return slot;
}

}  // namespace

void set_telemetry_instance(std::shared_ptr<TelemetrySink> sink) { instance_slot().store(std::move(sink)); }

std::shared_ptr<TelemetrySink> telemetry_instance() { return instance_slot().load(); }

void track(const std::string& event, const Json& properties) {
  auto sink = telemetry_instance();
  if (!sink) return;
  try {
    sink->track(event, properties);
  } catch (...) {
    // Telemetry never fails its caller.
  }
}

void track_error(const std::string& kind, const std::string& stage, const Json& extra) {
  auto sink = telemetry_instance();
  if (!sink) return;
  try {
    sink->track_error(kind, stage, extra);
  } catch (...) {
  }
}

std::string exc_type(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);
  // Report the bare type name ("runtime_error"), not its namespace.
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace beatforge
