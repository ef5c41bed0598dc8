/*
 * Screens requests before routing and wraps the routing itself. guard_status checks the Host
 * header first, then the origin of requests that could change state or open a Socket.IO channel,
 * and returns a status only to refuse. dispatch_reporting_errors runs the router and turns an
 * escaped exception into a telemetry event and a 500.
 */
#include "web/request_guard.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "telemetry/telemetry.h"

namespace beatforge::web {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, so each char goes through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The scheme, host and port of a URL ("http://localhost:8080/x?y" -> "http://localhost:8080").
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  // The search starts behind "://" so that its slashes are not taken for the path. Without a path,
  // substr keeps the whole URL.
  const auto path_start = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, path_start));
}

}  // namespace

bool host_allowed(std::string_view host) {
  const std::string h = lower_ascii(host);
  std::string_view name = h;
  std::string_view port;
  // An IPv6 literal contains colons itself, so it is split at the bracket: "[::1]:8080" gives
  // "[::1]" and ":8080".
  if (!name.empty() && name.front() == '[') {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    port = name.substr(close + 1);
    name = name.substr(0, close + 1);
  } else if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    port = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (name != "127.0.0.1" && name != "localhost" && name != "[::1]") return false;
  if (port.empty()) return true;
  port.remove_prefix(1);  // the colon
  // "localhost:" with no digits is refused, and the limit of five digits keeps stoi in range.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int number = std::stoi(std::string(port));
  return number >= 1 && number <= 65535;
}

bool origin_allowed(std::string_view origin, std::string_view host, int port) {
  const std::string o = lower_ascii(origin);
  // The Host must pass on its own first; otherwise a foreign Origin would match an equally foreign
  // Host. This branch admits a tunnel, where Host "localhost:9000" differs from the server's own
  // port.
  if (host_allowed(host) && o == "http://" + lower_ascii(host)) return true;
  const std::string suffix = ":" + std::to_string(port);
  return o == "http://127.0.0.1" + suffix || o == "http://localhost" + suffix;
}

std::optional<int> guard_status(const Request& request, int port, bool socketio) {
  const auto hosts = std::count_if(request.headers.begin(), request.headers.end(),
                                   [](const auto& header) { return header.first == "host"; });
  if (hosts > 1) return 400;  // which one counts differs between servers and proxies
  const auto host = request.header("host");
  if (!host || !host_allowed(*host)) return 421;
  const bool changes_state = request.method != "GET" && request.method != "HEAD";
  if (socketio || changes_state) {
    // When Origin is present it decides alone; the other two headers are consulted only in its
    // absence.
    if (const auto origin = request.header("origin")) {
      if (!origin_allowed(*origin, *host, port)) return 403;
    } else if (changes_state) {
      // Without Origin a browser still tells where the request came from.
      if (lower_ascii(request.header("sec-fetch-site").value_or("")) == "cross-site") return 403;
      if (const auto referer = request.header("referer"); referer && !origin_allowed(origin_of(*referer), *host, port)) {
        return 403;
      }
    }
  }
  return std::nullopt;
}

Response dispatch_reporting_errors(const Router& router, Request request) {
  // Copied up front because the request is moved into dispatch, yet the handler below still needs
  // both.
  std::string path = request.path;
  std::string method = request.method;
  std::optional<std::string> type;
  try {
    return router.dispatch(std::move(request));
  } catch (const std::exception& error) {
    type = exc_type(error);
  } catch (...) {
  }
  // The route's pattern, not the path: a path can carry the user's own names.
  Router::Match match;
  router.find(method, path, match);
  track_exception(type.value_or("unknown"), Json{{"route", match.pattern}, {"method", std::move(method)}});
  return standard_error_response(500);
}

}  // namespace beatforge::web
