/*
 * Matches requests to registered routes and builds the JSON error answers. add splits a pattern
 * into segments once, find compares them with the segments of the request path, and dispatch runs
 * the handler and maps HttpError to an answer. Match points into the route table, so routes have
 * to be added before serving starts.
 */
#include "web/router.h"


namespace beatforge::web {
namespace {

// Empty segments are kept: "/api/log" gives "", "api", "log", while "/api/log/" gets a fourth,
// empty one and so does not match the same route.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> segments;
  std::string current;
  for (char c : path) {
    if (c == '/') {
      segments.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  segments.push_back(std::move(current));
  return segments;
}

bool is_param(const std::string& segment) {
  // "<>" has no name inside and is therefore treated as literal text.
  return segment.size() > 2 && segment.front() == '<' && segment.back() == '>';
}

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

}  // namespace

std::optional<std::string> Request::query_value(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::header(std::string_view lower_name) const {
  for (const auto& [key, value] : headers) {
    // The comparison is exact, so a caller passing "Host" instead of "host" finds nothing.
    if (key == lower_name) return value;
  }
  return std::nullopt;
}

Response Response::json(const Json& value, int status) {
  Response response;
  response.status = status;
  response.body = dump_json(value);
  return response;
}

Response Response::error(int status, const std::string& message) {
  return json(Json{{"error", message}}, status);
}

Response Response::text(int status, std::string body, std::string content_type) {
  Response response;
  response.status = status;
  response.content_type = std::move(content_type);
  response.body = std::move(body);
  return response;
}

Response standard_error_response(int status, const std::string& message) {
  Json body{{"error", std::string(reason_phrase(status))}, {"status", status}};
  if (!message.empty()) body["message"] = message;
  return Response::json(body, status);
}

void Router::add(const std::string& method, const std::string& pattern, Handler handler, RouteOptions options) {
  routes_.push_back(Route{method, pattern, split_path(pattern), std::move(handler), options});
}

Router::Lookup Router::find(const std::string& method, const std::string& path, Match& match) const {
  const std::vector<std::string> segments = split_path(path);
  bool path_known = false;
  // Routes are tried in the order they were added and the first full match wins, so a literal
  // route must be added before a "<name>" route that would also match its path.
  for (const Route& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> params;
    bool same = true;
    for (size_t i = 0; i < segments.size() && same; ++i) {
      const std::string& want = route.segments[i];
      if (is_param(want)) {
        // For "<index>" against "3", params["index"] becomes "3"; an empty segment is no value.
        if (segments[i].empty()) same = false;
        else params[want.substr(1, want.size() - 2)] = segments[i];
      } else if (want != segments[i]) {
        same = false;
      }
    }
    if (!same) continue;
    path_known = true;
    // The search goes on after a wrong method, since a later route may serve the same path with
    // the right one. Only when none does is the answer 405 instead of 404.
    if (route.method != method) continue;
    match.handler = &route.handler;
    match.options = route.options;
    match.pattern = route.pattern;
    match.params = std::move(params);
    return Lookup::found;
  }
  return path_known ? Lookup::method_not_allowed : Lookup::not_found;
}

Response Router::dispatch(Request request) const {
  Match match;
  switch (find(request.method, request.path, match)) {
    case Lookup::not_found: return standard_error_response(404);
    case Lookup::method_not_allowed: return standard_error_response(405);
    case Lookup::found: break;
  }
  request.params = std::move(match.params);
  // Counted however the route ends, after it ran and before its answer is written.
  struct CountWrite {
    // References suffice: both the request and the counter outlive this local object.
    const Request& request;
    std::atomic<std::uint64_t>& writes;
    ~CountWrite() {
      // The release half pairs with the acquire load in writes_answered(), so a reader that sees
      // the new count also sees what the handler wrote before it.
      if (request.method != "GET" && request.method != "HEAD") writes.fetch_add(1, std::memory_order_acq_rel);
    }
  } count{request, writes_answered_};
  // Only HttpError is caught; other exceptions pass through, and the counter's destructor still
  // runs during unwinding.
  try {
    return (*match.handler)(request);
  } catch (const HttpError& error) {
    return standard_error_response(error.status(), error.what());
  }
}

}  // namespace beatforge::web
