/*
 * Exercises Router without a server: requests are built by hand, passed to dispatch and judged by
 * the status, the body or the exception that comes out. A small shared set of routes covers a
 * plain answer, a path parameter and two kinds of failure. The write counter and the route options
 * are checked through writes_answered and find.
 */
#include "web/router.h"

#include <gtest/gtest.h>

namespace beatforge::web {
namespace {

// There is no query string in these tests, so target and path are the same text.
Request make(const std::string& method, const std::string& path) {
  Request request;
  request.method = method;
  request.path = path;
  request.target = path;
  return request;
}

void add_sample_routes(Router& router) {
  router.add("GET", "/api/state", [](const Request&) { return Response::json(Json{{"ok", true}}); });
  // The segment in angle brackets is captured under its name and stays text, so 7 comes back as
  // "7".
  router.add("POST", "/api/fixtures/<index>/move", [](const Request& r) {
    return Response::json(Json{{"index", r.params.at("index")}});
  });
  router.add("GET", "/api/broken", [](const Request&) -> Response { throw HttpError(400, "bad body"); });
  router.add("GET", "/api/crash", [](const Request&) -> Response { throw std::runtime_error("boom"); });
  router.add("POST", "/api/crash", [](const Request&) -> Response { throw std::runtime_error("boom"); });
}

// A path known under another method gives 405 and an unknown path gives 404. An empty segment does
// not fill a parameter, and a trailing slash makes a different path.
TEST(Router, routes_by_method_and_path_with_named_segments) {
  Router router;
  add_sample_routes(router);
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/state", 200, R"({"ok":true})"},
      {"POST", "/api/fixtures/7/move", 200, R"({"index":"7"})"},
      {"POST", "/api/state", 405, ""},
      {"GET", "/api/fixtures/7/move", 405, ""},
      {"POST", "/api/fixtures//move", 404, ""},
      {"GET", "/api/state/", 404, ""},
      {"GET", "/api/nothing", 404, ""},
  };
  for (const Case& c : cases) {
    const Response response = router.dispatch(make(c.method, c.path));
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    // An empty body in a row means that the body is not checked.
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body) << c.path;
    }
  }
}

TEST(Router, http_error_becomes_its_status_and_other_exceptions_propagate) {
  Router router;
  add_sample_routes(router);
  const Response response = router.dispatch(make("GET", "/api/broken"));
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(Json::parse(response.body)["message"], "bad body");
  // The caller of dispatch has to catch exceptions other than HttpError.
  EXPECT_THROW(router.dispatch(make("GET", "/api/crash")), std::runtime_error);
}

// GET /api/state reuses its text only while no state-changing request was answered.
TEST(Router, answered_requests_other_than_get_and_head_are_counted_however_they_end) {
  Router router;
  add_sample_routes(router);
  struct Case {
    std::string method, path;
    std::uint64_t counted;
  } cases[] = {
      {"GET", "/api/state", 0},
      {"HEAD", "/api/state", 0},        // 405, not a write
      {"GET", "/api/broken", 0},
      {"POST", "/api/fixtures/1/move", 1},
      {"POST", "/api/nothing", 0},      // no route ran
      {"POST", "/api/crash", 1},        // the route ran, then threw
  };
  for (const Case& c : cases) {
    // The rows share one router and its counter keeps growing, so each row is judged by the
    // difference.
    const std::uint64_t before = router.writes_answered();
    // The crash row throws out of dispatch, and its count must still be checked afterwards.
    try {
      router.dispatch(make(c.method, c.path));
    } catch (const std::exception&) {
    }
    EXPECT_EQ(router.writes_answered() - before, c.counted) << c.method << " " << c.path;
  }
}

TEST(Router, slow_option_is_reported_by_find) {
  Router router;
  router.add("POST", "/api/dmx/scan", [](const Request&) { return Response::json(Json::object()); }, {.slow = true});
  Router::Match match;
  // The lookup fills match without running the handler, so a caller can read the options first.
  ASSERT_EQ(router.find("POST", "/api/dmx/scan", match), Router::Lookup::found);
  EXPECT_TRUE(match.options.slow);
}

}  // namespace
}  // namespace beatforge::web
