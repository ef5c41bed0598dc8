/*
 * Fills an empty configuration from the lights that answer on the network. The RDM scan and the
 * Govee scan run one after the other, each guarded on its own, and each reports whether it wrote
 * something to the file. Discovered RDM fixtures are turned into config entries through the
 * catalog, saved inside one edit of the file, and then read back into the running configuration.
 * Setup is marked completed only when at least one scan reports success.
 */
#include "runtime/first_run.h"

#include <fmt/format.h>

#include <mutex>

#include "config/config.h"
#include "config/config_writer.h"
#include "core/constants.h"
#include "core/state.h"
#include "fixtures/cli.h"
#include "fixtures/config_io.h"
#include "fixtures/stamp.h"
#include "runtime/dmx_boot.h"
#include "runtime/govee_boot.h"

namespace beatforge {
namespace {

const char* plural(std::size_t n) { return n == 1 ? "" : "s"; }

// The exchange mutex is held for the entire discovery, so other RDM work that takes the same mutex
// waits until the walk has ended.
std::vector<DiscoveredFixture> walk(const std::vector<std::string>& ips) {
  DiscoverOptions options;
  options.configured_nodes = ips;
  std::lock_guard<std::mutex> exchange(rdm_exchange_mutex());
  return discover_fixtures(options);
}

// One entry per fixture; `matched` counts those stamped from a catalog template.
Json entries_for(const std::vector<DiscoveredFixture>& found, const Catalog& catalog, std::size_t& matched) {
  Json entries = Json::array();
  // Fixtures that report their address first, so those without one go after them.
  std::vector<const DiscoveredFixture*> order;
  // Two passes keep the discovery order within each group. Known addresses must already be in the
  // entries when a free one is searched, or the search could hand out channels that a later
  // fixture occupies.
  for (const auto& f : found)
    if (f.dmx_start_address > 0) order.push_back(&f);
  for (const auto& f : found)
    if (f.dmx_start_address <= 0) order.push_back(&f);
  for (const DiscoveredFixture* f : order) {
    // A footprint of zero or less is passed on as absent, so that the catalog does not try to
    // match a template against it.
    const std::optional<long long> footprint =
        f->dmx_footprint > 0 ? std::optional<long long>(f->dmx_footprint) : std::nullopt;
    const auto template_id = catalog.auto_match_template(f->manufacturer, f->model,
                                                         f->device_model_id > 0 ? std::optional<long long>(f->device_model_id)
                                                                                : std::nullopt,
                                                         footprint);
    StampRequest request;
    // The name falls back from model to manufacturer to the UID, so a fixture that reports neither
    // text still gets a recognisable name.
    request.name = !f->model.empty() ? f->model : !f->manufacturer.empty() ? f->manufacturer : "RDM " + f->uid;
    request.universe = f->universe;
    request.role = catalog.default_role_for_template(template_id);
    request.footprint = footprint;
    request.template_id = template_id;
    long long address = f->dmx_start_address;
    if (address <= 0) {
      // Unknown (footprint-0 responders send 0xFFFF): after what is placed, where it fits.
      try {
        // The entries placed so far are measured anew each time, so two fixtures without an
        // address are not both fitted into the same gap. An unknown footprint is searched for as
        // one channel.
        address = next_free_address(with_footprints(entries), std::max<long long>(1, footprint.value_or(1)), f->universe);
      } catch (const NoRoomError&) {
        // With no room left in the universe the fixture is still listed, at address 1, rather than
        // dropped.
        address = 1;
      }
    }
    request.address = address;
    Json entry;
    try {
      entry = catalog.stamp(request);
      // Counted only after stamp() has returned, so a template that turns out to be missing is not
      // reported as matched.
      if (template_id) ++matched;
    } catch (const TemplateNotFound&) {
      // The second attempt drops just the template; name, role, footprint and address stay as
      // worked out above.
      request.template_id.reset();
      entry = catalog.stamp(request);
    }
    entry["rdm_uid"] = f->uid;
    if (!f->source_node_ip.empty()) entry["rdm_source_node_ip"] = f->source_node_ip;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Whether fixtures were written.
bool rdm_scan(ShowState& state, BeatforgeConfig& config, const Catalog& catalog, const FirstRunOptions& options) {
  state.log_event("First run: scanning rig over RDM...", LOG_INFO);
  const auto ips = dmx_node_ips(config.dmx());
  const auto found = options.discover ? options.discover(ips) : walk(ips);
  if (found.empty()) {
    state.log_event(
        "RDM scan: no fixtures responded (cheap/budget gear often doesn't implement RDM \u2014 add manually from the DMX "
        "Fixtures tab).",
        LOG_INFO);
    return false;
  }
  std::size_t matched = 0;
  const Json entries = entries_for(found, catalog, matched);
  const auto path = *config.config_path();
  // Thrown out of the edit callback to abandon the write. It does not derive from std::exception,
  // so real read or write errors pass this handler by and reach the caller's.
  struct TheirsWin {};
  try {
    fixtures_io::edit_fixtures(path, [&](Json& list) {
      // The user may have added fixtures while the walk ran: theirs win, nothing is written.
      if (!list.empty()) throw TheirsWin{};
      list = entries;
    });
  } catch (const TheirsWin&) {
    state.log_event("RDM scan: fixtures were added while it ran; keeping those, nothing written.", LOG_INFO);
    return false;
  }
  // The entries are on disk by now, so a failed re-read only leaves the old document in memory and
  // the scan still counts as successful.
  try {
    BeatforgeConfig fresh;
    fresh.load_permissive(path);
    config.replace_document(fresh);
  } catch (const std::exception&) {
  }
  // With 5 entries of which 3 matched a template, the log says 3 matched and 2 custom, and the
  // notification adds the sentence about Custom fixtures.
  const std::size_t n = entries.size(), custom = n - matched;
  state.log_event(fmt::format("RDM auto-populate: saved {} fixture(s) ({} matched, {} custom).", n, matched, custom),
                  LOG_OK);
  std::string detail = fmt::format("{} fixture{} added to config.yaml \u2014 {} auto-matched to a profile", n, plural(n),
                                   matched);
  if (custom > 0) detail += fmt::format(". {} added as Custom (edit in DMX Fixtures to pick a profile)", custom);
  detail += ". Restart Beatforge to take effect.";
  state.push_notification("first_run_dmx_discover", "info",
                          fmt::format("Auto-added {} DMX fixture{} from RDM", n, plural(n)), detail,
                          Json::array({{{"id", "open_fixtures_tab"}, {"label", "Open Fixtures"}}}));
  return true;
}

}  // namespace

void _first_run_autodiscover(ShowState& state, BeatforgeConfig& config, const Catalog& catalog,
                             const FirstRunOptions& options) {
  // Without a path nothing could be saved, and the steps below dereference config_path() relying
  // on this check.
  if (config.setup_completed() || !config.config_path()) return;
  bool populated = false;
  const Json fixtures = config.fixtures();
  if (!options.no_dmx && dmx_enabled_mode(config.dmx()) != DmxEnabled::off && (!fixtures.is_array() || fixtures.empty())) {
    try {
      // The scan stands to the left of ||, here and for Govee, so that it runs even when populated
      // is already true. Swapping the operands would skip the Govee scan after a successful RDM
      // scan.
      populated = rdm_scan(state, config, catalog, options) || populated;
    } catch (const std::exception& e) {
      state.log_event(fmt::format("First-run RDM scan failed: {}", e.what()), LOG_WARN);
    }
  }
  if (!options.no_govee) {
    try {
      const GoveeScanner scan = options.govee_scan ? options.govee_scan : [](double t) { return scan_lan(t); };
      populated = first_run_govee_scan(state, config, scan) || populated;
    } catch (const std::exception& e) {
      state.log_event(fmt::format("First-run Govee scan failed: {}", e.what()), LOG_WARN);
    }
  }
  if (!populated) return;
  try {
    // The file is written before the copy in memory changes, so when the write throws, neither is
    // marked and the next start scans again.
    update_config_top_level(*config.config_path(), "setup_completed", true);
    config.set_top_level_value("setup_completed", true);
  } catch (const std::exception& e) {
    state.log_event(fmt::format("Failed to mark setup_completed: {}", e.what()), LOG_WARN);
  }
}

}  // namespace beatforge
