#pragma once

#include <optional>
#include <string>

namespace beatforge::web {

struct HttpGetResult {
  int status = 0;
  std::string body;
};

// A plain HTTP/1.1 GET to host:port with an overall time-out; none on any failure. The Host
// header names host:port, as a browser would.
std::optional<HttpGetResult> http_get(const std::string& host, int port, const std::string& target,
                                      double timeout_seconds);

}  // namespace beatforge::web
