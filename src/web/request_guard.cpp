#include "web/request_guard.h"

#include <string>

namespace beatforge::web {

bool host_allowed(std::string_view host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

bool origin_allowed(std::string_view origin, int port) {
  const std::string suffix = ":" + std::to_string(port);
  return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
}

std::optional<int> guard_status(const Request& request, int port, bool socketio) {
  const auto host = request.header("host");
  if (!host || !host_allowed(*host, port)) return 421;
  const bool changes_state = request.method != "GET" && request.method != "HEAD";
  if (socketio || changes_state) {
    const auto origin = request.header("origin");
    if (origin && !origin_allowed(*origin, port)) return 403;
  }
  return std::nullopt;
}

}  // namespace beatforge::web
