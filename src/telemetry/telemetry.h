#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "platform/paths.h"

namespace beatforge {

// A script error of the dashboard page, already cleaned by the route that received it.
struct FrontendException {
  std::string name;     // "Error" when the page sent none
  std::string message;  // "(no message)" when the page sent none
  Json frames = Json::array();  // cleaned stack frames, oldest call last; empty: no stack trace
  std::optional<std::string> source;
  std::optional<long long> line;
  std::optional<long long> column;
  std::optional<std::string> active_tab;
};

// Where usage events and error reports go. The process has at most one, installed
// once configuration is loaded; until then reports go nowhere.
class TelemetrySink {
 public:
  virtual ~TelemetrySink() = default;
  virtual void track(const std::string& event, const Json& properties) = 0;
  virtual void track_error(const std::string& kind, const std::string& stage, const Json& extra) = 0;
  virtual void track_frontend_exception(const FrontendException&) {}
  // An exception the program caught at a boundary (a dashboard route): its type and where,
  // never its message.
  virtual void track_exception(const std::string& /*type*/, const Json& /*extra*/) {}
  // The user answered the opt-in question (or changed the answer) in this process.
  virtual void choice_changed(bool /*opted_in*/) {}
  // Flushes what is queued and stops.
  virtual void shutdown() = 0;
};

void set_telemetry_instance(std::shared_ptr<TelemetrySink> sink);
std::shared_ptr<TelemetrySink> telemetry_instance();

// Callable from any thread; do nothing without an instance and never fail the caller.
void track(const std::string& event, const Json& properties = Json::object());
void track_error(const std::string& kind, const std::string& stage, const Json& extra = Json::object());
void track_frontend_exception(const FrontendException& exception);
void track_exception(const std::string& type, const Json& extra = Json::object());

// The name of an error's type for `exc_type` (never its message).
std::string exc_type(const std::exception& error);

// What telemetry may say about a configured backend: its kind, never a device or host name
// the user typed ("device:My Mixer" → "device"). Audio: auto, wasapi-loopback, wasapi,
// pulseaudio, jack, device, other.
std::string audio_backend_kind(std::string_view backend);

// The opt-in answer, kept in user_prefs.json as `telemetry_opt_in`: absent until the user
// answers, then true or false. Only a stored true counts as opted in.
bool is_opted_in(const std::filesystem::path& dir = user_dir());
bool has_made_choice(const std::filesystem::path& dir = user_dir());
// Stores the answer and tells the running instance, which follows it from its next event.
// A failed write throws (the settings route reports it).
void set_opted_in(bool opted_in, const std::filesystem::path& dir = user_dir());

}  // namespace beatforge
