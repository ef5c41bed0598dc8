#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dmx/rdm.h"
#include "govee/control.h"

namespace beatforge {

class ShowState;
class BeatforgeConfig;
class Catalog;

struct FirstRunOptions {
  bool no_dmx = false;
  // The RDM walk through these node IPs (none: broadcast). Empty: the real walk.
  std::function<std::vector<DiscoveredFixture>(const std::vector<std::string>& node_ips)> discover;
  bool no_govee = false;
  // The LAN scan for Govee lights. Empty: the real scan.
  GoveeScanner govee_scan;
};

// A fresh install's one look at the rig: when setup is not completed, DMX is wanted and
// the rig is empty, the fixtures that answer over RDM are matched to catalog templates and
// written to config.yaml (known start addresses first, the others after them at free
// addresses); when Govee is not switched off and no light is listed, the lights that answer
// the LAN scan are added; when either found something the setup is marked completed.
// Nothing found: the scan runs again at the next start. Never throws; reports in the log
// and a notification.
void _first_run_autodiscover(ShowState& state, BeatforgeConfig& config, const Catalog& catalog,
                             const FirstRunOptions& options);

}  // namespace beatforge
