#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace beatforge {

inline constexpr const char* PARSER_DESCRIPTION = "Beatforge \u2014 AI-powered reactive lighting for DJs and DMX";

struct CommandLine {
  std::optional<std::string> config;  // --config / -c PATH
  bool reset_config = false;
  bool reset_app_state = false;
  bool no_terminal = false;
  bool no_web = false;
  bool no_window = false;
  bool no_govee = false;
  bool no_director = false;
  bool no_dmx = false;
  bool no_midi = false;
  bool no_sync = false;
  bool smoke = false;
  std::optional<std::string> audio_file;  // --audio-file PATH: play the show from a file
};

struct ParseOutcome {
  std::optional<CommandLine> args;  // absent: exit with exit_code
  int exit_code = 0;
};

// Parses the command line. --help prints the help on `out` (exit 0); a parse error prints
// the usage and the error on `err` (exit 2). --smoke implies --no-window and --no-terminal.
ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace beatforge
