/*
 * Moves DMX output onto a newly read configuration in a single pass. The document is replaced
 * first, then both sender slots are blacked out and emptied, and only after that are new senders
 * built from the new document and put into the same slots. Results travel two ways: the returned
 * JSON answers the caller, while the show state gets the log lines and hardware status.
 */
#include "runtime/dmx_reload.h"

#include <fmt/format.h>

#include <mutex>

#include "config/config.h"
#include "core/constants.h"
#include "core/state.h"
#include "fixtures/profile.h"
#include "runtime/subsystem_init.h"
#include "telemetry/telemetry.h"

namespace beatforge {
namespace {

Json failed(const std::string& error) { return Json{{"ok", false}, {"live", false}, {"error", error}}; }

// Each call has its own try block, so a failed blackout still lets stop() run, and the slot is
// emptied in either case. The blackout has to come first, while the sender is still running.
void tear_down(Slot<DmxSender>& slot) {
  if (auto sender = slot.get()) {
    try {
      sender->send_blackout_all();
    } catch (const std::exception&) {
    }
    try {
      sender->stop();
    } catch (const std::exception&) {
    }
  }
  slot.set(nullptr);
}

}  // namespace

Json _reload_dmx(ShowState& state, BeatforgeConfig& config, Subsystems& subsystems, bool no_dmx,
                 const DmxBootHooks& hooks) {
  static std::mutex one_at_a_time;
  std::lock_guard<std::mutex> lock(one_at_a_time);
  const auto path = config.config_path();
  if (!path) return failed("No config path");
  // Loading goes into a separate object, so a file that throws leaves both the current document
  // and the running senders untouched.
  try {
    BeatforgeConfig fresh;
    fresh.load_permissive(*path);
    config.replace_document(fresh);
  } catch (const std::exception& e) {
    return failed(fmt::format("Re-read failed: {}", e.what()));
  }

  // Both slots are cleared whatever the new protocol is; otherwise a change from "both" to "sacn"
  // would leave the Art-Net sender running.
  tear_down(subsystems.artnet_sender);
  tear_down(subsystems.sacn_sender);
  // No sender watches the nodes now: the tab must not keep showing their last health.
  state.update_hardware_status(Json{{"configured", false}, {"nodes", Json::array()}}, std::nullopt);

  const Json dmx = config.dmx();
  // The new document has been taken over, hence ok, but live is false because this run sends
  // nothing whatever the file says.
  if (no_dmx) {
    state.log_event("DMX: output stays off (started with --no-dmx).", LOG_INFO);
    return Json{{"ok", true}, {"live", false}};
  }
  if (dmx_enabled_mode(dmx) == DmxEnabled::off) {
    state.log_event("DMX disabled \u2014 senders stopped.", LOG_INFO);
    return Json{{"ok", true}, {"live", true}};
  }
  try {
    const auto nodes = dmx_nodes(dmx);
    const std::string protocol = dmx_protocol(dmx);
    auto& universes = subsystems.universes;
    // Universes are registered before a sender is handed the shared universe object. The fixtures
    // come from the rig already loaded, not from the re-read file.
    for (const auto& node : nodes) universes->add_universe(node.universe, node.ip);
    if (auto fixtures = subsystems.fixtures.get())
      for (const auto& fixture : *fixtures) universes->ensure_universe(fixture.universe);

    if (protocol == "artnet" || protocol == "both") {
      auto sender = started_artnet_sender(universes, nodes, hooks);
      if (!sender) {
        state.log_event("DMX: Art-Net sender failed to start (port in use?)", LOG_WARN);
        return failed("Art-Net socket bind failed");
      }
      subsystems.artnet_sender.set(sender);
      state.log_event("DMX: Art-Net sender ready (live reload)", LOG_OK);
    }
    if (protocol == "sacn" || protocol == "both") {
      auto sender = started_sacn_sender(universes, hooks);
      if (!sender) {
        state.log_event("DMX: sACN sender failed to start (port in use?)", LOG_WARN);
        return failed("sACN socket bind failed");
      }
      subsystems.sacn_sender.set(sender);
      state.log_event("DMX: sACN sender ready (live reload)", LOG_OK);
    }
    // A slot whose protocol is not configured yields null here and is skipped.
    for (auto sender : {subsystems.artnet_sender.get(), subsystems.sacn_sender.get()})
      if (sender) sender->send_blackout_all();
    return Json{{"ok", true}, {"live", true}};
  } catch (const std::exception& e) {
    state.log_event(fmt::format("DMX reload failed: {}", e.what()), LOG_ERR);
    track_error("dmx_reload", "dmx", Json{{"exc_type", exc_type(e)}});
    return failed(e.what());
  }
}

}  // namespace beatforge
