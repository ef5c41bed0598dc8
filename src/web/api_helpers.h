#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/engine_control.h"
#include "core/json.h"
#include "core/numeric.h"
#include "web/router.h"

namespace beatforge {
class AppContext;
class BeatforgeConfig;
class ShowState;
}  // namespace beatforge

namespace beatforge::web {

// Lenient body: a missing, empty or unparseable body, or JSON that is not an object,
// reads as {}.
Json read_body_lenient(const Request& request);

// Strict body: throws HttpError 415 unless the Content-Type is JSON, 400 when the body does
// not parse; a JSON null reads as {}.
Json read_body_strict(const Request& request);

// {"ok": false, "error": message} with the status.
Response error_not_ok(int status, const std::string& message);

// The answer to a fixture role outside ROLES.
inline constexpr const char* ROLE_MESSAGE = "role must be one of ['ambient', 'bass_mover', 'high_accent', 'mid_wash']";

// A refusal decided inside a locked read-modify-write: the file stays as it was and this
// is the answer (status and body).
struct Refusal {
  int status;
  Json body;
};

// Throws Refusal{status, {"error": message}}.
[[noreturn]] void refuse(int status, const std::string& message);
inline Response refused(const Refusal& r) { return Response::json(r.body, r.status); }

// The path parameter `name` as a 0-based position: a non-negative whole number, else the
// route does not exist (404).
std::size_t path_index(const Request& request, const std::string& name = "index");

// The configuration record has no file.
class NoConfigFileError : public std::runtime_error {
 public:
  NoConfigFileError() : std::runtime_error("No config file loaded") {}
};

// The record's config.yaml. Throws NoConfigFileError; routes let it pass (framework 500).
std::filesystem::path resolve_config_path(const BeatforgeConfig& config);

// Each calls its reload callback and answers the result object; none when the callback is
// not attached yet or fails. A fixture reload that answers ok also records the file's
// fixture list as the running one.
std::optional<Json> try_hot_reload(AppContext& context, const BeatforgeConfig& config);
std::optional<Json> try_govee_reload(const AppContext& context);
std::optional<Json> try_dmx_reload(const AppContext& context);
std::optional<Json> try_director_reload(const AppContext& context);
std::optional<Json> try_sync_reload(const AppContext& context);

// A deep copy with every map's keys sorted, so two readings of the same fixtures compare
// equal with == whatever key order the file uses. Non-list input gives an empty list.
Json canonical_fixtures(const Json& entries);

// Keeps the Art-Net wire quiet while an operation runs: stops playing on entry (when
// playing) and plays again on exit, also when the operation throws. Fixtures hold their
// last values; nothing is blacked out.
class OutputPauseGuard {
 public:
  OutputPauseGuard(ShowState& state, const std::string& reason);
  ~OutputPauseGuard();
  OutputPauseGuard(const OutputPauseGuard&) = delete;
  OutputPauseGuard& operator=(const OutputPauseGuard&) = delete;

  // Whether the engine was playing on entry.
  bool was_playing() const { return was_playing_; }

 private:
  ShowState& state_;
  bool was_playing_;
};

inline OutputPauseGuard engine_output_paused(ShowState& state, const std::string& reason) {
  return OutputPauseGuard(state, reason);
}

// True when the fixture list in the file differs from the one the rig was built from (none
// recorded counts as an empty list); false when the record has no file. Throws when the
// file cannot be read.
bool restart_pending(const AppContext& context, const BeatforgeConfig& config);

}  // namespace beatforge::web
