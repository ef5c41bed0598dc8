#pragma once

#include <optional>
#include <string_view>

#include "web/router.h"

namespace beatforge::web {

// The dashboard answers only to its own names: a page on another site that resolves its
// host name to 127.0.0.1 (DNS rebinding) sends its own Host and is refused.
bool host_allowed(std::string_view host, int port);

// Pages served by this server: http://127.0.0.1:<port> and http://localhost:<port>.
bool origin_allowed(std::string_view origin, int port);

// The status the server answers before any route runs, or none when the request may go on:
// 421 for a foreign Host; 403 for a foreign Origin on a state-changing request or on any
// Socket.IO request. A request without Origin (curl, Node) passes.
std::optional<int> guard_status(const Request& request, int port, bool socketio);

}  // namespace beatforge::web
