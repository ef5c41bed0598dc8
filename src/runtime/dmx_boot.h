#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "dmx/artnet.h"
#include "dmx/sacn.h"

namespace beatforge {

class ShowState;
class Subsystems;
struct FixtureInstance;

// dmx.enabled: true, false or "auto" (any letter case); "auto" when absent.
enum class DmxEnabled { off, on, automatic };
DmxEnabled dmx_enabled_mode(const Json& dmx_section);

// dmx.protocol in lower case: "artnet" (default), "sacn" or "both".
std::string dmx_protocol(const Json& dmx_section);

// One entry of dmx.nodes; entries that are not maps or have no IP are left out.
struct DmxNodeConfig {
  std::string ip;
  int universe = 0;
  std::string name;
};
std::vector<DmxNodeConfig> dmx_nodes(const Json& dmx_section);
// Their IPs, in order.
std::vector<std::string> dmx_node_ips(const Json& dmx_section);

// The network work of the DMX start, replaceable in tests.
struct DmxBootHooks {
  std::function<std::vector<NodeReachability>(const std::vector<std::string>& ips)> probe;  // ~0.8 s
  std::function<std::vector<std::string>()> discover;                                       // ~1.5 s
  std::function<ArtNetSenderOptions()> artnet_options;
  std::function<SACNSenderOptions()> sacn_options;
};
DmxBootHooks default_dmx_boot_hooks();

// Whether DMX output starts: "auto" polls the configured nodes, or broadcasts when there
// are fixtures but no nodes, or discovers nodes on the LAN. Logs its reasoning.
bool decide_dmx_start(ShowState& state, const Json& dmx_section, bool has_fixtures, const DmxBootHooks& hooks);

// A sender started and, for Art-Net, watching the configured nodes' health; nullptr when its
// socket cannot be set up.
std::shared_ptr<ArtNetSender> started_artnet_sender(std::shared_ptr<UniverseManager> universes,
                                                    const std::vector<DmxNodeConfig>& nodes, const DmxBootHooks& hooks);
std::shared_ptr<SACNSender> started_sacn_sender(std::shared_ptr<UniverseManager> universes, const DmxBootHooks& hooks);

// Registers the node universes, starts the configured senders, warns about silent nodes
// and blacks the rig out. Never raises.
void start_dmx(ShowState& state, Subsystems& subsystems, const Json& dmx_section,
               const std::vector<FixtureInstance>& fixtures, const DmxBootHooks& hooks);

}  // namespace beatforge
