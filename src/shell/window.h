#pragma once

#include <string>
#include <string_view>

namespace beatforge {

// The native window around the dashboard, as every toolkit shows it.
struct WindowOptions {
  std::string host;  // the dashboard's; 0.0.0.0 or empty means this machine
  int port = 0;
  std::string title = "Beatforge";
  int width = 1400;
  int height = 900;
  int min_width = 900;
  int min_height = 600;
  double server_wait_seconds = 10.0;
};

// The host to connect to: 0.0.0.0 and the empty host become 127.0.0.1.
std::string connect_host(const std::string& host);

// "http://{host}:{port}" with connect_host's substitution: the page the window shows.
std::string window_url(const std::string& host, int port);

// True as soon as a TCP connection to host:port succeeds; tries with a 0.5 s time-out and
// pauses 0.1 s between tries until `timeout_seconds` have passed.
bool wait_for_server(const std::string& host, int port, double timeout_seconds = 10.0);

// The line printed when the server never answered: begins "[Window] ".
std::string server_wait_failure_line(const std::string& host, int port, double timeout_seconds);

// What the window does with a navigation. It has no address bar and no back button, so it
// stays on the dashboard: its own pages load, web and mail links open in the desktop's
// programs, anything else (file:, javascript:, data: ...) goes nowhere.
enum class Navigation { stay, open_outside, refuse };
Navigation decide_navigation(std::string_view dashboard_url, std::string_view uri, bool new_window);

// Hands a web or mail address to the desktop (xdg-open), never through a shell. False when
// the opener could not be started.
bool open_outside(const std::string& uri);

}  // namespace beatforge
