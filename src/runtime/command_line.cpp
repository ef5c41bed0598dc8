/*
 * Turns argv into a CommandLine record, or into an exit code when the program should stop. The
 * parser fills variables bound to the options; the code after the parse carries the two paths over
 * and applies what --smoke implies. The process isn't ended here: text goes to the two streams
 * passed in, and the caller acts on the outcome.
 */
#include "runtime/command_line.h"

#include <CLI/CLI.hpp>

namespace beatforge {

ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CommandLine args;
  CLI::App app{PARSER_DESCRIPTION, "beatforge"};
  std::string config;
  auto* config_opt = app.add_option("-c,--config", config, "Path to config.yaml (default: ~/.beatforge/config.yaml)")
                         ->type_name("PATH");
  app.add_flag("--reset-config", args.reset_config, "Reset config to defaults (overwrites ~/.beatforge/)");
  app.add_flag("--reset-app-state", args.reset_app_state,
               "Nuke transient app state and exit. Kills running beatforge processes, clears WKWebView cache, "
               "removes stale lockfiles. Add --reset-config to also wipe ~/.beatforge/. Doesn't auto-relaunch "
               "\u2014 re-run beatforge normally after this exits.");
  app.add_flag("--no-terminal", args.no_terminal, "Disable terminal dashboard");
  app.add_flag("--no-web", args.no_web, "Disable web dashboard");
  app.add_flag("--no-window", args.no_window,
               "Don't open the desktop window (use for headless/SSH runs; the web dashboard URL is printed at "
               "startup)");
  app.add_flag("--no-govee", args.no_govee, "Disable Govee lights");
  app.add_flag("--no-director", args.no_director, "Disable AI director");
  app.add_flag("--no-dmx", args.no_dmx, "Disable DMX output");
  app.add_flag("--no-midi", args.no_midi, "Disable MIDI");
  app.add_flag("--no-sync", args.no_sync, "Disable beat sync: the OS2L server for DJ software and the OSC remote");
  app.add_flag("--smoke", args.smoke,
               "Smoke-test mode for CI fresh-install validation: implies --no-window --no-terminal, auto-exits "
               "cleanly 30s after the web server comes up so the test runner doesn't have to manage process "
               "lifecycle.");
  // The parser writes into this string through a reference, so it must live until app.parse has
  // returned.
  std::string audio_file;
  auto* audio_file_opt =
      app.add_option("--audio-file", audio_file,
                     "Play the show from a WAV/FLAC file (real time, looping) instead of an audio input")
          ->type_name("PATH");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Both help exceptions derive from ParseError, so their handlers must stand before the general
    // one; otherwise --help would end with status 2.
    out << app.help();
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp&) {
    out << app.help();
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    // make_usage belongs to CLI::Formatter, not to its base, hence the cast; with another kind of
    // formatter the error is printed without the usage.
    auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
    if (formatter) err << formatter->make_usage(&app, "beatforge");
    err << "beatforge: error: " << e.what() << "\n";
    return {std::nullopt, 2};
  }

  // Copied only when the option was given, so an absent option stays nullopt.
  if (config_opt->count() > 0) args.config = config;
  if (audio_file_opt->count() > 0) args.audio_file = audio_file;
  // Applied after the parse, so the position of --smoke among the arguments doesn't matter.
  if (args.smoke) {
    args.no_window = true;
    args.no_terminal = true;
  }
  return {args, 0};
}

}  // namespace beatforge
