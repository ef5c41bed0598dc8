/*
 * Serves MIDI over REST: port lists, the midi section of the config file, live status, learning,
 * and edits to the action mapping. Handlers look up the running listener anew on each request and
 * work through it when there is one. Without it, status and the two mapping edits fall back to the
 * mapping file in the user folder, while arming a learn is refused. Port settings take another
 * path: they go to the config file and wait for a restart.
 */
#include "web/api_midi.h"

#include <fmt/format.h>

#include "config/config.h"
#include "core/coerce.h"
#include "core/state.h"
#include "core/text.h"
#include "midi/config_io.h"
#include "midi/mapping.h"
#include "midi/midi_system.h"
#include "platform/paths.h"
#include "runtime/app.h"
#include "runtime/subsystem_init.h"
#include "web/api_helpers.h"

namespace beatforge::web::api_midi {
namespace fs = std::filesystem;
namespace {

// Yields null when the context, its subsystems or the listener is absent. The caller gets its own
// shared pointer, so the listener stays alive for as long as the handler uses it.
std::shared_ptr<MidiInput> listener_of(const AppContext* context) {
  const auto holder = context ? context->subsystems() : nullptr;
  return holder ? holder->midi_listener.get() : nullptr;
}

Response unknown_action(const std::string& action) {
  return error_not_ok(400, fmt::format("Unknown action: '{}'", action));
}

// The mapping in effect without a listener: the file's, or the defaults.
MidiMapping file_mapping(const fs::path& dir) { return load_mapping(dir).value_or(default_midi_map()); }

// Copied by value into the handlers, so they do not depend on the RouteDeps reference outliving
// registration.
struct Deps {
  std::shared_ptr<ShowState> state;
  std::shared_ptr<const BeatforgeConfig> config;
  std::shared_ptr<AppContext> context;
  std::function<std::shared_ptr<MidiSystem>()> system;
  fs::path dir;
};

Json ports(const Deps& d) {
  // A null system is not an error: both lists stay empty and the connected flag is still reported.
  auto system = d.system();
  Json input = Json::array(), output = Json::array();
  if (system) {
    for (const auto& name : selectable_ports(system->list_inputs())) input.push_back(name);
    for (const auto& name : selectable_ports(system->list_outputs())) output.push_back(name);
  }
  return Json{{"input", input}, {"output", output}, {"connected", d.state->midi_connected.load()}};
}

Json status(const Deps& d) {
  if (auto listener = listener_of(d.context.get())) {
    // Read once, so the test and the value in the answer come from the same reading; JSON null
    // means that no action is being learned.
    const auto learning = listener->is_learning();
    return Json{{"connected", d.state->midi_connected.load()},
                {"device_name", listener->port_name()},
                {"mapping", listener->mapping()},
                {"recent_messages", listener->recent_messages()},
                {"learning", learning ? Json(*learning) : Json()},
                {"actions", action_catalog_json()},
                {"listener", true}};
  }
  // Same keys as the answer above, so a client can read both alike; "listener" tells them apart.
  // Here connected is a fixed false, not the shared state's flag.
  return Json{{"connected", false},
              {"device_name", ""},
              {"mapping", mapping_json(file_mapping(d.dir))},
              {"recent_messages", Json::array()},
              {"learning", nullptr},
              {"actions", action_catalog_json()},
              {"listener", false}};
}

Response learn(const Deps& d, const Request& request) {
  const std::string action = trimmed_text(read_body_lenient(request), "action");
  // The action is checked before the listener, so an unknown name answers 400 even when no
  // listener runs; a known one then gets 503.
  if (find_action(action) == nullptr) return unknown_action(action);
  auto listener = listener_of(d.context.get());
  if (!listener) return error_not_ok(503, "MIDI listener not running");
  listener->arm_learn(action);
  return Response::json(Json{{"ok", true}, {"armed", action}});
}

Response restore_defaults(const Deps& d) {
  if (auto listener = listener_of(d.context.get())) {
    return Response::json(Json{{"ok", true}, {"mapping", listener->restore_defaults()}});
  }
  // No mapping is handed to the writer, just nullopt, and the answer is built from the built-in
  // defaults instead of being read back from the file.
  auto writer = mapping_writer_for(d.dir);
  writer->write(writer->ticket(), std::nullopt);  // a failure is not reported
  return Response::json(Json{{"ok", true}, {"mapping", mapping_json(default_midi_map())}});
}

Response clear(const Deps& d, const std::string& action) {
  if (find_action(action) == nullptr) return unknown_action(action);
  if (auto listener = listener_of(d.context.get())) {
    return Response::json(Json{{"ok", true}, {"mapping", listener->clear_binding(action)}});
  }
  auto writer = mapping_writer_for(d.dir);
  // Drawn before the mapping is loaded and handed in with the write. Keep this order: a ticket
  // drawn after the load would be newer than the data it stands for.
  const std::uint64_t ticket = writer->ticket();
  MidiMapping mapping = file_mapping(d.dir);
  remove_action(mapping, action);
  writer->write(ticket, mapping);  // a failure is not reported
  return Response::json(Json{{"ok", true}, {"mapping", mapping_json(mapping)}});
}

}  // namespace

void register_routes(Router& router, const RouteDeps& deps) {
  // The port source and the user folder are settled once, at registration; the system function
  // itself is called per listing.
  Deps d{deps.state, deps.config, deps.context,
         deps.midi_system ? deps.midi_system : std::function<std::shared_ptr<MidiSystem>()>(make_rtmidi_system),
         deps.user_folder()};
  // Listing asks the MIDI server, which may stall: never on an I/O thread.
  router.add("GET", "/api/midi/ports", [d](const Request&) { return Response::json(ports(d)); }, RouteOptions{true});
  // The record supplies just the path; the values are read from the file on each request, so a
  // saved change shows here before the restart.
  router.add("GET", "/api/midi/config", [d](const Request&) {
    return Response::json(midi_io::read_midi(resolve_config_path(*d.config)));
  });
  router.add("PUT", "/api/midi/config", [d](const Request& request) {
    const Json body = read_body_strict(request);
    const std::string input = trimmed_text(body, "input_port");
    const std::string output = trimmed_text(body, "output_port");
    // A missing "enabled" counts as false and an empty port name is stored as "auto", so a body of
    // {} turns MIDI off and resets both ports.
    midi_io::write_midi(resolve_config_path(*d.config), flag_value(body.value("enabled", Json(false))),
                        input.empty() ? "auto" : input, output.empty() ? "auto" : output);
    return Response::json(Json{{"ok", true}, {"restart_required", true}});
  });
  router.add("GET", "/api/midi/status", [d](const Request&) { return Response::json(status(d)); });
  router.add("POST", "/api/midi/learn", [d](const Request& request) { return learn(d, request); });
  // Cancelling answers ok even without a listener, as there is then nothing to cancel.
  router.add("DELETE", "/api/midi/learn", [d](const Request&) {
    if (auto listener = listener_of(d.context.get())) listener->cancel_learn();
    return Response::json(Json{{"ok", true}});
  });
  router.add("POST", "/api/midi/mapping/restore_defaults", [d](const Request&) { return restore_defaults(d); });
  router.add("DELETE", "/api/midi/mapping/<action>",
             [d](const Request& request) { return clear(d, request.params.at("action")); });
}

}  // namespace beatforge::web::api_midi
