// The desktop window under a virtual X server (Xvfb) with a real window manager (openbox), all in
// a private network namespace (ctest runs this inside tests/socketio/run_in_netns.sh): the window
// as the window manager sees it, the ways it closes, its WebKit helpers, and the run without a
// display.
#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "core/text.h"
#include "platform/http_fetch.h"
#include "support/child_process.h"
#include "support/shell.h"
#include "support/show_process.h"

namespace beatforge {
namespace {

using namespace std::chrono_literals;

const std::regex STOPPED_LINE(R"(  Beatforge stopped in \d+\.\d\ds\. See you next show\.)");

// The full path of a program on the search path (the test's child processes need one).
std::string program(const std::string& name) {
  const auto found = test::run("command -v " + name);
  if (found.status != 0) throw std::runtime_error(name + " is missing: install it with scripts/setup");
  return std::string(trim_space(found.out));
}

std::filesystem::path output_dir() {
  const char* dir = std::getenv("BEATFORGE_TEST_OUTPUT");
  std::filesystem::path path = dir != nullptr ? dir : std::filesystem::temp_directory_path() / "beatforge-window-test";
  std::filesystem::create_directories(path);
  return path;
}

// Xvfb on a display it picks, and openbox managing it.
class Desktop {
 public:
  Desktop() {
    xvfb_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        program("Xvfb"), "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
    if (!xvfb_->wait_for_output([](const std::string& out) { return out.find('\n') != std::string::npos; }, 20s)) {
      throw std::runtime_error("Xvfb did not start: " + xvfb_->err());
    }
    display_ = ":" + std::string(trim_space(xvfb_->out()));
    wm_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{program("openbox")}, env());
    if (!test::wait_until([&] { return x("wmctrl -m").status == 0; }, 20s)) {
      throw std::runtime_error("openbox did not take the display: " + wm_->err());
    }
  }
  ~Desktop() {
    wm_->signal(SIGTERM);
    wm_->wait(10s);
    xvfb_->signal(SIGTERM);
    xvfb_->wait(10s);
  }
  std::map<std::string, std::string> env() const { return {{"DISPLAY", display_}}; }
  // A command run against this display.
  test::CommandResult x(const std::string& command) const { return test::run("DISPLAY=" + display_ + " " + command); }

 private:
  std::unique_ptr<test::ChildProcess> xvfb_, wm_;
  std::string display_;
};

struct WindowInfo {
  std::string id;
  int width = 0, height = 0;
};

// The top-level window titled exactly `title`, from xwininfo's tree.
std::optional<WindowInfo> find_window(const Desktop& desktop, const std::string& title) {
  const std::string tree = desktop.x("xwininfo -root -tree").out;
  const std::regex line("(0x[0-9a-f]+) \"([^\"]*)\": \\([^)]*\\)\\s+(\\d+)x(\\d+)");
  std::istringstream lines(tree);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line) && m[2] == title) return WindowInfo{m[1], std::stoi(m[3]), std::stoi(m[4])};
  }
  return std::nullopt;
}

class Window : public ::testing::Test {
 protected:
  std::unique_ptr<test::ChildProcess> start(std::map<std::string, std::string> env = {},
                                            const std::vector<std::string>& more_args = {}) {
    const auto dir = home_.path() / ".beatforge";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.yaml") << "config_version: 4\nsetup_completed: true\n";
    for (const auto& [key, value] : desktop_.env()) env.emplace(key, value);  // a case's own value wins
    env["HOME"] = home_.path().string();
    env["XDG_RUNTIME_DIR"] = home_.path().string();
    // WebKit's DMA-BUF renderer needs a GPU that Xvfb does not have.
    env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    std::vector<std::string> args{BEATFORGE_BIN, "--no-dmx",    "--no-midi", "--no-director",
                                  "--no-govee",  "--audio-file", BEATFORGE_KICK};
    args.insert(args.end(), more_args.begin(), more_args.end());
    return std::make_unique<test::ChildProcess>(args, env);
  }

  std::optional<WindowInfo> wait_for_window(const std::string& title) {
    std::optional<WindowInfo> found;
    test::wait_until([&] { return (found = find_window(desktop_, title)).has_value(); }, 60s);
    return found;
  }

  // The program's children (WebKit's web and network processes).
  static std::set<int> children_of(int pid) {
    std::set<int> out;
    std::istringstream lines(test::run("pgrep -P " + std::to_string(pid)).out);
    for (std::string l; std::getline(lines, l);) {
      if (!l.empty()) out.insert(std::stoi(l));
    }
    return out;
  }
  static bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
  // True when WebKit's library is mapped into the process.
  static bool maps_webkit(int pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("libwebkit2gtk") != std::string::npos;
  }

  test::TempDir home_;
  Desktop desktop_;
};

TEST_F(Window, opens_at_its_size_with_its_minimum_and_shows_the_dashboard) {
  auto app = start();
  const auto window = wait_for_window("Beatforge");
  ASSERT_TRUE(window) << desktop_.x("xwininfo -root -tree").out << app->out() << app->err();
  EXPECT_EQ(window->width, 1400);
  EXPECT_EQ(window->height, 900);
  EXPECT_NE(desktop_.x("xprop -id " + window->id + " WM_NORMAL_HINTS").out.find("program specified minimum size: 900 by 600"),
            std::string::npos);
  EXPECT_EQ(app->out().find("uptime="), std::string::npos) << "no status line beside a window";
  EXPECT_TRUE(maps_webkit(app->pid()));

  // Painted: many colours, none covering the window (a blank or error page is one or two).
  const auto shot = output_dir() / "window-1400x900.png";
  std::string colours, top;
  const bool painted = test::wait_until([&] {
    if (desktop_.x("import -window " + window->id + " " + shot.string()).status != 0) return false;
    colours = test::run("convert " + shot.string() + " -format %k info:").out;
    top = test::run("convert " + shot.string() + " -format %c histogram:info:- | sort -rn | head -1").out;
    const long pixels = 1400L * 900L;
    return !colours.empty() && std::stol(colours) >= 64 && !top.empty() && std::stol(top) < pixels * 8 / 10;
  }, 60s);
  EXPECT_TRUE(painted) << "colours " << colours << ", most common: " << top;

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0);
}

TEST_F(Window, closes_for_the_window_manager_sigterm_and_quit_with_the_whole_shutdown) {
  struct Case {
    const char* how;
    std::function<void(test::ChildProcess&)> close;
  };
  const Case cases[] = {
      {"window manager", [&](test::ChildProcess&) { desktop_.x("wmctrl -c Beatforge"); }},
      {"SIGTERM", [](test::ChildProcess& app) { app.signal(SIGTERM); }},
      {"SIGINT", [](test::ChildProcess& app) { app.signal(SIGINT); }},
      {"Quit in the page", [](test::ChildProcess&) { test::dashboard_call("POST", "/api/app/quit"); }},
  };
  for (const Case& c : cases) {
    auto app = start();
    ASSERT_TRUE(wait_for_window("Beatforge")) << c.how << app->out() << app->err();
    const std::set<int> helpers = children_of(app->pid());
    c.close(*app);
    ASSERT_EQ(app->wait(30s), 0) << c.how << ": " << app->out() << app->err();
    const std::string out = app->out();
    EXPECT_NE(out.find("  [shutdown] "), std::string::npos) << c.how << ": " << out;
    EXPECT_TRUE(std::regex_search(out, STOPPED_LINE)) << c.how << ": " << out;
    EXPECT_FALSE(find_window(desktop_, "Beatforge")) << c.how;
    // WebKit's helpers start with the program's signal mask; they must still end with it.
    EXPECT_FALSE(helpers.empty()) << c.how;
    for (int pid : helpers) EXPECT_TRUE(test::wait_until([&] { return gone(pid); }, 20s)) << c.how << ": helper " << pid;
  }
}

TEST_F(Window, early_access_says_so_in_the_title) {
  auto app = start({{"BEATFORGE_EARLY_ACCESS", "1"}});
  EXPECT_TRUE(wait_for_window("Beatforge (Early Access)")) << desktop_.x("xwininfo -root -tree").out;
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0);
}

// Without a window the show never loads WebKit (tens of megabytes it would not use).
TEST_F(Window, without_a_display_the_show_runs_headless) {
  struct Case {
    const char* why;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    const char* says;  // the line before the status line, if any
    bool webkit_may_load;
  };
  const Case cases[] = {
      {"no display named", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, {}, "No display for the window", false},
      {"a display that is not there", {{"DISPLAY", ":97"}}, {}, "No display for the window", true},
      {"--no-window", {}, {"--no-window"}, nullptr, false},
  };
  for (const Case& c : cases) {
    auto app = start(c.env, c.args);
    ASSERT_TRUE(
        app->wait_for_output([](const std::string& out) { return out.find("uptime=") != std::string::npos; }, 30s))
        << c.why << ": " << app->out() << app->err();
    const std::string out = app->out();
    if (c.says != nullptr) EXPECT_NE(out.find(c.says), std::string::npos) << c.why << ": " << out;
    EXPECT_NE(out.find("Dashboard: http://localhost:17873"), std::string::npos) << c.why << ": " << out;
    EXPECT_TRUE(test::dashboard_call("GET", "/api/health").success()) << c.why;
    if (!c.webkit_may_load) EXPECT_FALSE(maps_webkit(app->pid())) << c.why;
    EXPECT_FALSE(find_window(desktop_, "Beatforge")) << c.why;
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(30s), 0) << c.why;
  }
}

}  // namespace
}  // namespace beatforge
