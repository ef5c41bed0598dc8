/*
 * Brings the program's subsystems up and finds and loads the config they start from.
 * _init_subsystems waits for the permission gate, then runs the start steps one by one; each step
 * publishes what it started in the shared Subsystems holder, where later steps and other threads
 * pick it up. Fixtures are loaded first because the DMX and role engine steps read them. A
 * fixture, role engine, audio, MIDI or sync step that throws is logged and the next one still
 * runs. The config half follows the same idea: a file that cannot be loaded is reported and
 * replaced by an empty config.
 */
#include "runtime/subsystem_init.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "audio/engine.h"
#include "config/config.h"
#include "config/config_file.h"
#include "config/yaml.h"
#include "runtime/command_line.h"
#include "runtime/dmx_boot.h"
#include "runtime/govee_boot.h"
#include "runtime/sync_boot.h"
#include "runtime/latency_trace.h"
#include "core/coerce.h"
#include "core/state.h"
#include "core/text.h"
#include "fixtures/loader.h"
#include "fixtures/roles.h"
#include "midi/feedback.h"
#include "midi/listener.h"
#include "platform/clock.h"
#include "reactive/engine.h"
#include "runtime/director_boot.h"
#include "telemetry/telemetry.h"

namespace beatforge {

// Works only until the first unpause_output(); after that a pause request is ignored, so a late
// startup problem cannot darken a rig that was already released.
void Subsystems::pause_output(const std::string& reason) {
  std::lock_guard<std::mutex> lock(pause_mutex_);
  if (ever_unpaused_) return;
  // The reason is in place before the flag goes up, so whoever sees the pause can also ask why.
  output_paused_reason_ = reason;
  output_paused_.store(true, std::memory_order_release);
}

void Subsystems::unpause_output() {
  std::lock_guard<std::mutex> lock(pause_mutex_);
  output_paused_.store(false, std::memory_order_release);
  output_paused_reason_.clear();
  // Set even when nothing was paused, so an early unpause also rules out later pauses.
  ever_unpaused_ = true;
}

std::string Subsystems::output_paused_reason() const {
  // The string can be replaced by another thread, so it is copied out under the lock. The flag
  // itself is atomic.
  std::lock_guard<std::mutex> lock(pause_mutex_);
  return output_paused_reason_;
}

void _surface_mac_permission_hint(ShowState& state, Platform platform, const std::string& permission,
                                  const std::string& detail) {
  if (platform != Platform::Darwin) return;
  // The permission name builds the ids: "microphone" gives "permission_microphone" and
  // "open_microphone_settings".
  state.push_notification("permission_" + permission, "warn", "Microphone access needed", detail,
                          Json::array({{{"id", "open_" + permission + "_settings"}, {"label", "Open Privacy Settings"}}}));
  track("permission.denied", Json{{"type", permission}, {"platform", "darwin"}});
}

void _surface_validation_errors(ShowState& state, Subsystems& subsystems,
                                const std::vector<ConfigValidationError>& errors) {
  // No errors means no notification and no pause.
  if (errors.empty()) return;
  std::optional<long long> fixture_index;
  bool fixture_error = false;
  for (const auto& error : errors) {
    state.log_event(error.message, LOG_ERR);
    track_error("validation", error.stage, Json{{"field", error.field.value_or("")}});
    // Each error is logged, but only the first fixture error supplies the index that the editor
    // button opens.
    if (error.stage == "fixture" && !fixture_error) {
      fixture_error = true;
      fixture_index = error.index;
    }
  }
  // One error shows its own message; three show the first message followed by "(+2 more)".
  const std::string detail = errors.size() == 1
                                 ? errors.front().message
                                 : fmt::format("{} (+{} more)", errors.front().message, errors.size() - 1);
  Json actions = Json::array();
  if (fixture_error) {
    // An error without an index is sent as a JSON null, so the key is present either way.
    actions.push_back(Json{{"id", "open_fixture_editor"},
                           {"label", "Fix in DMX Fixtures"},
                           {"fixture_index", fixture_index ? Json(*fixture_index) : Json()}});
  }
  state.push_notification("config_validation", "error", "Config has errors \u2014 output paused", detail, actions);
  subsystems.pause_output("Config validation errors at startup");
}

void _load_fixtures(const BootContext& boot) {
  ShowState& state = *boot.state;
  try {
    // Published as a shared pointer to a const vector: a later set() swaps the pointer, and a
    // reader that holds the old list can go on using it.
    auto fixtures = std::make_shared<const std::vector<FixtureInstance>>(
        build_fixture_instances(boot.config ? boot.config->fixtures() : Json::array()));
    boot.subsystems->fixtures.set(fixtures);
    state.log_event(fmt::format("Fixtures: {} configured", fixtures->size()), LOG_OK);
  } catch (const std::exception& e) {
    state.log_event(fmt::format("Fixture load failed: {}", e.what()), LOG_ERR);
    track_error("subsystem_init", "fixtures", Json{{"exc_type", exc_type(e)}});
    // Publishes an empty list instead of leaving the slot as it was, so the DMX and role engine
    // steps go on with a rig of no fixtures.
    boot.subsystems->fixtures.set(std::make_shared<const std::vector<FixtureInstance>>());
  }
}

void _start_dmx(const BootContext& boot) {
  if (boot.args && boot.args->no_dmx) return;
  ShowState& state = *boot.state;
  const Json dmx = boot.config ? boot.config->dmx() : Json::object();
  // Only the off mode ends here; for any other mode decide_dmx_start has the say, with the
  // presence of fixtures as one of its inputs.
  if (dmx_enabled_mode(dmx) == DmxEnabled::off) {
    state.log_event("DMX: disabled in config.", LOG_INFO);
    return;
  }
  const DmxBootHooks hooks = boot.dmx_hooks ? boot.dmx_hooks() : default_dmx_boot_hooks();
  // Held for the whole function because `rig` refers into this list. `none` is static so that the
  // reference is also valid when no list was published.
  const auto fixtures = boot.subsystems->fixtures.get();
  static const std::vector<FixtureInstance> none;
  const auto& rig = fixtures ? *fixtures : none;
  try {
    // A false result ends the step quietly and is not treated as a failure.
    if (!decide_dmx_start(state, dmx, !rig.empty(), hooks)) return;
  } catch (const std::exception& e) {
    state.log_event(fmt::format("DMX init failed: {}", e.what()), LOG_ERR);
    track_error("subsystem_init", "dmx", Json{{"exc_type", exc_type(e)}});
    return;
  }
  start_dmx(state, *boot.subsystems, dmx, rig, hooks);
}

void _start_role_engine(const BootContext& boot) {
  try {
    const auto fixtures = boot.subsystems->fixtures.get();
    // The engine is built from a copy of the fixture list and shares the holder's universes. If
    // construction throws, the slot is left untouched.
    boot.subsystems->role_engine.set(std::make_shared<RoleEngine>(
        fixtures ? *fixtures : std::vector<FixtureInstance>{}, boot.subsystems->universes));
  } catch (const std::exception& e) {
    boot.state->log_event(fmt::format("Role engine init failed: {}", e.what()), LOG_ERR);
    track_error("subsystem_init", "role_engine", Json{{"exc_type", exc_type(e)}});
  }
}

// Builds the engine, hooks up its callbacks and starts it. The result is true only if the engine
// started, and nothing is published in the holder before that point.
bool _start_audio(const BootContext& boot) {
  ShowState& state = *boot.state;
  const Json audio = boot.config ? boot.config->audio() : Json::object();
  const std::string backend = boot.config ? boot.config->audio_backend() : std::string("auto");
  try {
    AudioEngineConfig engine_config;
    engine_config.backend = backend;
    // A value that is missing or not a number leaves the default of AudioEngineConfig in force.
    if (auto it = audio.find("noise_floor_db"); it != audio.end() && it->is_number()) {
      engine_config.noise_floor_db = it->get<double>();
    }
    engine_config.sample_rate = SAMPLE_RATE;
    engine_config.fft_size = FFT_SIZE;
    engine_config.framerate = FRAMERATE;
    if (boot.args && boot.args->audio_file) engine_config.audio_file = *boot.args->audio_file;
    auto engine = std::make_shared<AudioEngine>(
        engine_config, boot.audio_backends ? boot.audio_backends() : default_audio_backends());
    auto reactive = std::make_shared<ReactiveEngine>(boot.state, FRAMERATE);

    // Runs on the analysis worker for every frame: the director's numbers without a map copy.
    std::weak_ptr<ShowState> weak_state = boot.state;
    // Weak pointers, because the holder will own the engine and the engine owns these callbacks: a
    // strong one would close a cycle and neither would be freed. The callbacks do nothing to an
    // object that is already gone.
    std::weak_ptr<Subsystems> weak_holder = boot.subsystems;
    // `reactive` is captured by value as a shared pointer, so it lives as long as the callback
    // that uses it.
    engine->set_on_frame([weak_state, weak_holder, reactive](const Triple& bands) {
      if (auto s = weak_state.lock()) {
        reactive->process_frame(bands, s->director_numeric_params());
      }
      // The fresh frame goes out at once instead of waiting for the loop's next period.
      if (auto holder = weak_holder.lock()) holder->frame_ready.set();
    });

    // A sound server that restarts (PipeWire does when an interface is plugged) must not
    // freeze the rig: the engine falls silent, reopens the input and says so here.
    engine->set_on_input_change([weak_state](InputChange change, const std::string& detail) {
      auto s = weak_state.lock();
      if (!s) return;
      if (change == InputChange::lost) {
        // The lost and back notices replace each other, so a user sees just the latest state of
        // the input.
        s->clear_notification("audio_input_back");
        s->push_notification("audio_input_lost", "warn", "Audio input lost \u2014 retrying",
                             fmt::format("Beatforge stopped hearing its input ({}) and reopens it every few seconds; "
                                         "the lights follow silence until it is back.",
                                         detail));
        s->log_event(fmt::format("Audio input lost \u2014 retrying ({})", detail), LOG_WARN);
        return;
      }
      s->clear_notification("audio_input_lost");
      s->push_notification("audio_input_back", "info", "Audio input back", detail);
      // The reopened input may be another device, so the displayed name is renewed.
      s->audio_device_name.store(detail);
      s->log_event(fmt::format("Audio input back: {}", detail), LOG_OK);
    });

    // Every captured block also goes to the beat tracker, on the same worker.
    auto tracker = std::make_shared<LiveBeatTracker>();
    std::function<void(const CapturedBlock&)> trace_writer;
    // Without a trace path the writer stays empty, and each block costs just one test of it.
    if (const auto trace = latency_trace_path()) trace_writer = latency_trace_writer(*trace);
    engine->set_block_observer([tracker, trace_writer, weak_holder](const CapturedBlock& block) {
      // A monitor's samples are handed over about when they sound: the latency the server tells
      // for a monitor counts the sink's own delay, which those samples are still ahead of, and it
      // reads several hundred milliseconds while the sink idles. The hand-over time alone puts
      // the pulses on the beat at the node; the latency stays in the trace for the benches.
      const bool hit = tracker->push(block.samples, block.length, block.stored,
                                     static_cast<double>(block.arrived_ns) / 1e9, block.sample_rate);
      // Signals only on a block in which the tracker reported a hit, unlike frame_ready, which is
      // set for each analysed frame.
      if (hit) {
        if (auto holder = weak_holder.lock()) holder->hit_heard.set();
      }
      // Comes after the tracker and the hit signal, so that writing the trace delays neither for
      // this block.
      if (trace_writer) trace_writer(block);
    });

    // All callbacks are set before this call, since blocks and frames can arrive on other threads
    // as soon as the engine runs.
    if (engine->start()) {
      boot.subsystems->audio_engine.set(engine);
      boot.subsystems->reactive.set(reactive);
      // The same object fills two slots: the reactive engine also serves as the source of clock
      // beats.
      boot.subsystems->clock_beats.set(reactive);
      boot.subsystems->beat_tracker.set(tracker);
      state.audio_device_name.store(engine->get_device_name());
      if (boot.on_audio_started) boot.on_audio_started(engine);
      state.log_event(fmt::format("Audio: {}", engine->get_device_name()), LOG_OK);
      track("feature.used", Json{{"name", "audio_input"}, {"backend", audio_backend_kind(backend)}});
      return true;
    }
    const auto error = engine->last_error();
    // The engine's own error text is used when there is one; otherwise the likeliest cause is
    // named.
    state.log_event(error ? fmt::format("Audio engine failed to start: {}", *error)
                          : std::string("Audio engine failed to start. No input device available."),
                    LOG_ERR);
    track_error("subsystem_init", "audio", Json{{"reason", "start_failed"}, {"backend", audio_backend_kind(backend)}});
    _surface_mac_permission_hint(
        state, boot.platform, "microphone",
        "Beatforge couldn't open your audio input. If you denied microphone access, grant it in Privacy & Security "
        "and relaunch. If you don't have a loopback device installed, see the Help tab.");
  } catch (const std::exception& e) {
    state.log_event(fmt::format("Audio init failed: {}", e.what()), LOG_ERR);
    track_error("subsystem_init", "audio", Json{{"exc_type", exc_type(e)}});
    _surface_mac_permission_hint(state, boot.platform, "microphone",
                                 fmt::format("Audio init crashed: {}. If macOS is blocking mic access, grant it in "
                                             "Privacy & Security and relaunch.",
                                             e.what()));
  }
  return false;
}

namespace {
// Drops the result, since the step list goes on whether or not audio started.
void _start_audio_step(const BootContext& boot) { _start_audio(boot); }

// A key that is missing, not a string or blank means "auto"; "  Pad 1 " becomes "Pad 1".
std::string port_setting(const Json& midi, const char* key) {
  auto it = midi.find(key);
  if (it == midi.end() || !it->is_string()) return "auto";
  // The view points into the Json value's own string, so it is copied before being returned.
  const std::string_view text = trim_space(it->get_ref<const std::string&>());
  return text.empty() ? "auto" : std::string(text);
}

// midi.band_pads: up to three notes (bass, mids, highs); midi.scene_pads: note -> name.
// Numbers outside 0-127 are skipped.
std::vector<int> band_pads(const Json& midi) {
  std::vector<int> out;
  auto it = midi.find("band_pads");
  if (it == midi.end() || !it->is_array()) return out;
  for (const Json& v : *it) {
    const auto n = whole_number(v);
    // The order of the list decides the band, and entries after the third valid one are ignored.
    if (n && *n >= 0 && *n <= 127 && out.size() < 3) out.push_back(static_cast<int>(*n));
  }
  return out;
}

std::map<int, std::string> scene_pads(const Json& midi) {
  std::map<int, std::string> out;
  auto it = midi.find("scene_pads");
  if (it == midi.end() || !it->is_object()) return out;
  for (const auto& [key, name] : it->items()) {
    // Object keys are text, so each is wrapped in a Json value for whole_number to read. A name
    // that is not a string is replaced by the key's own text.
    const auto n = whole_number(Json(key));
    if (n && *n >= 0 && *n <= 127) out[static_cast<int>(*n)] = name.is_string() ? name.get<std::string>() : key;
  }
  return out;
}
}  // namespace

void _start_govee(const BootContext& boot) {
  if (boot.args && boot.args->no_govee) return;
  const Json govee = boot.config ? boot.config->govee() : Json::object();
  start_govee(*boot.state, *boot.subsystems, govee,
              boot.govee_hooks ? boot.govee_hooks() : default_govee_boot_hooks());
}

void _start_midi(const BootContext& boot) {
  if (boot.args && boot.args->no_midi) return;
  const Json midi = boot.config ? boot.config->midi() : Json::object();
  // MIDI is opt-in: without an "enabled" entry the step ends here.
  if (!flag_value(midi.value("enabled", Json(false)))) return;
  try {
    // One MIDI system serves both the listener and the feedback output.
    auto system = boot.midi_system ? boot.midi_system() : make_rtmidi_system();
    MidiListenerOptions listener_options;
    listener_options.system = system;
    listener_options.input_port = port_setting(midi, "input_port");
    auto listener = std::make_shared<MidiListener>(boot.state, listener_options);
    // Input and output are independent: if the listener does not start, the feedback is still
    // tried, and each is published only if its own start succeeds.
    if (listener->start()) {
      boot.subsystems->midi_listener.set(listener);
      boot.state->log_event("MIDI: listener started", LOG_OK);
      track("feature.used", Json{{"name", "midi"}});
    }
    MidiFeedbackOptions feedback_options;
    feedback_options.system = system;
    feedback_options.output_port = port_setting(midi, "output_port");
    auto feedback = std::make_shared<MidiFeedback>(boot.state, feedback_options);
    // The pads are set before start(), so the output begins with its mapping in place.
    feedback->configure(scene_pads(midi), band_pads(midi));
    if (feedback->start()) boot.subsystems->midi_feedback.set(feedback);
  } catch (const std::exception& e) {
    boot.state->log_event(fmt::format("MIDI init failed: {}", e.what()), LOG_ERR);
    track_error("subsystem_init", "midi", Json{{"exc_type", exc_type(e)}});
  }
}

void _start_sync(const BootContext& boot) {
  if (boot.args && boot.args->no_sync) return;
  try {
    // Stands in when there is no config. It is static so that a reference to it stays valid after
    // this function returns.
    static const BeatforgeConfig no_file;
    start_sync(boot.state, boot.config ? *boot.config : no_file, *boot.subsystems);
  } catch (const std::exception& e) {
    boot.state->log_event(fmt::format("Sync init failed: {}", e.what()), LOG_ERR);
    track_error("subsystem_init", "sync", Json{{"exc_type", exc_type(e)}});
  }
}

void _init_subsystems(const BootContext& boot) {
  Subsystems& subsystems = *boot.subsystems;
  // Returns on the permission gate or on a stop request, whichever comes first; after a stop the
  // loop below ends before its first step.
  wait_any({&subsystems.permission_gate, boot.shutdown.get()});
  // Each step runs only while no stop was requested: a stop during a slow step (a node
  // probe) must not start more subsystems behind the shutdown sequence.
  const std::function<void(const BootContext&)> steps[] = {
      _load_fixtures, _start_dmx, _start_role_engine, _start_audio_step, _start_personality, _start_director,
      _start_govee, _start_midi, _start_sync,
  };
  // The order of the array matters: fixtures are loaded before the two steps that read them. A
  // stop takes effect between steps and does not interrupt one that is running.
  for (const auto& step : steps) {
    if (boot.shutdown->is_set()) break;
    step(boot);
  }
  // Set after an early stop as well, so a thread waiting for it is released and does not hang; it
  // does not mean that every subsystem started.
  subsystems.init_complete.set();
}

// An empty result means that no config file can be used, and _safe_load_config turns that into an
// empty config. The reason has been logged by then.
std::optional<std::filesystem::path> _resolve_config_path(const CommandLine& args, ShowState& state) {
  namespace fs = std::filesystem;
  try {
    if (args.config) {
      std::error_code ec;
      // Made absolute so that a later change of working directory cannot point it elsewhere. A
      // path given by the user skips the bootstrap and upkeep steps below.
      const fs::path path = fs::absolute(*args.config, ec);
      if (ec || !fs::exists(path, ec)) {
        state.log_event("Config file not found: " + *args.config, LOG_ERR);
        return std::nullopt;
      }
      return path;
    }
    fs::path path;
    try {
      // Must run before the version check, as it provides the file in the user folder;
      // reset_config is passed on to it.
      path = bootstrap_config(user_dir(), args.reset_config);
    } catch (const ConfigTemplateNotFound& e) {
      state.log_event(fmt::format("Config bootstrap failed: {}", e.what()), LOG_ERR);
      return std::nullopt;
    } catch (const fs::filesystem_error& e) {
      // The error kind changes only the wording of the log line; both cases give up on the file.
      const bool missing = e.code() == std::errc::no_such_file_or_directory;
      state.log_event(fmt::format("Config bootstrap {}: {}", missing ? "failed" : "error", e.what()), LOG_ERR);
      return std::nullopt;
    } catch (const std::exception& e) {
      state.log_event(fmt::format("Config bootstrap error: {}", e.what()), LOG_ERR);
      return std::nullopt;
    }
    try {
      check_config_version(user_dir());
    } catch (const std::exception&) {
      // the file stays as it is; the load below reports what is wrong with it
    }
    try {
      // Cleanup is best effort: a failure is dropped and the config path is still returned.
      remove_legacy_shows_dir(user_dir());
    } catch (const std::exception&) {
    }
    return path;
  } catch (const std::exception& e) {
    // Catches what the inner handlers do not cover, such as a failure while working out the user
    // folder.
    state.log_event(fmt::format("Config bootstrap error: {}", e.what()), LOG_ERR);
    return std::nullopt;
  }
}

// Returns a full sentence for the user, or nothing when the file can be used.
std::optional<std::string> _explicit_config_problem(const std::string& given) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // status() follows symbolic links, so a link to a regular file passes and a dangling one counts
  // as missing.
  const auto status = fs::status(given, ec);
  std::string reason;
  if (!fs::exists(status)) {
    reason = "no such file";
  } else if (fs::is_directory(status)) {
    reason = "it is a folder, not a file";
  } else if (!fs::is_regular_file(status)) {
    reason = "it is not a regular file";  // a pipe or a device would block or never end
  } else {
    // Actually opening the file is the test of whether it can be read. O_NONBLOCK keeps the call
    // from hanging if a pipe has taken the file's place since the check above.
    const int fd = ::open(given.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      reason = fmt::format("it cannot be read ({})", std::strerror(errno));
    } else {
      ::close(fd);
      return std::nullopt;
    }
  }
  return fmt::format("Cannot use --config {}: {}.", given, reason);
}

// The config pointer returned is never null. Errors found by the permissive load travel with the
// config; failures that stop the load are reported here and yield an empty config with no error
// list.
LoadedConfig _safe_load_config(const std::optional<std::filesystem::path>& path, ShowState& state,
                               const std::filesystem::path& backups_dir) {
  if (!path) return {std::make_shared<BeatforgeConfig>(), {}};
  auto config = std::make_shared<BeatforgeConfig>();
  config->set_config_path(*path);
  try {
    auto errors = config->load_permissive(*path);
    return {config, std::move(errors)};
  } catch (const ConfigTooLargeError& e) {
    // Not copied: the reset offered below keeps a backup of it anyway.
    state.log_event(fmt::format("Config file too large: {}", e.what()), LOG_ERR);
    track_error("too_large", "config", Json{{"bytes", e.size()}});
    // The size is shown in units of 1024 * 1024 bytes, so 3145728 bytes reads as 3.0 MB.
    state.push_notification(
        "config_unreadable", "error", "Config file unreadable",
        fmt::format("{} is {:.1f} MB, far more than any rig needs (the limit is {} MB). Click to reset to defaults.",
                    path->filename().string(), static_cast<double>(e.size()) / (1024.0 * 1024.0),
                    MAX_CONFIG_FILE_BYTES / (1024 * 1024)),
        Json::array({Json{{"id", "config_reset"}, {"label", "Reset to defaults"}}}));
  } catch (const YamlError& e) {
    // The copy is made before the reset button is offered, so the user's text survives a reset. If
    // no backup could be made, the note stays empty and the message simply leaves it out.
    const auto backup = backup_config_file(*path, backups_dir);
    const std::string note = backup ? fmt::format(" Backed up to {}.", backup->string()) : std::string();
    state.log_event(fmt::format("Config is not valid YAML: {}{}", e.what(), note), LOG_ERR);
    track_error("yaml_parse", "config", Json{{"backed_up", backup.has_value()}});
    state.push_notification(
        "config_unreadable", "error", "Config file unreadable",
        fmt::format("{} is not valid YAML.{} Click to reset to defaults.", path->filename().string(), note),
        Json::array({Json{{"id", "config_reset"}, {"label", "Reset to defaults"}}}));
  } catch (const std::exception& e) {
    // Other failures are logged and tracked but offer no reset, since the file's content may not
    // be the cause.
    state.log_event(fmt::format("Config load error: {}", e.what()), LOG_ERR);
    track_error("load_failed", "config", Json{{"exc_type", exc_type(e)}});
  }
  // A new object, not `config`, which a failed load may have left half filled.
  return {std::make_shared<BeatforgeConfig>(), {}};
}

}  // namespace beatforge
