#include "shell/window.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/shell.h"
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

TEST(Window, waiting_for_the_server_ends_when_it_listens_or_at_the_time_out) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  // Bound but not listening: connections are refused until it listens.
  EXPECT_FALSE(wait_for_server("127.0.0.1", port, 0.3));
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(wait_for_server("0.0.0.0", port, 5.0));
  ::close(fd);
}

TEST(Window, links_go_to_the_desktops_opener_as_one_argument) {
  test::TempDir dir;
  const auto record = dir.path() / "calls";
  const auto opener = dir.path() / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> '" << record.string() << "'\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  const bool started = open_outside("https://example.com/a b;$(id)");
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(started);
  EXPECT_TRUE(test::wait_until([&] { return contents(record) == "1|https://example.com/a b;$(id)|"; }))
      << contents(record);
}

}  // namespace
}  // namespace beatforge
