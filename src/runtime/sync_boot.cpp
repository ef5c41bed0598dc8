/*
 * Builds and starts beat sync from the configuration, at boot and on reload, and publishes it in
 * the shared slot that the tick loop reads on each pass. Both paths hold one mutex across start
 * and publish, so they cannot interleave. A reload re-reads the file first and touches the running
 * instance only once that has worked.
 */
#include "runtime/sync_boot.h"

#include <mutex>

#include <fmt/format.h>

#include "config/config.h"
#include "core/state.h"
#include "platform/clock.h"
#include "runtime/subsystem_init.h"
#include "sync/sync_system.h"

namespace beatforge {
namespace {

std::mutex& lifecycle_mutex() {
  static std::mutex mutex;
  return mutex;
}

SyncSettings settings_of(const BeatforgeConfig& config) {
  return sync_settings_from(config.section("sync"));
}

}  // namespace

std::shared_ptr<SyncSystem> start_sync_system(std::shared_ptr<ShowState> state, const SyncSettings& settings) {
  auto sync = std::make_shared<SyncSystem>(std::move(state), settings, mono_now);
  sync->start();
  return sync;
}

void start_sync(std::shared_ptr<ShowState> state, const BeatforgeConfig& config, Subsystems& subsystems) {
  std::lock_guard<std::mutex> one_at_a_time(lifecycle_mutex());
  subsystems.sync.set(start_sync_system(std::move(state), settings_of(config)));
}

Json _reload_sync(std::shared_ptr<ShowState> state, BeatforgeConfig& config, Subsystems& subsystems, bool no_sync) {
  auto result = [](bool ok, bool live, std::optional<std::string> error = std::nullopt) {
    Json r{{"ok", ok}, {"live", live}};
    if (error) r["error"] = *error;
    return r;
  };
  if (no_sync) return result(false, false, "Sync is off for this run (started with --no-sync)");
  std::lock_guard<std::mutex> one_at_a_time(lifecycle_mutex());
  const auto path = config.config_path();
  if (!path) return result(false, false, "No config path");
  try {
    // Loaded into a separate record, so a throw while loading leaves the live configuration
    // unchanged.
    BeatforgeConfig fresh;
    fresh.load_permissive(*path);
    config.replace_document(fresh);
    // The tick loop reads this on its next pass, so a new delay applies even if the restart below
    // fails.
    state->output_delay_ms.store(output_delay_from(config.section("show")));
  } catch (const std::exception& e) {
    return result(false, false, fmt::format("Re-read failed: {}", e.what()));
  }
  try {
    // The old server lets its port go before the new one binds it.
    if (auto old = subsystems.sync.get()) old->stop();
    subsystems.sync.set(start_sync_system(state, settings_of(config)));
    state->log_event("Sync settings applied", LOG_INFO);
    return result(true, true);
  } catch (const std::exception& e) {
    // When the new start throws, the slot still holds the stopped instance; emptying it makes the
    // tick loop turn clock beats off.
    subsystems.sync.set(nullptr);
    return result(false, false, fmt::format("Sync restart failed: {}", e.what()));
  }
}

}  // namespace beatforge
