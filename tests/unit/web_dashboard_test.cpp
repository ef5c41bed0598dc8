/*
 * Covers the state packet pushed to dashboard sockets and the answer given when a route handler
 * throws. build_state_packet turns a ShowState and a logo frame number into one text, whose prefix
 * the tests strip before parsing the JSON. dispatch_reporting_errors runs a request through a
 * Router and reports unexpected exceptions to the process-wide telemetry instance, for which a
 * recording sink is installed.
 */
#include "web/dashboard.h"

#include <gtest/gtest.h>

#include "core/state.h"
#include "shell/logo.h"
#include "telemetry/telemetry.h"
#include "web/request_guard.h"

namespace beatforge::web {
namespace {

TEST(StatePush, packet_is_the_snapshot_plus_the_logo_as_one_socketio_event) {
  ShowState state;
  state.log_event("hello");
  const auto packet = build_state_packet(state, 3);
  // 4 marks an Engine.IO message and 2 a Socket.IO event; after these two digits comes a JSON
  // array of event name and payload.
  const std::string prefix = "42[\"state_update\",";
  ASSERT_EQ(packet->rfind(prefix, 0), 0u);
  const Json event = Json::parse(packet->substr(2));
  ASSERT_EQ(event.size(), 2u);
  const Json& payload = event[1];
  // The keys are compared as arrays, so their order counts too: the snapshot's own order, then
  // logo at the end.
  Json expected_keys = Json::array();
  const Json snapshot = state.get_state_snapshot();
  for (const auto& [key, value] : snapshot.items()) expected_keys.push_back(key);
  expected_keys.push_back("logo");
  Json keys = Json::array();
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(payload["logo"], render_web_logo_frame(3));
}

TEST(StatePush, text_that_is_not_utf8_is_replaced_and_never_breaks_the_push) {
  ShowState state;
  // Neither 0xff nor 0xfe can occur in UTF-8; each becomes one U+FFFD, and the text around them
  // survives.
  state.log_event(std::string("device \xff\xfe name"));
  std::shared_ptr<const std::string> packet;
  ASSERT_NO_THROW(packet = build_state_packet(state, 0));
  const Json payload = Json::parse(packet->substr(2))[1];
  EXPECT_EQ(payload["recent_log"].back()["message"], "device \uFFFD\uFFFD name");
}

// Keeps the type and extra data of each reported exception and drops the other calls.
struct RecordingTelemetry : TelemetrySink {
  std::vector<std::pair<std::string, Json>> exceptions;
  void track(const std::string&, const Json&) override {}
  void track_error(const std::string&, const std::string&, const Json&) override {}
  void track_exception(const std::string& type, const Json& extra) override { exceptions.emplace_back(type, extra); }
  void shutdown() override {}
};

TEST(RouteErrors, an_escaping_exception_is_reported_by_type_and_route_pattern_and_answered_500) {
  Router router;
  router.add("POST", "/api/crash/<name>", [](const Request&) -> Response { throw std::out_of_range("secret detail"); });
  router.add("GET", "/api/bad", [](const Request&) -> Response { throw HttpError(400, "bad body"); });
  auto telemetry = std::make_shared<RecordingTelemetry>();
  set_telemetry_instance(telemetry);
  Request crash;
  crash.method = "POST";
  crash.path = "/api/crash/My Secret Mixer";
  const Response answer = dispatch_reporting_errors(router, crash);
  Request bad;
  bad.method = "GET";
  bad.path = "/api/bad";
  const Response client_error = dispatch_reporting_errors(router, bad);
  // Reset before the checks, because a failing ASSERT returns at once and would leave this sink
  // installed for later tests.
  set_telemetry_instance(nullptr);

  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body.find("secret"), std::string::npos);
  EXPECT_EQ(client_error.status, 400);  // framework errors are answered as they are, not reported
  ASSERT_EQ(telemetry->exceptions.size(), 1u);
  const auto& [type, extra] = telemetry->exceptions[0];
  EXPECT_EQ(type, "out_of_range");
  EXPECT_EQ(extra["route"], "/api/crash/<name>");  // the pattern: the path holds the user's name
  EXPECT_EQ(extra["method"], "POST");
  // Without its first letter the word matches both the capitalised one in the path and the
  // lower-case one in the exception text.
  EXPECT_EQ(extra.dump().find("ecret"), std::string::npos);
}

}  // namespace
}  // namespace beatforge::web
