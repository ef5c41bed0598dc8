#pragma once

// A request through the router as the server hands it over (the target split into path and
// decoded query; a body goes as JSON), for the route tests.

#include <string>

#include "core/json.h"
#include "web/router.h"
#include "web/url.h"

namespace beatforge::test {

struct Answer {
  int status = 0;
  Json body;      // the answer parsed; discarded when it is not JSON
  std::string text;  // the answer as sent
};

inline Answer call_route(const web::Router& router, const std::string& method, const std::string& target,
                         const std::string& body = "") {
  web::Request request;
  request.method = method;
  request.target = target;
  const auto q = target.find('?');
  request.path = target.substr(0, q);
  if (q != std::string::npos) request.query = web::parse_query(target.substr(q + 1));
  request.body = body;
  if (!body.empty()) request.headers.emplace_back("content-type", "application/json");
  const web::Response response = router.dispatch(request);
  return {response.status, Json::parse(response.body, nullptr, false), response.body};
}

}  // namespace beatforge::test
