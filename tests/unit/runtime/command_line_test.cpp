/*
 * Checks the command line parser through a helper that captures both output streams. A successful
 * parse fills args; help and errors leave it empty and set an exit code instead, which is why the
 * tests check args before reading any flag.
 */
#include "runtime/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace beatforge {
namespace {

// Adds the program name in front, since the parser expects it as argv[0]. out and err may be null
// when a test doesn't need the text.
ParseOutcome parse(std::vector<const char*> args, std::string* out = nullptr, std::string* err = nullptr) {
  args.insert(args.begin(), "beatforge");
  std::ostringstream o, e;
  auto r = parse_command_line(static_cast<int>(args.size()), args.data(), o, e);
  if (out) *out = o.str();
  if (err) *err = e.str();
  return r;
}

TEST(CommandLine, flags_and_config_path) {
  auto r = parse({"-c", "/tmp/rig.yaml", "--no-dmx", "--no-govee", "--no-midi", "--no-director", "--no-web"});
  ASSERT_TRUE(r.args);
  EXPECT_EQ(r.args->config, "/tmp/rig.yaml");
  EXPECT_TRUE(r.args->no_dmx && r.args->no_govee && r.args->no_midi && r.args->no_director && r.args->no_web);
  EXPECT_FALSE(r.args->no_window || r.args->no_terminal || r.args->smoke || r.args->reset_config);

  auto plain = parse({});
  ASSERT_TRUE(plain.args);
  // No value, rather than an empty path, marks that the option wasn't given.
  EXPECT_FALSE(plain.args->config.has_value());
}

TEST(CommandLine, smoke_implies_no_window_and_no_terminal) {
  auto r = parse({"--smoke"});
  ASSERT_TRUE(r.args);
  // Only --smoke is passed; the parser itself has to set the other two flags.
  EXPECT_TRUE(r.args->smoke && r.args->no_window && r.args->no_terminal);
}

TEST(CommandLine, parse_errors_print_usage_on_stderr_and_exit_2) {
  // An unknown option, an option without its value and a stray positional argument. The first
  // element spells out its type so that the compiler can deduce the type of the whole list.
  for (std::vector<const char*> bad : {std::vector<const char*>{"--bogus"}, {"--config"}, {"stray"}}) {
    std::string out, err;
    auto r = parse(bad, &out, &err);
    EXPECT_FALSE(r.args);
    EXPECT_EQ(r.exit_code, 2) << bad[0];
    EXPECT_NE(err.find("beatforge"), std::string::npos);
    EXPECT_NE(err.find("error"), std::string::npos);
    EXPECT_TRUE(out.empty());
  }
}

TEST(CommandLine, help_lists_description_and_every_help_text) {
  std::string out;
  auto r = parse({"--help"}, &out);
  EXPECT_FALSE(r.args);
  // Help also leaves args empty, so the exit code 0 is what separates it from an error.
  EXPECT_EQ(r.exit_code, 0);
  for (const char* text : {
           "Beatforge \u2014 AI-powered reactive lighting for DJs and DMX",
           "Path to config.yaml (default: ~/.beatforge/config.yaml)",
           "Reset config to defaults (overwrites ~/.beatforge/)",
           "Nuke transient app state and exit. Kills running beatforge processes, clears WKWebView cache, removes "
           "stale lockfiles. Add --reset-config to also wipe ~/.beatforge/. Doesn't auto-relaunch \u2014 re-run "
           "beatforge normally after this exits.",
           "Disable terminal dashboard", "Disable web dashboard",
           "Don't open the desktop window (use for headless/SSH runs; the web dashboard URL is printed at startup)",
           "Disable Govee lights", "Disable AI director", "Disable DMX output", "Disable MIDI",
           "Smoke-test mode for CI fresh-install validation: implies --no-window --no-terminal, auto-exits cleanly "
           "30s after the web server comes up so the test runner doesn't have to manage process lifecycle.",
       }) {
    // Each text is searched as one unbroken string, so help output that wraps long lines would
    // fail here.
    EXPECT_NE(out.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace beatforge
