#include "shell/window.h"

#include <dlfcn.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/shell.h"
#include "shell/window_module.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Window, the_window_stays_on_the_dashboard_and_hands_the_rest_to_the_desktop) {
  const std::string own = "http://127.0.0.1:17873";
  struct Case {
    const char* uri;
    bool new_window;
    Navigation expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:17873", false, Navigation::stay},
      {"http://127.0.0.1:17873/", false, Navigation::stay},
      {"http://127.0.0.1:17873/help/audio?x=1#top", false, Navigation::stay},
      {"HTTP://127.0.0.1:17873/", false, Navigation::stay},
      {"about:blank", false, Navigation::stay},
      // Another port, a look-alike host, user info: other origins.
      {"http://127.0.0.1:8080/", false, Navigation::open_outside},
      {"http://127.0.0.1:17873.example.com/", false, Navigation::open_outside},
      {"http://127.0.0.1:17873@example.com/", false, Navigation::open_outside},
      {"https://example.com/docs", false, Navigation::open_outside},
      {"mailto:help@example.com", false, Navigation::open_outside},
      // A new window has nowhere to go in ours, even for our own pages.
      {"http://127.0.0.1:17873/help", true, Navigation::open_outside},
      {"https://example.com/", true, Navigation::open_outside},
      {"about:blank", true, Navigation::refuse},
      // Nothing that would run or open a local thing.
      {"file:///etc/passwd", false, Navigation::refuse},
      {"javascript:alert(1)", false, Navigation::refuse},
      {"data:text/html,<b>x</b>", false, Navigation::refuse},
      {"-x", false, Navigation::refuse},
      {"", false, Navigation::refuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_navigation(own, c.uri, c.new_window), c.expected) << c.uri << (c.new_window ? " (new window)" : "");
  }
}

TEST(Window, the_wildcard_and_empty_host_mean_this_machine) {
  EXPECT_EQ(window_url("0.0.0.0", 17873), "http://127.0.0.1:17873");
  EXPECT_EQ(window_url("", 17874), "http://127.0.0.1:17874");
  EXPECT_EQ(window_url("127.0.0.1", 17873), "http://127.0.0.1:17873");
  EXPECT_EQ(server_wait_failure_line("0.0.0.0", 17873, 10.0).rfind("[Window] ", 0), 0u);
  EXPECT_NE(server_wait_failure_line("0.0.0.0", 17873, 10.0).find("127.0.0.1:17873"), std::string::npos);
}

// A TCP socket bound to a free loopback port and not yet listening: connections to it are
// refused until listen(). Closed with the object.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no loopback port to bind");
    }
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  int port() const { return port_; }
  bool listen() { return ::listen(fd_, 4) == 0; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(Window, waiting_for_the_server_ends_when_it_listens_or_at_the_time_out) {
  ClosedPort server;
  // Bound but not listening: connections are refused until it listens.
  EXPECT_FALSE(wait_for_server("127.0.0.1", server.port(), 0.3));
  ASSERT_TRUE(server.listen());
  EXPECT_TRUE(wait_for_server("0.0.0.0", server.port(), 5.0));
}

// A fake xdg-open first on PATH for the scope: it appends "<argc>|<args>|" to `record`.
class FakeOpener {
 public:
  explicit FakeOpener(const std::filesystem::path& dir) : record_(dir / "calls"), old_path_(std::getenv("PATH")) {
    const auto opener = dir / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> '" << record_.string() << "'\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    setenv("PATH", (dir.string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeOpener() { setenv("PATH", old_path_.c_str(), 1); }
  std::string calls() const { return contents(record_); }

 private:
  std::filesystem::path record_;
  std::string old_path_;
};

TEST(Window, links_go_to_the_desktops_opener_as_one_argument) {
  test::TempDir dir;
  FakeOpener opener(dir.path());
  ASSERT_TRUE(open_outside("https://example.com/a b;$(id)"));
  EXPECT_TRUE(test::wait_until([&] { return opener.calls() == "1|https://example.com/a b;$(id)|"; })) << opener.calls();
}

TEST(WindowModule, sits_in_lib_beatforge_beside_the_programs_folder) {
  EXPECT_EQ(window_module_path("/usr/bin/beatforge"), "/usr/lib/beatforge/beatforge-window.so");
  EXPECT_EQ(window_module_path("/b/default/bin/beatforge"), "/b/default/lib/beatforge/beatforge-window.so");
}

TEST(WindowModule, what_is_not_a_window_module_is_refused_with_the_reason) {
  test::TempDir dir;
  std::ofstream(dir.path() / "text.so") << "not a library\n";
  const struct {
    std::filesystem::path path;
    const char* says;
  } cases[] = {
      {dir.path() / "missing.so", "No window module at "},
      {dir.path() / "text.so", "could not be loaded"},
      {NOT_WINDOW_MODULE, "is not this program's"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(load_window_module(c.path, error)) << c.path;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.path << ": " << error;
  }
}

// The module's window talks to the program through plain callbacks: what it is told to show,
// which links it may follow (the rest go to the desktop), and that closing it stops the show.
TEST(WindowModule, the_window_gets_its_page_and_size_asks_before_navigating_and_closes_with_the_show) {
  std::string error;
  const auto module = load_window_module(FAKE_WINDOW_MODULE, error);
  ASSERT_TRUE(module) << error;
  const auto report = reinterpret_cast<const char* (*)()>(
      ::dlsym(::dlopen(FAKE_WINDOW_MODULE, RTLD_NOW | RTLD_NOLOAD), "fake_window_report"));
  ASSERT_NE(report, nullptr);

  ClosedPort server;
  WindowOptions options;
  options.host = "0.0.0.0";
  options.port = server.port();
  options.title = "Beatforge (Early Access)";
  options.server_wait_seconds = 0.3;
  Event shutdown;
  bool closing = false;
  const auto on_closing = [&] {
    closing = true;
    shutdown.set();
  };

  // No server: the window is never shown.
  EXPECT_FALSE(open_module_window(*module, options, on_closing, shutdown));
  EXPECT_STREQ(report(), "");

  ASSERT_TRUE(server.listen());
  test::TempDir dir;
  FakeOpener opener(dir.path());
  const std::string page = "http://127.0.0.1:" + std::to_string(options.port);
  EXPECT_TRUE(open_module_window(*module, options, on_closing, shutdown));
  EXPECT_TRUE(closing);
  // Its own page stays; the web link and the new window go to the desktop; a file goes nowhere.
  EXPECT_EQ(std::string(report()), "Beatforge (Early Access) 1400x900 min 900x600 " + page + " 1 0 0 0 closed");
  // Two openers run at once: either may write first.
  const std::string web = "1|https://example.com/docs|", help = "1|" + page + "/help|";
  EXPECT_TRUE(test::wait_until([&] { return opener.calls().size() >= web.size() + help.size(); })) << opener.calls();
  EXPECT_TRUE(opener.calls() == web + help || opener.calls() == help + web) << opener.calls();
}

}  // namespace
}  // namespace beatforge
