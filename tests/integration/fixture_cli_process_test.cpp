// The real beatforge-fixture in a terminal (forkpty: Ctrl-C goes through the terminal's line
// discipline as a user's would) and through pipes, with HOME in a fresh folder.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

#include "config/bootstrap.h"
#include "config/yaml.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the fixture tool as a child process against a throwaway home folder and checks its exit
// status, its text and what became of config.yaml. Tests that must change nothing seed the folder
// through this struct, take the config text first and compare it at the end. One test forks its
// own terminal and waits for the prompt before it types; the others leave the process to
// ChildProcess. The last test starts from a bare folder, since it needs the config to be missing
// at first.
struct Home {
  test::TempDir dir;
  fs::path user() const { return dir.path() / ".beatforge"; }
  fs::path config() const { return user() / "config.yaml"; }
  Home() {
    fs::create_directories(user() / "fixtures");
    // The YAML comment matters: the tests compare raw text, so a rewrite that kept the data but
    // dropped "# the rig" would still show.
    std::ofstream(config()) << "config_version: 4\n# the rig\nfixtures: []\n";
    // A profile of the user's own: listed by the picker, but not a catalog template.
    std::ofstream(user() / "fixtures" / "mine.yaml") << "name: Mine\nchannels: 2\nchannel_map:\n  1: dimmer\n  2: strobe\n";
  }
  std::string config_text() const {
    std::ifstream in(config());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Reads the terminal until `marker` shows (or the time runs out); answers all read so far.
std::string read_until(int fd, const std::string& marker, std::chrono::milliseconds limit) {
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + limit;
  // Searches everything read so far, so a marker split across two reads is still found.
  while (seen.find(marker) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is checked even when the child stays silent;
    // a timeout and an interrupted poll both just go round again.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has gone
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return seen;
}

TEST(FixtureCliProcess, ctrl_c_in_the_wizard_cancels_with_130_and_leaves_the_file) {
  Home home;
  const std::string before = home.config_text();
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  // The child must leave this branch by exec or _exit, or a second copy of the test run would
  // carry on. SIGINT is reset because an ignored signal stays ignored across exec.
  if (pid == 0) {
    ::setenv("HOME", home.dir.path().c_str(), 1);
    ::signal(SIGINT, SIG_DFL);
    ::execl(BEATFORGE_FIXTURE_BIN, "beatforge-fixture", "add", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string prompt = read_until(terminal, "(or 'q' to quit): ", 20s);
  ASSERT_NE(prompt.find("(mine)"), std::string::npos) << prompt;
  ASSERT_EQ(::write(terminal, "\x03", 1), 1);  // the terminal's interrupt character
  const std::string rest = read_until(terminal, "Cancelled.", 10s);
  int status = 0;
  // This wait has no time limit, so the output is read first. The terminal is closed only
  // afterwards, as closing it earlier would hang up on the child.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(terminal);
  // The tool has to exit by itself with 130 (128 + SIGINT's 2); death by the signal would fail
  // here.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130) << rest;
  EXPECT_NE(rest.find("Cancelled."), std::string::npos) << rest;
  EXPECT_EQ(home.config_text(), before);
}

TEST(FixtureCliProcess, through_pipes_each_ending_has_its_status_and_text) {
  Home home;
  const std::string before = home.config_text();
  struct Case {
    std::vector<std::string> args;
    std::string input;  // empty: input closed at once
    int status;
    // An empty string matches any output, so such a case leaves that stream unchecked.
    std::string out_tail, err_part;
  };
  const std::vector<Case> cases = {
      {{"add"}, "", 0, "(or 'q' to quit): \nUnknown profile: \nNothing added.\n", ""},
      {{"add"}, "mine\n", 1, "No template in catalog: mine\n", ""},
      {{"list-configured"}, "", 0, "No fixtures configured.\n", ""},
      {{"delete", "1"}, "", 1, "No fixtures configured; nothing to delete.\n", ""},
      {{"add", "--count", "0"}, "", 2, "", "beatforge-fixture: error: --count: Value 0 not in range 1 to 64"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{BEATFORGE_FIXTURE_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::ChildProcess child(argv, {{"HOME", home.dir.path().string()}}, std::nullopt, !c.input.empty());
    if (!c.input.empty()) {
      // Cuts the last character, whatever it is, so an input must end in its newline: "mine\n" is
      // passed on as "mine".
      child.write_line(c.input.substr(0, c.input.size() - 1));
      child.close_stdin();
    }
    EXPECT_EQ(child.wait(20s), c.status) << c.args[0] << ": " << child.out() << child.err();
    const std::string out = child.out();
    // Without this guard a shorter output would wrap the unsigned subtraction below and make
    // substr throw.
    ASSERT_GE(out.size(), c.out_tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - c.out_tail.size()), c.out_tail) << out;
    EXPECT_NE(child.err().find(c.err_part), std::string::npos) << child.err();
  }
  // One check after the loop covers all the cases, because they share the same home.
  EXPECT_EQ(home.config_text(), before);
}

// A new user: no configuration until beatforge has bootstrapped one, then three copies of a
// shipped catalog template, back to back.
TEST(FixtureCliProcess, adds_three_copies_of_a_shipped_template_on_a_fresh_home) {
  test::TempDir home;
  const std::vector<std::string> add = {BEATFORGE_FIXTURE_BIN, "add", "--profile", "chauvet-slimpar-56-7-ch",
                                        "--count", "3", "--yes"};
  const fs::path config = home.path() / ".beatforge" / "config.yaml";
  {
    test::ChildProcess child(add, {{"HOME", home.path().string()}});
    EXPECT_EQ(child.wait(20s), 1);
    EXPECT_EQ(child.out(), "Config file not found: " + config.string() +
                               ". Run `beatforge` once to bootstrap your config.\n");
  }
  bootstrap_config(home.path() / ".beatforge");  // what the first start of beatforge does
  test::ChildProcess child(add, {{"HOME", home.path().string()}});
  ASSERT_EQ(child.wait(20s), 0) << child.out() << child.err();
  EXPECT_NE(child.out().find("✓ Added 3 fixture(s) to " + config.string()), std::string::npos) << child.out();

  std::ifstream in(config);
  std::stringstream text;
  text << in.rdbuf();
  const Json fixtures = parse_yaml(text.str())["fixtures"];
  ASSERT_EQ(fixtures.size(), 3u) << text.str();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(fixtures[i]["stamped_from"], "chauvet-slimpar-56-7-ch");
    // Seven channels each, so the copies start at 1, 8 and 15 with no gap or overlap.
    EXPECT_EQ(fixtures[i]["address"], 1 + 7 * static_cast<int>(i));
    EXPECT_EQ(fixtures[i]["channel_map"].size(), 7u);
  }
}

}  // namespace
}  // namespace beatforge
