/*
 * Passes usage events and errors on to the one installed sink, and does nothing while there is
 * none. The tracking functions go through with_instance, which swallows what the sink throws. The
 * opt-in answer lives in the preferences, and set_opted_in also tells the sink about it.
 */
#include "telemetry/telemetry.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "config/user_prefs.h"
#include "core/shared_value.h"

namespace beatforge {
namespace {

constexpr const char* OPT_IN_PREF = "telemetry_opt_in";

// A function-local static is built on first use, so static initialisation order does not matter.
SharedValue<std::shared_ptr<TelemetrySink>>& instance_slot() {
  static SharedValue<std::shared_ptr<TelemetrySink>> slot;
  return slot;
}

// Runs one call on the instance; telemetry never fails its caller.
template <class Call>
void with_instance(Call&& call) {
  // This copy keeps the sink alive through the call even if another thread replaces it.
  auto sink = telemetry_instance();
  if (!sink) return;
  try {
    call(*sink);
  } catch (...) {
  }
}

}  // namespace

void set_telemetry_instance(std::shared_ptr<TelemetrySink> sink) { instance_slot().store(std::move(sink)); }

std::shared_ptr<TelemetrySink> telemetry_instance() { return *instance_slot().load(); }

void track(const std::string& event, const Json& properties) {
  with_instance([&](TelemetrySink& sink) { sink.track(event, properties); });
}

void track_error(const std::string& kind, const std::string& stage, const Json& extra) {
  with_instance([&](TelemetrySink& sink) { sink.track_error(kind, stage, extra); });
}

void track_frontend_exception(const FrontendException& exception) {
  with_instance([&](TelemetrySink& sink) { sink.track_frontend_exception(exception); });
}

void track_exception(const std::string& type, const Json& extra) {
  with_instance([&](TelemetrySink& sink) { sink.track_exception(type, extra); });
}

// Matching is exact and case-sensitive: "jack" stays "jack", while "JACK" becomes "other".
std::string audio_backend_kind(std::string_view backend) {
  for (std::string_view kind : {"auto", "wasapi-loopback", "wasapi", "pulseaudio", "jack"}) {
    if (backend == kind) return std::string(kind);
  }
  if (backend == "device" || backend.rfind("device:", 0) == 0) return "device";
  return "other";
}

bool is_opted_in(const std::filesystem::path& dir) { return get_pref(OPT_IN_PREF, nullptr, dir) == Json(true); }

bool has_made_choice(const std::filesystem::path& dir) { return get_pref(OPT_IN_PREF, nullptr, dir).is_boolean(); }

void set_opted_in(bool opted_in, const std::filesystem::path& dir) {
  // The write comes first: if it throws, the sink is not told of an answer that was not stored.
  set_pref(OPT_IN_PREF, opted_in, dir);
  with_instance([&](TelemetrySink& sink) { sink.choice_changed(opted_in); });
}

std::string exc_type(const std::exception& error) {
  // typeid of a reference gives the object's real class, not std::exception.
  const char* mangled = typeid(error).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  // The demangled buffer comes from malloc; free accepts the null left by a failed demangling.
  std::free(demangled);
  // Report the bare type name ("runtime_error"), not its namespace.
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace beatforge
