#pragma once

#include <optional>
#include <string_view>

#include "web/router.h"

namespace beatforge::web {

// The dashboard answers only to loopback names (127.0.0.1, localhost, [::1]) with any port or
// none, so an SSH tunnel or a local forwarder on another port works; a page on another site
// that resolves its own host name to 127.0.0.1 (DNS rebinding) sends that name and is refused.
bool host_allowed(std::string_view host);

// Pages served by this server: the request's own origin ("http://" + an allowed Host), or
// http://127.0.0.1:<port> and http://localhost:<port>.
bool origin_allowed(std::string_view origin, std::string_view host, int port);

// The status the server answers before any route runs, or none when the request may go on:
// 400 for two Host headers; 421 for a foreign Host; 403 for a foreign Origin on a
// state-changing request or on any Socket.IO request, and for a state-changing request
// without Origin that the browser marks cross-site (Sec-Fetch-Site) or whose Referer is
// foreign. A request without any of these (curl, Node) passes.
std::optional<int> guard_status(const Request& request, int port, bool socketio);

// Runs the route for a request. An exception the route does not turn into an HTTP error is
// reported to telemetry (its type, the path and the method; never its message) and answered
// with the standard 500, so one faulty route never takes a request thread down.
Response dispatch_reporting_errors(const Router& router, Request request);

}  // namespace beatforge::web
