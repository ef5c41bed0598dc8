#pragma once

#include <memory>

#include "core/json.h"
#include "runtime/subsystem_init.h"

namespace beatforge {

class DirectorBackend;
class ShowState;
class BeatforgeConfig;

// The director's backend from the configuration's `director` section: Claude with the
// configured model (or the default one) and the key found by get_api_key. An unknown backend
// name logs a warning and gets the same Claude backend.
std::shared_ptr<DirectorBackend> create_director_backend(const BeatforgeConfig& config, ShowState& state);

// Boot: the saved personality (else "default") into the manager and the show state.
void _start_personality(const BootContext& boot);

// Boot, unless --no-director: the director on the configured backend with the active
// personality, paused at once when director.enabled is false.
void _start_director(const BootContext& boot);

// Re-reads config.yaml (when there is one) into the running record, builds a backend from it
// and swaps it into the running director: {"ok", "backend"} or {"ok": false, "error"}.
Json _reload_director_backend(ShowState& state, BeatforgeConfig& config, Subsystems& subsystems);

}  // namespace beatforge
