// --reset-app-state against real processes: it must kill other instances of the program
// and nothing else. Runs serially: it would kill the binaries other tests start.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include "support/child_process.h"

namespace beatforge {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;

void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "1";
}

// argv[0] of a live process as /proc shows it ("" when it cannot be read).
std::string argv0_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

std::filesystem::path exe_of(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

// Polls a condition for up to 20 s (a readiness check, not a timing assertion).
bool wait_until(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::map<std::string, std::string> env_for(const TempDir& home) {
  return {{"HOME", home.path().string()}, {"XDG_RUNTIME_DIR", home.path().string()}};
}

TEST(ResetAppStateProcess, kills_instances_only_and_clears_run_time_files) {
  TempDir home;
  const auto dir = home.path() / ".beatforge";
  touch(dir / "server.pid");
  touch(dir / "server.port");
  touch(dir / "config.yaml");

  // Instances: the packaged entry name, and the program itself.
  ChildProcess entry({"/bin/bash", "-c", "exec -a beatforge_app sleep 600"});
  ChildProcess running({BEATFORGE_BIN, "--no-web", "--no-terminal", "--no-dmx"}, env_for(home));
  // Bystanders: a command line that merely mentions the name, and a longer argv[0].
  ChildProcess mentions({"/bin/bash", "-c", "sleep 600; echo beatforge_app"});
  ChildProcess helper({"/bin/sleep", "600"}, {}, std::string("beatforge_app_helper"));
  // Each child counts once the finder would see it: bash has exec'd as beatforge_app, the
  // program's image is loaded, and the bystanders run under their own names.
  ASSERT_TRUE(wait_until([&] { return argv0_of(entry.pid()) == "beatforge_app"; }));
  ASSERT_TRUE(wait_until([&] { return exe_of(running.pid()) == std::filesystem::canonical(BEATFORGE_BIN); }));
  ASSERT_TRUE(wait_until([&] { return argv0_of(mentions.pid()) == "/bin/bash" && argv0_of(helper.pid()) == "beatforge_app_helper"; }));
  ASSERT_TRUE(entry.running() && running.running() && mentions.running() && helper.running());

  ChildProcess reset({BEATFORGE_BIN, "--reset-app-state"}, env_for(home));
  ASSERT_EQ(reset.wait(20s), 0) << reset.err();
  EXPECT_EQ(reset.out(), "  Resetting Beatforge app state...\n"
                         "    Killed 2 other beatforge process(es)\n"
                         "    Removed " + (dir / "server.pid").string() + "\n"
                         "    Removed " + (dir / "server.port").string() + "\n"
                         "  Done. Re-run beatforge to start fresh.\n");

  EXPECT_EQ(entry.wait(5s), 128 + SIGKILL);
  EXPECT_EQ(running.wait(5s), 128 + SIGKILL);
  EXPECT_TRUE(mentions.running());
  EXPECT_TRUE(helper.running());
  EXPECT_TRUE(std::filesystem::exists(dir / "config.yaml"));
  EXPECT_FALSE(std::filesystem::exists(dir / "server.pid"));
}

TEST(ResetAppStateProcess, with_reset_config_wipes_the_user_folder) {
  TempDir home;
  const auto dir = home.path() / ".beatforge";
  touch(dir / "config.yaml");
  ChildProcess reset({BEATFORGE_BIN, "--reset-app-state", "--reset-config"}, env_for(home));
  ASSERT_EQ(reset.wait(20s), 0) << reset.err();
  EXPECT_EQ(reset.out(), "  Resetting Beatforge app state...\n"
                         "    Killed 0 other beatforge process(es)\n"
                         "    Wiped " + dir.string() + " (--reset-config)\n"
                         "  Done. Re-run beatforge to start fresh.\n");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace beatforge
