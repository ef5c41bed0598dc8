#pragma once

#include <functional>

#include "core/json.h"
#include "govee/control.h"
#include "govee/discovery.h"

namespace beatforge {

class ShowState;
class BeatforgeConfig;
class Subsystems;

// The network side of starting Govee lights; tests pass fakes. Empty members: the real ones.
struct GoveeBootHooks {
  GoveeScanner scan;                                          // the LAN scan
  BleWake wake;                                               // the Bluetooth wake-up
  std::function<GoveeControllerOptions()> controller_options;  // command sink, health timings
};
GoveeBootHooks default_govee_boot_hooks();

// The boot step: when govee.enabled is on and devices are listed, discovers them, reports the
// missing ones (log and the govee_unreachable notification) and drives the connected ones.
// Never raises.
void start_govee(ShowState& state, Subsystems& subsystems, const Json& govee_section, const GoveeBootHooks& hooks);

// Re-reads config.yaml and rebuilds the Govee controller: the old one is shut down (lights
// warm white) and, when lights are enabled, listed and found, a new one drives them. Runs one
// at a time with the boot step. With --no-govee nothing starts and the answer says so.
// Never throws: {"ok", "count", optional "error"}.
Json _reload_govee(ShowState& state, BeatforgeConfig& config, Subsystems& subsystems, bool no_govee,
                   const GoveeBootHooks& hooks);

// A fresh install's Govee scan: when govee.enabled is not off and no device is listed, the
// lights that answer are added to config.yaml (skipping MACs already there) with govee
// enabled, and the first_run_govee_scan notification offers the Govee tab. True when
// something was added. Throws on a failed scan or write.
bool first_run_govee_scan(ShowState& state, BeatforgeConfig& config, const GoveeScanner& scan);

}  // namespace beatforge
