// Start-up of the real binary with a fresh HOME and with a config.yaml that is not YAML.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "support/child_process.h"

namespace beatforge {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;
namespace fs = std::filesystem;

// Runs the real binary with its HOME and runtime folder both inside the test's own TempDir, so
// nothing touches the user's config. The binary's path and --no-dmx go in front of the caller's
// options: {"--no-web"} becomes the path, --no-dmx, --no-web. Declare the TempDir before the
// process it serves, so that the process object is destroyed first.
std::unique_ptr<ChildProcess> start(const TempDir& home, std::vector<std::string> args) {
  // DMX stays off: outside a network namespace a test never polls the LAN.
  args.insert(args.begin(), {BEATFORGE_BIN, "--no-dmx"});
  return std::make_unique<ChildProcess>(
      args, std::map<std::string, std::string>{{"HOME", home.path().string()},
                                                {"XDG_RUNTIME_DIR", home.path().string()}});
}

// Used as the predicate for wait_for_output: the tests send SIGTERM only once this text has
// appeared, so a signal cannot cut start-up short before the config files are written.
bool running_headless(const std::string& out) { return out.find("uptime=") != std::string::npos; }

TEST(ConfigProcess, fresh_home_gets_the_template_config) {
  TempDir home;
  auto app = start(home, {"--no-web", "--no-window"});
  ASSERT_TRUE(app->wait_for_output(running_headless, 30s)) << app->out() << app->err();
  app->signal(SIGTERM);
  ASSERT_EQ(app->wait(30s), 0) << app->err();
  const fs::path dir = home.path() / ".beatforge";
  EXPECT_EQ(test::read_file(dir / "config.yaml"), test::read_file(BEATFORGE_TEMPLATE));
  // The mask drops bits such as setgid, leaving the nine rwx bits. They must equal 0700, so a
  // single group or other bit fails the test.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(app->out().find("  Initializing config at " + dir.string() + "\n"), std::string::npos) << app->out();
}

// Both paths share one HOME, so a .beatforge folder left by the first run would also fail the
// second. The "shows" folder is created on disk, while missing.yaml never is.
TEST(ConfigProcess, a_config_option_naming_a_folder_or_nothing_stops_start_up_with_status_2) {
  TempDir home;
  for (const fs::path& given : {home.path() / "shows", home.path() / "missing.yaml"}) {
    fs::create_directories(home.path() / "shows");
    auto app = start(home, {"--config", given.string()});
    ASSERT_EQ(app->wait(30s), 2) << given;
    // Compares the whole of stderr, so an extra warning fails too. The second path gives "Cannot
    // use --config <home>/missing.yaml: no such file." and a newline.
    EXPECT_EQ(app->err(), "Cannot use --config " + given.string() + ": " +
                              (given.filename() == "shows" ? "it is a folder, not a file" : "no such file") + ".\n");
    EXPECT_EQ(app->out(), "") << "nothing started";
    EXPECT_FALSE(fs::exists(home.path() / ".beatforge")) << "no bootstrap, no run-time files";
  }
}

TEST(ConfigProcess, broken_config_is_backed_up_and_the_show_runs_on_defaults) {
  TempDir home;
  const fs::path dir = home.path() / ".beatforge";
  fs::create_directories(dir);
  // The quote before Par is never closed, so the string runs on to the end of the file and YAML
  // parsing fails.
  const std::string broken = "# my rig\nfixtures:\n  - name: 'Par\n    address: [1\n";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // program starts.
  std::ofstream(dir / "config.yaml", std::ios::binary) << broken;
  auto app = start(home, {"--no-web", "--no-window"});
  ASSERT_TRUE(app->wait_for_output(running_headless, 30s)) << app->out() << app->err();
  app->signal(SIGTERM);
  ASSERT_EQ(app->wait(30s), 0) << app->err();
  EXPECT_EQ(test::read_file(dir / "config.yaml"), broken) << "the broken file itself is never rewritten";
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(dir / "backups")) backups.push_back(e.path());
  // Must stay an ASSERT: the next line reads backups[0], which does not exist when the list is
  // empty.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(test::read_file(backups[0]), broken);
}

// The old file here is valid YAML, so it is the option, not a parse error, that leads to the
// backup and the fresh template.
TEST(ConfigProcess, reset_config_keeps_a_backup_of_the_old_file) {
  TempDir home;
  const fs::path dir = home.path() / ".beatforge";
  fs::create_directories(dir);
  std::ofstream(dir / "config.yaml") << "# hours of patching\nautoplay: false\n";
  auto app = start(home, {"--no-web", "--no-window", "--reset-config"});
  ASSERT_TRUE(app->wait_for_output(running_headless, 30s)) << app->out() << app->err();
  app->signal(SIGTERM);
  ASSERT_EQ(app->wait(30s), 0) << app->err();
  EXPECT_EQ(test::read_file(dir / "config.yaml"), test::read_file(BEATFORGE_TEMPLATE));
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(dir / "backups")) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(test::read_file(backups[0]), "# hours of patching\nautoplay: false\n");
}

}  // namespace
}  // namespace beatforge
