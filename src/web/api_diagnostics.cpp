/*
 * Builds one JSON snapshot of the program for a help request, computed anew on each GET. Event log
 * lines and audio library messages pass through the same address filter before they are listed,
 * and the configuration is reduced to counts. Helpers answer with an empty or zero value when
 * their source is missing, so one gap does not cost the page the whole snapshot.
 */
#include "web/api_diagnostics.h"

#include <sys/utsname.h>

#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "audio/library_messages.h"
#include "config/config.h"
#include "config/user_prefs.h"
#include "core/constants.h"
#include "core/state.h"
#include "core/text.h"
#include "platform/clock.h"

namespace beatforge::web::api_diagnostics {
namespace {

constexpr std::size_t LOG_TAIL_ENTRIES = 200;

const char* os_name(Platform platform) {
  switch (platform) {
    case Platform::Darwin: return "darwin";
    case Platform::Win32: return "windows";
    case Platform::Linux: break;
  }
  return "linux";
}

// Gives the kernel's machine name in lower case, or empty text when uname fails.
std::string machine_arch() {
  struct utsname names {};
  if (::uname(&names) != 0) return "";
  return to_lower_ascii(names.machine);
}

// Whole seconds, rounded down: a start at 1000.0 read at 1012.7 gives 12. A start time of 0 or
// less counts as not started, and a wall clock set back behind the start gives 0, not a negative
// uptime.
long long uptime_seconds(const ShowState& state) {
  const double start = state.start_time.load();
  if (start <= 0.0) return 0;
  const double elapsed = wall_now() - start;
  return elapsed > 0.0 ? static_cast<long long>(std::floor(elapsed)) : 0;
}

// A section of the wrong type counts as empty.
std::size_t list_size(const Json& value) { return value.is_array() ? value.size() : 0; }

Json config_summary(const BeatforgeConfig& config) {
  return Json{{"fixture_count", list_size(config.fixtures())},
              {"govee_count", list_size(config.govee().value("devices", Json::array()))},
              {"dmx_present", list_size(config.dmx().value("nodes", Json::array())) > 0}};
}

// Log lines name node and device addresses ("DMX: Universe 0 → 192.168.1.50"); the
// feedback snapshot carries none.
std::string without_addresses(const std::string& line) {
  // Static, so each pattern is compiled once and not for every log line. Four dotted groups of one
  // to three digits match, so a four-part version number is replaced too.
  static const std::regex ipv4(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)");
  static const std::regex mac(R"(\b(?:[0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}\b)");
  return std::regex_replace(std::regex_replace(line, ipv4, "<ip>"), mac, "<mac>");
}

Json log_tail(const ShowState& state) {
  Json lines = Json::array();
  for (const auto& entry : state.recent_log(LOG_TAIL_ENTRIES)) {
    lines.push_back(fmt::format("[{}] {}", entry.tick, without_addresses(entry.message)));
  }
  return lines;
}

// What ALSA and JACK said while devices were probed: kept out of the console, shown here.
Json audio_library_log() {
  Json lines = Json::array();
  for (const auto& line : audio_library_messages()) lines.push_back(without_addresses(line));
  return lines;
}

Json diagnostics(const ShowState& state, const BeatforgeConfig& config, Platform platform) {
  // May hold a value of another type; the answer then carries empty text.
  const Json anon_id = get_pref("telemetry_anon_id", "");
  return Json{{"version", std::string(app_version())},
              {"os", os_name(platform)},
              {"arch", machine_arch()},
              {"early_access", early_access_mode()},
              {"uptime_seconds", uptime_seconds(state)},
              {"anon_id", anon_id.is_string() ? anon_id : Json("")},
              {"config_summary", config_summary(config)},
              {"log_tail", log_tail(state)},
              {"audio_library_log", audio_library_log()}};
}

}  // namespace

void register_routes(Router& router, const RouteDeps& deps) {
  // Copied out of deps so that the handler does not depend on deps outliving this call.
  auto state = deps.state;
  auto config = deps.config;
  const Platform platform = deps.platform;
  router.add("GET", "/api/help/diagnostics",
             [state, config, platform](const Request&) { return Response::json(diagnostics(*state, *config, platform)); });
}

}  // namespace beatforge::web::api_diagnostics
