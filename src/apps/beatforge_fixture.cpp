/*
 * Runs the fixture command line on the standard streams, with SIGINT turned into a flag that the
 * CLI can read through a callback, so that Ctrl-C does not kill the process outright.
 */
#include <csignal>
#include <iostream>

#include "fixtures/cli.h"
#include "fixtures/stamp.h"
#include "platform/paths.h"

namespace {

volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int) { interrupted = 1; }

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C ends a question's read (no restart) and the wizard says "Cancelled." with 130.
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);

  beatforge::FixtureCliEnv env;
  env.in = &std::cin;
  env.out = &std::cout;
  env.err = &std::cerr;
  env.user_dir = beatforge::user_dir();
  // An empty path stands for no built-in catalogue found.
  env.builtin_catalog = beatforge::find_builtin_catalog_dir().value_or(std::filesystem::path());
  env.interrupted = [] { return interrupted != 0; };
  return beatforge::run_fixture_cli(std::vector<std::string>(argv + 1, argv + argc), env);
}
