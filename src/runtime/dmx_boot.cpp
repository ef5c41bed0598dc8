/*
 * Reads the dmx section of the configuration, decides whether DMX output should run, and brings up
 * the Art-Net and sACN senders. The decision and the start are separate steps: decide_dmx_start
 * only answers and logs, while start_dmx doesn't ask it and starts what the protocol names, so the
 * caller has to join the two. Both read the section through the same small parsers, which replace
 * absent values with defaults. Polling, discovery and sender options go through the hooks, so a
 * test can run this logic without a network. Started senders are handed over through the slots in
 * Subsystems.
 */
#include "runtime/dmx_boot.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/coerce.h"
#include "core/constants.h"
#include "core/state.h"
#include "runtime/subsystem_init.h"
#include "core/text.h"
#include "fixtures/profile.h"
#include "telemetry/telemetry.h"

namespace beatforge {
namespace {

// A missing or null key gives the empty string, and a value that isn't a string gives its JSON
// text: a name written as 12 in the configuration becomes "12".
std::string text_field(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Order and duplicates are kept, so a node listed for two universes appears twice.
std::vector<std::string> node_ips(const std::vector<DmxNodeConfig>& nodes) {
  std::vector<std::string> ips;
  for (const auto& node : nodes) ips.push_back(node.ip);
  return ips;
}

}  // namespace

// The word "auto" has to be recognised before flag_value, which can only answer yes or no. A key
// that is present but null counts as absent.
DmxEnabled dmx_enabled_mode(const Json& dmx_section) {
  auto it = dmx_section.find("enabled");
  if (it == dmx_section.end() || it->is_null()) return DmxEnabled::automatic;
  if (it->is_string() && to_lower_ascii(it->get<std::string>()) == "auto") return DmxEnabled::automatic;
  return flag_value(*it) ? DmxEnabled::on : DmxEnabled::off;
}

// Lower case matters because the callers compare with exact words: "ArtNet" and "artnet" both
// select Art-Net.
std::string dmx_protocol(const Json& dmx_section) {
  const std::string protocol = to_lower_ascii(text_field(dmx_section, "protocol"));
  return protocol.empty() ? "artnet" : protocol;
}

// Bad entries are skipped one by one, so a single mistake doesn't cost the other nodes. A universe
// that can't be read as a whole number becomes 0, as does a missing one.
std::vector<DmxNodeConfig> dmx_nodes(const Json& dmx_section) {
  std::vector<DmxNodeConfig> nodes;
  auto it = dmx_section.find("nodes");
  if (it == dmx_section.end() || !it->is_array()) return nodes;
  for (const Json& entry : *it) {
    if (!entry.is_object()) continue;
    DmxNodeConfig node;
    node.ip = text_field(entry, "ip");
    if (node.ip.empty()) continue;
    if (auto u = entry.find("universe"); u != entry.end()) node.universe = static_cast<int>(whole_number(*u).value_or(0));
    node.name = text_field(entry, "name");
    nodes.push_back(std::move(node));
  }
  return nodes;
}

std::vector<std::string> dmx_node_ips(const Json& dmx_section) { return node_ips(dmx_nodes(dmx_section)); }

DmxBootHooks default_dmx_boot_hooks() {
  DmxBootHooks hooks;
  hooks.probe = [](const std::vector<std::string>& ips) { return probe_nodes(ips); };
  hooks.discover = [] { return discover_nodes(); };
  // The options are functions rather than values, so a fresh set is made for each sender.
  hooks.artnet_options = [] { return ArtNetSenderOptions{}; };
  hooks.sacn_options = [] { return SACNSenderOptions{}; };
  return hooks;
}

// Runs from the cheapest test to the slowest: an explicit on or off returns without touching the
// network, and discovery is the last resort because it waits for replies.
bool decide_dmx_start(ShowState& state, const Json& dmx_section, bool has_fixtures, const DmxBootHooks& hooks) {
  const DmxEnabled mode = dmx_enabled_mode(dmx_section);
  if (mode == DmxEnabled::off) return false;
  if (mode == DmxEnabled::on) return true;
  const std::string protocol = dmx_protocol(dmx_section);
  if (protocol != "artnet" && protocol != "both") return true;  // sACN needs no reply to start

  const auto nodes = dmx_nodes(dmx_section);
  if (!nodes.empty()) {
    bool any = false;
    // One answering node is enough: replies of no, yes, no still start the output. The silent ones
    // are named later, in start_dmx.
    for (const auto& reply : hooks.probe(node_ips(nodes))) any = any || reply.reachable;
    if (!any) {
      state.log_event("DMX auto: configured Art-Net nodes unreachable; skipping DMX output.", LOG_INFO);
      return false;
    }
    return true;
  }
  // With fixtures but no nodes there is no address to poll, so the output starts without waiting
  // for proof that a node exists.
  if (has_fixtures) {
    state.log_event("DMX auto: broadcast mode (fixtures configured, no nodes listed); starting.", LOG_INFO);
    return true;
  }
  const auto found = hooks.discover();
  if (found.empty()) {
    state.log_event("DMX auto: no Art-Net nodes detected on LAN; skipping DMX output.", LOG_INFO);
    return false;
  }
  state.log_event(fmt::format("DMX auto: discovered {} Art-Net node(s) ({}).", found.size(), fmt::join(found, ", ")),
                  LOG_OK);
  return true;
}

std::shared_ptr<ArtNetSender> started_artnet_sender(std::shared_ptr<UniverseManager> universes,
                                                    const std::vector<DmxNodeConfig>& nodes, const DmxBootHooks& hooks) {
  auto sender = std::make_shared<ArtNetSender>(std::move(universes), hooks.artnet_options());
  // On failure the sender is dropped here, so callers get either a started sender or nullptr. The
  // node list is handed over only after a successful start.
  if (!sender->start()) return nullptr;
  std::vector<ArtNetNodeEntry> entries;
  for (const auto& node : nodes) entries.push_back({node.ip, node.name});
  sender->set_configured_nodes(entries);
  return sender;
}

std::shared_ptr<SACNSender> started_sacn_sender(std::shared_ptr<UniverseManager> universes, const DmxBootHooks& hooks) {
  auto sender = std::make_shared<SACNSender>(std::move(universes), std::string(BRAND), hooks.sacn_options());
  if (!sender->start()) return nullptr;
  return sender;
}

// Universes are registered before the senders are created on the same manager. With a node on
// universe 0 and fixtures on 0 and 3, the node gives 0 its address and the fixture loop also asks
// for 3, which has no node.
void start_dmx(ShowState& state, Subsystems& subsystems, const Json& dmx_section,
               const std::vector<FixtureInstance>& fixtures, const DmxBootHooks& hooks) {
  try {
    const auto nodes = dmx_nodes(dmx_section);
    const std::string protocol = dmx_protocol(dmx_section);
    auto& universes = subsystems.universes;
    for (const auto& node : nodes) {
      universes->add_universe(node.universe, node.ip);
      state.log_event(fmt::format("DMX: Universe {} \u2192 {}", node.universe, node.ip), LOG_INFO);
    }
    if (nodes.empty()) state.log_event("DMX: no nodes configured \u2014 broadcasting to LAN.", LOG_INFO);
    for (const auto& fixture : fixtures) universes->ensure_universe(fixture.universe);

    if (protocol == "artnet" || protocol == "both") {
      // A sender that fails to start only costs a warning; with "both", the sACN branch below is
      // still tried.
      if (auto sender = started_artnet_sender(universes, nodes, hooks)) {
        subsystems.artnet_sender.set(sender);
        state.log_event("DMX: Art-Net sender ready", LOG_OK);
        track("feature.used", Json{{"name", "dmx_artnet"}});
      } else {
        state.log_event("DMX: Art-Net sender failed to start", LOG_WARN);
      }
      // Polled here as well, since with enabled set to on the decision step never asked the nodes.
      // Silence only warns at this point: the sender stays in its slot and the nodes stay
      // configured.
      if (!nodes.empty()) {
        std::vector<std::string> silent;
        for (const auto& reply : hooks.probe(node_ips(nodes))) {
          if (reply.reachable) continue;
          state.log_event(fmt::format("  Art-Net node {} did not respond to ArtPoll.", reply.ip), LOG_WARN);
          silent.push_back(reply.ip);
        }
        // The silent nodes share one notification: two of them give two log lines above but a
        // single message on the dashboard.
        if (!silent.empty()) {
          state.push_notification(
              "artnet_unreachable", "warn", "Art-Net: some nodes unreachable",
              fmt::format("ArtPoll got no reply from {}. Check the node is powered on and on the same subnet, or "
                          "remove it from the DMX tab to fall back to LAN broadcast.",
                          fmt::join(silent, ", ")));
        }
      }
    }
    if (protocol == "sacn" || protocol == "both") {
      if (auto sender = started_sacn_sender(universes, hooks)) {
        subsystems.sacn_sender.set(sender);
        state.log_event("DMX: sACN sender ready", LOG_OK);
        track("feature.used", Json{{"name", "dmx_sacn"}});
      } else {
        state.log_event("DMX: sACN sender failed to start", LOG_WARN);
      }
    }
    // The rig starts dark.
    for (auto sender : {subsystems.artnet_sender.get(), subsystems.sacn_sender.get()}) {
      // A slot can be empty, because its protocol wasn't chosen or its sender didn't start.
      if (sender) sender->send_blackout_all();
    }
  } catch (const std::exception& e) {
    // The error ends here so that start-up can go on without DMX; the log gets the message, while
    // telemetry gets only the exception type.
    state.log_event(fmt::format("DMX init failed: {}", e.what()), LOG_ERR);
    track_error("subsystem_init", "dmx", Json{{"exc_type", exc_type(e)}});
  }
}

}  // namespace beatforge
