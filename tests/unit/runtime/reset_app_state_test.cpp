/*
 * Checks the app reset: which processes it picks to kill, which files under a home folder it
 * deletes, and the exact lines it prints. The process choice is tested as a plain function over a
 * hand-written process table. The other tests go through run_reset, which points the reset at a
 * temporary home, replaces the killing with a fixed count and collects the printed lines. They
 * create files first, run the reset, then compare the lines and what is left on disk.
 */
#include "runtime/reset_app_state.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace beatforge {
namespace {

// The calls pass 100 as the own pid, 99 as the parent and 1000 as the user. A process is picked
// when its executable path equals self, or when the last path component of its command name is
// exactly beatforge_app, which is how 103 matches.
TEST(ResetAppState, selects_only_other_instances_of_this_program_for_this_user) {
  const std::string self = "/opt/beatforge/bin/beatforge";
  const std::vector<ProcessInfo> processes = {
      {100, 1, 1000, self, "beatforge"},                       // self
      {99, 1, 1000, "/bin/bash", "bash"},                      // parent
      {101, 1, 1000, self, "beatforge"},                       // another instance: killed
      {102, 1, 1000, "/usr/bin/sleep", "beatforge_app"},       // packaged entry name: killed
      {103, 1, 1000, "/usr/bin/python3", "/Applications/Beatforge.app/Contents/MacOS/beatforge_app"},  // killed
      {104, 1, 1000, "/usr/bin/bash", "bash"},                 // command line only mentions the name
      {105, 1, 1000, "/usr/bin/vim", "beatforge_app.py"},      // not exactly the name
      {106, 1, 2000, self, "beatforge"},                       // another user's instance
      {107, 1, 2000, "/usr/bin/sleep", "beatforge_app"},       // another user's entry program
      {108, 1, 1000, "", "beatforge_app_helper"},
  };
  // 106 and 107 match by path or by name and drop out on the user id alone; 104, 105 and 108 match
  // neither way.
  EXPECT_EQ(select_app_processes(processes, self, 100, 99, 1000), (std::vector<pid_t>{101, 102, 103}));
  // The parent is spared even when it is an instance (a launcher running the reset).
  const std::vector<ProcessInfo> parent_is_app = {{99, 1, 1000, self, "beatforge_app"}};
  EXPECT_TRUE(select_app_processes(parent_is_app, self, 100, 99, 1000).empty());
  // An unknown own executable never matches processes whose executable is unreadable.
  EXPECT_TRUE(select_app_processes({{5, 1, 1000, "", "x"}}, "", 100, 99, 1000).empty());
}

// Linux appends this mark to the /proc executable link once the binary has been unlinked, so an
// instance still running from a replaced file would otherwise not compare equal by path.
TEST(ResetAppState, deleted_binary_mark_is_stripped) {
  EXPECT_EQ(strip_deleted_mark("/usr/bin/beatforge (deleted)"), "/usr/bin/beatforge");
  EXPECT_EQ(strip_deleted_mark("/usr/bin/beatforge"), "/usr/bin/beatforge");
}

struct Run {
  std::vector<std::string> lines;
};

Run run_reset(const std::filesystem::path& home, bool reset_config, Platform platform, int killed = 2) {
  Run run;
  ResetAppStateOptions o;
  o.reset_config = reset_config;
  o.platform = platform;
  o.home = home;
  o.webview_host_name = "Beatforge_App";
  // A fixed count replaces the real killing, so the tests signal no process and the printed number
  // is known in advance.
  o.kill_other_instances = [killed] { return killed; };
  reset_app_state(o, [&](const std::string& l) { run.lines.push_back(l); });
  return run;
}

void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(ResetAppState, removes_run_time_files_and_keeps_configuration) {
  test::TempDir home;
  const auto dir = home.path() / ".beatforge";
  touch(dir / "server.pid");
  touch(dir / "server.port");
  touch(dir / "config.yaml");

  auto run = run_reset(home.path(), false, Platform::Linux);
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "  Resetting Beatforge app state...",
                           "    Killed 2 other beatforge process(es)",
                           "    Removed " + (dir / "server.pid").string(),
                           "    Removed " + (dir / "server.port").string(),
                           "  Done. Re-run beatforge to start fresh.",
                       }));
  EXPECT_TRUE(std::filesystem::exists(dir / "config.yaml"));
  EXPECT_FALSE(std::filesystem::exists(dir / "server.pid"));
}

TEST(ResetAppState, reset_config_wipes_the_user_folder) {
  test::TempDir home;
  const auto dir = home.path() / ".beatforge";
  touch(dir / "backups" / "x.yaml");
  auto run = run_reset(home.path(), true, Platform::Linux, 0);
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "  Resetting Beatforge app state...",
                           "    Killed 0 other beatforge process(es)",
                           "    Wiped " + dir.string() + " (--reset-config)",
                           "  Done. Re-run beatforge to start fresh.",
                       }));
  EXPECT_FALSE(std::filesystem::exists(dir));

  // Nothing to wipe: no line.
  auto again = run_reset(home.path(), true, Platform::Linux, 0);
  // The three lines are the heading, the kill count and the closing line.
  EXPECT_EQ(again.lines.size(), 3U);
}

// BEATFORGE counts among the three cleared entries, so letter case does not matter, while the
// plist shows that a matching name on a plain file is left alone.
TEST(ResetAppState, macos_clears_only_this_programs_webkit_data) {
  test::TempDir home;
  const auto webkit = home.path() / "Library" / "WebKit";
  for (const char* d : {"com.beatforge.app", "beatforge_app", "BEATFORGE", "com.apple.Safari"}) {
    std::filesystem::create_directories(webkit / d);
  }
  touch(webkit / "beatforge.plist");  // a file, not a data directory
  auto run = run_reset(home.path(), false, Platform::Darwin, 0);
  // Index 2 comes right after the heading and the kill count; this home has no .beatforge folder,
  // so no line about removed files can shift it.
  EXPECT_EQ(run.lines.at(2), "    Cleared 3 WKWebView data dir(s) under ~/Library/WebKit/");
  EXPECT_TRUE(std::filesystem::exists(webkit / "com.apple.Safari"));
  EXPECT_TRUE(std::filesystem::exists(webkit / "beatforge.plist"));

  test::TempDir bare;
  EXPECT_EQ(run_reset(bare.path(), false, Platform::Darwin, 0).lines.at(2), "    No ~/Library/WebKit/ to clear");
}

}  // namespace
}  // namespace beatforge
