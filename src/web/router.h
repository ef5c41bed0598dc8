#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace beatforge::web {

// One HTTP request as the routes see it: no sockets, so routes are tested with plain values.
struct Request {
  std::string method;  // upper case: "GET", "POST", …
  std::string path;    // percent-decoded path without the query, e.g. "/api/log"
  std::string target;  // the raw request target as received
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::map<std::string, std::string> params;  // values of "<name>" segments of the route

  // First value of a query parameter / header (name compared exactly / in lower case).
  std::optional<std::string> query_value(std::string_view name) const;
  std::optional<std::string> header(std::string_view lower_name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  // Runs once the answer has been written to the client (or the write failed): a route
  // that ends the program answers first, so the page learns it worked.
  std::function<void()> after_send;

  static Response json(const Json& value, int status = 200);
  // {"error": message} with the given status.
  static Response error(int status, const std::string& message);
  static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

// Thrown by a route (or a body reader) to answer with the server's standard error page for
// that status: 400 for a malformed body, 404, 405, 415. Any other exception escaping a route
// is answered with the standard 500.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The standard answer of the server for an HTTP error status (its own small JSON body).
Response standard_error_response(int status, const std::string& message = "");

struct RouteOptions {
  // Runs on the worker pool instead of an I/O thread (scans, discovery, calibration, key tests).
  bool slow = false;
};

using Handler = std::function<Response(const Request&)>;

// Exact-path routes plus "<name>" segments ("/api/fixtures/<index>"): a "<name>" segment
// matches one non-empty path segment and its value lands in Request::params.
class Router {
 public:
  Router() = default;
  // Built, then moved into place before serving (the count moves with it).
  Router(Router&& other) noexcept
      : routes_(std::move(other.routes_)), writes_answered_(other.writes_answered_.load()) {}
  Router& operator=(Router&& other) noexcept {
    routes_ = std::move(other.routes_);
    writes_answered_.store(other.writes_answered_.load());
    return *this;
  }

  void add(const std::string& method, const std::string& pattern, Handler handler, RouteOptions options = {});

  struct Match {
    const Handler* handler = nullptr;
    RouteOptions options;
    std::map<std::string, std::string> params;
    std::string pattern;  // as registered, e.g. "/api/fixtures/<index>"
  };
  enum class Lookup { found, not_found, method_not_allowed };

  // Finds the route for a method and decoded path; `match` is filled when found.
  Lookup find(const std::string& method, const std::string& path, Match& match) const;

  // Finds and runs the route: HttpError and unknown routes become the standard error
  // answers (404/405); other exceptions propagate to the caller, which reports them and
  // answers 500.
  Response dispatch(Request request) const;

  // How many requests other than GET and HEAD have been answered: anything that may have
  // changed state bumps it before its answer goes out.
  std::uint64_t writes_answered() const { return writes_answered_.load(std::memory_order_acquire); }

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;
    RouteOptions options;
  };
  std::vector<Route> routes_;
  mutable std::atomic<std::uint64_t> writes_answered_{0};
};

}  // namespace beatforge::web
