/*
 * Holds the toolkit-independent half of the dashboard window: finding out when the server accepts
 * connections, and deciding where a navigation may go. The wait repeats short connection attempts
 * against one overall deadline. The navigation rule compares lower-cased origins, so it depends on
 * the dashboard URL having the form window_url builds. No state is kept between calls.
 */
#include "shell/window.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace beatforge {
namespace {

constexpr double CONNECT_ATTEMPT_SECONDS = 0.5;
constexpr double RETRY_PAUSE_SECONDS = 0.1;

// One non-blocking connect, given at most `seconds` to complete.
bool try_connect(const std::string& host, int port, double seconds) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only a numeric IPv4 address parses; host names are not resolved here, so a name fails without
  // a socket being opened.
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // The socket turns ready on failure as well as on success, so SO_ERROR must be read to tell a
    // refused connection from an accepted one.
    if (::poll(&p, 1, static_cast<int>(seconds * 1000)) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

// "scheme://authority" of a URL, lower-cased; empty when it has none.
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  // For http, scheme_end is 4 and the search starts at 7, past the slashes that would otherwise
  // end the origin at once. With no path, npos makes substr take the rest.
  const auto path = url.find_first_of("/?#", scheme_end + 3);
  return to_lower_ascii(url.substr(0, path));
}

std::string scheme_of(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  return to_lower_ascii(uri.substr(0, colon));
}

}  // namespace

std::string connect_host(const std::string& host) {
  return host.empty() || host == "0.0.0.0" ? std::string("127.0.0.1") : host;
}

std::string window_url(const std::string& host, int port) { return fmt::format("http://{}:{}", connect_host(host), port); }

bool wait_for_server(const std::string& host, int port, double timeout_seconds) {
  const std::string target = connect_host(host);
  const double deadline = mono_now() + timeout_seconds;
  for (;;) {
    const double left = deadline - mono_now();
    if (left <= 0.0) return false;
    // The attempt is capped by the time left: with 0.2 s to go it gets 200 ms, not 500.
    if (try_connect(target, port, std::min(CONNECT_ATTEMPT_SECONDS, left))) return true;
    // Checked again so that a spent deadline returns at once instead of after another pause.
    if (deadline - mono_now() <= 0.0) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(RETRY_PAUSE_SECONDS));
  }
}

std::string server_wait_failure_line(const std::string& host, int port, double timeout_seconds) {
  return fmt::format("[Window] The dashboard at {}:{} did not answer within {:g} s; no window is shown.",
                     connect_host(host), port, timeout_seconds);
}

Navigation decide_navigation(std::string_view dashboard_url, std::string_view uri, bool new_window) {
  const std::string scheme = scheme_of(uri);
  // about: pages have no "://" and so no origin to compare; they must be settled before the origin
  // test.
  if (scheme == "about") return new_window ? Navigation::refuse : Navigation::stay;
  const std::string own = origin_of(dashboard_url);
  // This must precede the web test below, which would send the dashboard's own pages outside. A
  // new-window request for one of them does fall through and opens outside.
  if (!new_window && !own.empty() && origin_of(uri) == own) return Navigation::stay;
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return Navigation::open_outside;
  return Navigation::refuse;
}

bool open_outside(const std::string& uri) {
  std::string error;
  return launch_detached({"xdg-open", uri}, error);
}

}  // namespace beatforge
