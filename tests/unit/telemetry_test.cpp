/*
 * Follows usage events from the call that reports them to the request that leaves the machine. The
 * first group runs Telemetry on a temporary preferences folder with a fake client, and checks that
 * the user's stored answer decides whether events wait, go out or are dropped. The middle group
 * covers the process-wide instance and the cleaning of what the page sends, so that device names
 * and free text stay out of the events. The last group runs the real batching client against a
 * local HTTP server and checks batch sizes, order and a shutdown that cannot hang.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "config/user_prefs.h"
#include "support/fake_http.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "telemetry/analytics_client.h"
#include "telemetry/usage_telemetry.h"
#include "web/api_routes.h"
#include "web/api_telemetry.h"

namespace beatforge {
namespace {

struct Captured {
  std::string distinct_id;
  std::string event;
  Json properties;
};

// Stands in for the analytics service's client: records what it is given.
struct FakeClient : AnalyticsClient {
  // Guards the list of captured events, so that capture and events may be called from different
  // threads.
  std::mutex mutex;
  std::vector<Captured> captured;
  bool shut_down = false;
  void capture(const std::string& id, const std::string& event, Json properties) override {
    std::lock_guard<std::mutex> lock(mutex);
    captured.push_back({id, event, std::move(properties)});
  }
  // The time limit is ignored because nothing is ever in flight here; the flag is what the tests
  // look at.
  void shutdown(double) override { shut_down = true; }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& c : captured) out.push_back(c.event);
    return out;
  }
};

class TelemetryQueue : public ::testing::Test {
 protected:
  // Each call gives a new Telemetry on the same preferences folder, so a second one sees the
  // answer and the id stored by the first. The factory it is handed points back to this fixture.
  std::shared_ptr<Telemetry> make(bool configured = true) {
    TelemetryOptions options;
    options.platform = "linux";
    options.version = "1.2.3";
    options.prefs_dir = dir_.path();
    options.make_client = [this, configured]() -> std::shared_ptr<AnalyticsClient> {
      // Counted before the check, so a factory that returns null still counts as asked. That lets
      // a test tell "no client was wanted" from "no client could be made".
      ++clients_made_;
      if (!configured) return nullptr;
      clients_.push_back(std::make_shared<FakeClient>());
      return clients_.back();
    };
    return std::make_shared<Telemetry>(options);
  }
  // The answer is stored before Telemetry is told of it, so the preference and the notice agree
  // when it acts on the change.
  void answer(Telemetry& t, bool opted_in) {
    set_pref("telemetry_opt_in", opted_in, dir_.path());
    t.choice_changed(opted_in);
  }

  test::TempDir dir_;
  int clients_made_ = 0;
  std::vector<std::shared_ptr<FakeClient>> clients_;
};

TEST_F(TelemetryQueue, before_the_answer_the_last_hundred_events_wait_and_a_yes_sends_them_first) {
  auto t = make();
  // The queue holds 100 events and drops the oldest, so e0 to e49 are lost and e50 to e149 remain.
  for (int i = 0; i < 150; ++i) t->track("e" + std::to_string(i), Json::object());
  EXPECT_EQ(t->queued(), 100u);
  // Until there is an answer not even a client is made, so nothing can leave early.
  EXPECT_EQ(clients_made_, 0);
  answer(*t, true);
  t->track("after", Json::object());
  ASSERT_EQ(clients_.size(), 1u);
  const auto events = clients_[0]->events();
  // The 100 waiting events and the new one, in that order: places 0 to 99 come from the queue and
  // the last is the event tracked after the yes.
  ASSERT_EQ(events.size(), 101u);
  EXPECT_EQ(events.front(), "e50");
  EXPECT_EQ(events[99], "e149");
  EXPECT_EQ(events.back(), "after");
  for (const auto& c : clients_[0]->captured) EXPECT_EQ(c.distinct_id, t->anon_id());
  EXPECT_EQ(t->queued(), 0u);
}

TEST_F(TelemetryQueue, a_no_drops_the_queue_and_nothing_of_the_declined_period_is_sent_later) {
  auto t = make();
  for (int i = 0; i < 10; ++i) t->track("before", Json::object());
  answer(*t, false);
  t->track("declined", Json::object());
  // The earlier ten went with the no, and the event tracked after it was not queued at all. If
  // either were kept, the later yes would send it.
  EXPECT_EQ(t->queued(), 0u);
  EXPECT_EQ(clients_made_, 0);
  answer(*t, true);
  t->track("opted in", Json::object());
  ASSERT_EQ(clients_.size(), 1u);
  EXPECT_EQ(clients_[0]->events(), std::vector<std::string>{"opted in"});
  // Opting out while running shuts the client down at the next event.
  answer(*t, false);
  // The client is checked after another event because that is when the withdrawn consent takes
  // effect. The event itself must not reach the client.
  t->track("gone", Json::object());
  EXPECT_TRUE(clients_[0]->shut_down);
  EXPECT_EQ(clients_[0]->events(), std::vector<std::string>{"opted in"});
}

TEST_F(TelemetryQueue, opted_in_without_a_configured_service_sends_nothing_and_keeps_nothing) {
  set_pref("telemetry_opt_in", true, dir_.path());
  // The factory returns null, as it would without a configured service. The queue must stay empty
  // even so, or it would fill up for a client that never comes.
  auto t = make(/*configured=*/false);
  t->track("a", Json::object());
  t->shutdown();
  EXPECT_TRUE(clients_.empty());
  EXPECT_EQ(t->queued(), 0u);
}

TEST_F(TelemetryQueue, events_carry_platform_and_version_unless_they_name_their_own) {
  set_pref("telemetry_opt_in", true, dir_.path());
  auto t = make();
  // The event names its own platform, so darwin stays and just the missing version is filled in.
  // The error event below names neither and gets both, along with its kind and stage as
  // properties.
  t->track("permissions.modal_shown", Json{{"platform", "darwin"}});
  t->track_error("subsystem_init", "audio", Json{{"exc_type", "runtime_error"}});
  ASSERT_EQ(clients_.size(), 1u);
  const auto& c = clients_[0]->captured;
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].properties, (Json{{"platform", "darwin"}, {"version", "1.2.3"}}));
  EXPECT_EQ(c[1].event, "error.caught");
  EXPECT_EQ(c[1].properties, (Json{{"platform", "linux"},
                                   {"version", "1.2.3"},
                                   {"kind", "subsystem_init"},
                                   {"stage", "audio"},
                                   {"exc_type", "runtime_error"}}));
}

TEST_F(TelemetryQueue, shutdown_sends_what_waits_when_opted_in_and_nothing_otherwise) {
  auto unanswered = make();
  unanswered->track("waiting", Json::object());
  // Without an answer, waiting events must not go out at the end either, so no client may be made
  // for them.
  unanswered->shutdown();
  EXPECT_EQ(clients_made_, 0);

  auto t = make();
  t->track("waiting", Json::object());
  set_pref("telemetry_opt_in", true, dir_.path());
  t->choice_changed(true);
  // No event is tracked between the yes and the shutdown, so the shutdown itself has to see to it
  // that the waiting event is delivered before the client closes.
  t->shutdown();
  ASSERT_EQ(clients_.size(), 1u);
  EXPECT_EQ(clients_[0]->events(), std::vector<std::string>{"waiting"});
  EXPECT_TRUE(clients_[0]->shut_down);
  t->track("late", Json::object());  // after shutdown nothing more goes out
  EXPECT_EQ(clients_[0]->events().size(), 1u);
}

TEST_F(TelemetryQueue, the_anonymous_id_is_kept_when_well_formed_and_replaced_otherwise) {
  struct Case {
    Json stored;
    bool kept;
  };
  // The right length is enough for a stored id to be kept: this one has an a where a generated id
  // has its 4. Replacing it would make a known installation look like a new one.
  const std::string good(32, 'a');
  for (const Case& c : {Case{nullptr, false}, Case{std::string(31, 'b'), false}, Case{std::string(33, 'c'), false},
                        Case{12345, false}, Case{good, true}}) {
    if (c.stored.is_null()) {
      set_pref("telemetry_anon_id", nullptr, dir_.path());
    } else {
      set_pref("telemetry_anon_id", c.stored, dir_.path());
    }
    const std::string id = load_or_create_anon_id(dir_.path());
    if (c.kept) {
      EXPECT_EQ(id, good);
    } else {
      // A new id is a random UUID of version 4 without hyphens: 12 digits, the 4, 3 digits, one of
      // 8, 9, a or b, and 15 digits, 32 in all.
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
      // The replacement has to be written back, or each start would report under another id.
      EXPECT_EQ(get_pref("telemetry_anon_id", nullptr, dir_.path()), id) << c.stored;
    }
  }
}

TEST_F(TelemetryQueue, a_page_error_becomes_one_exception_event_with_its_frames) {
  set_pref("telemetry_opt_in", true, dir_.path());
  auto t = make();
  FrontendException e;
  // The first frame names no platform and the second does, which shows below that javascript is a
  // default and not forced on every frame.
  e.frames = Json::array({Json{{"function", "f"}, {"filename", "app.js"}, {"lineno", 3}, {"colno", 4}, {"in_app", true}},
                          Json{{"function", "g"}, {"platform", "node"}}});
  e.source = "http://localhost:17873/assets/app.js";
  e.line = 3;
  e.active_tab = "audio";
  t->track_frontend_exception(e);
  // An exception with nothing set must still give an event. It has no frames, so its entry leaves
  // out the stack trace instead of carrying an empty one.
  t->track_frontend_exception(FrontendException{});
  ASSERT_EQ(clients_.size(), 1u);
  const auto& c = clients_[0]->captured;
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].event, "$exception");
  const Json& p = c[0].properties;
  // Neither name nor message was given, so both fall back to fixed texts. The column was left out
  // too and is sent as null, so the property is present either way.
  EXPECT_EQ(p["$exception_type"], "Error");
  EXPECT_EQ(p["$exception_message"], "(no message)");
  EXPECT_EQ(p["$exception_source"], "frontend");
  EXPECT_EQ(p["active_tab"], "audio");
  EXPECT_EQ(p["source_line"], 3);
  EXPECT_EQ(p["source_column"], nullptr);
  const Json& entry = p["$exception_list"][0];
  EXPECT_EQ(entry["mechanism"], (Json{{"type", "onerror"}, {"handled", false}}));
  EXPECT_EQ(entry["stacktrace"]["type"], "raw");
  EXPECT_EQ(entry["stacktrace"]["frames"][0]["platform"], "javascript");
  EXPECT_EQ(entry["stacktrace"]["frames"][1]["platform"], "node");
  EXPECT_FALSE(c[1].properties["$exception_list"][0].contains("stacktrace"));
}

TEST(TelemetryInstance, without_an_instance_the_free_functions_do_nothing) {
  // The instance is shared by the whole process, so it is cleared here rather than relying on what
  // ran before.
  set_telemetry_instance(nullptr);
  EXPECT_NO_THROW(track("x"));
  EXPECT_NO_THROW(track_error("k", "s"));
  EXPECT_NO_THROW(track_frontend_exception(FrontendException{}));
  EXPECT_NO_THROW(track_exception("runtime_error"));
}

TEST(TelemetryBackends, only_the_kind_of_a_backend_is_reported) {
  // A device is named by its owner, so the part after the colon is cut off, and a name that is not
  // on the list of known kinds, or is empty, becomes other.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"auto", "auto"},      {"wasapi-loopback", "wasapi-loopback"}, {"wasapi", "wasapi"},
      {"pulseaudio", "pulseaudio"}, {"jack", "jack"}, {"device:My Secret Mixer", "device"},
      {"device", "device"},  {"My Secret Mixer", "other"},           {"", "other"}};
  for (const auto& [backend, kind] : cases) EXPECT_EQ(audio_backend_kind(backend), kind) << backend;
}

TEST(FrontendExceptionInput, page_input_is_cut_typed_and_capped_and_never_refused) {
  Json frames = Json::array();
  frames.push_back("not a frame");
  // Every field here is missing or odd in its own way: an empty function becomes <anonymous>, a
  // line given as text becomes 0, a missing file name becomes empty and an in_app of 0 becomes
  // false.
  frames.push_back(Json{{"function", ""}, {"lineno", "12"}, {"colno", 7}, {"in_app", 0}});
  for (int i = 0; i < 78; ++i) frames.push_back(Json{{"function", std::string(300, 'f')}, {"filename", 5}});
  // Too long a text is cut, while a value of the wrong type counts as absent: 42 is no source and
  // "5" is no line number, but the column 9 is kept.
  const Json body{{"name", std::string(250, 'N')},
                  {"message", std::string(1200, 'm')},
                  {"source", 42},
                  {"line", "5"},
                  {"column", 9},
                  {"active_tab", std::string(100, 't')},
                  {"frames", frames}};
  const FrontendException e = web::api_telemetry::clean_frontend_exception(body);
  EXPECT_EQ(e.name.size(), 200u);
  EXPECT_EQ(e.message.size(), 1000u);
  EXPECT_FALSE(e.source.has_value());
  EXPECT_FALSE(e.line.has_value());
  EXPECT_EQ(e.column, 9);
  EXPECT_EQ(e.active_tab->size(), 80u);
  ASSERT_EQ(e.frames.size(), 49u);  // the first 50 elements, less the one that is not an object
  EXPECT_EQ(e.frames[0], (Json{{"function", "<anonymous>"}, {"filename", ""}, {"lineno", 0}, {"colno", 7},
                               {"in_app", false}}));
  EXPECT_EQ(e.frames[1]["function"].get<std::string>().size(), 200u);
  EXPECT_EQ(e.frames[1]["filename"], "");
  // These frames say nothing about in_app, and a missing value means true.
  EXPECT_EQ(e.frames[1]["in_app"], true);

  const FrontendException empty = web::api_telemetry::clean_frontend_exception(Json::object());
  EXPECT_EQ(empty.name, "");
  EXPECT_TRUE(empty.frames.empty());
  // Cutting counts characters, never splitting one.
  const FrontendException accented =
      web::api_telemetry::clean_frontend_exception(Json{{"active_tab", std::string(100, 'a') + "\xc3\xa9"}});
  EXPECT_EQ(*accented.active_tab, std::string(80, 'a'));
}

// Keeps what arrives through track, which is the one call the event route is checked for; the
// other two just have to exist.
struct RecordingSink : TelemetrySink {
  std::vector<std::pair<std::string, Json>> events;
  void track(const std::string& event, const Json& properties) override { events.emplace_back(event, properties); }
  void track_error(const std::string&, const std::string&, const Json&) override {}
  void shutdown() override {}
};

TEST(TelemetryEventRoute, only_tab_switches_pass_and_they_carry_only_a_known_tab) {
  web::Router router;
  web::api_telemetry::register_routes(router, web::RouteDeps{});
  // The route is given no telemetry in its dependencies, so the sink is reached through the
  // process-wide instance. The test keeps its own pointer to read the events after the instance is
  // cleared.
  auto sink = std::make_shared<RecordingSink>();
  set_telemetry_instance(sink);
  // Hands the request straight to the router, so no socket or running server is needed.
  auto post = [&](const std::string& body) {
    web::Request request;
    request.method = "POST";
    request.path = request.target = "/api/telemetry/event";
    request.body = body;
    request.headers.emplace_back("content-type", "application/json");
    const web::Response r = router.dispatch(request);
    return std::make_pair(r.status, Json::parse(r.body));
  };
  struct Case {
    std::string body;
    int status;
    Json answer;
  };
  const Json ok{{"status", "ok"}};
  // An unknown tab is still answered with ok, but its name is dropped. Null, an empty text and an
  // empty list count as no properties, while a text or list with something in it is refused.
  const std::vector<Case> cases = {
      {R"({"event": "nav.tab_switched", "properties": {"tab": "midi", "note": "my set list"}})", 200, ok},
      {R"({"event": "nav.tab_switched", "properties": {"tab": "My Secret Mixer"}})", 200, ok},
      {R"({"event": "nav.tab_switched", "properties": null})", 200, ok},
      {R"({"event": "nav.tab_switched", "properties": ""})", 200, ok},
      {R"({"event": "nav.tab_switched", "properties": []})", 200, ok},
      {R"({"event": "nav.tab_switched", "properties": "x"})", 400, Json{{"error", "'properties' must be an object"}}},
      {R"({"event": "nav.tab_switched", "properties": [1]})", 400, Json{{"error", "'properties' must be an object"}}},
      {R"({"event": "foo"})", 400, Json{{"error", "Unknown event"}}},
      {R"({})", 400, Json{{"error", "Unknown event"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(post(c.body), std::make_pair(c.status, c.answer)) << c.body;
  // Cleared before the checks, since a failed ASSERT leaves the test at once and would otherwise
  // leave the sink in place for later tests.
  set_telemetry_instance(nullptr);
  // The five requests answered with 200 arrive and the four refused ones do not. The first keeps
  // its tab and loses the note; the other four carry empty properties.
  ASSERT_EQ(sink->events.size(), 5u);
  EXPECT_EQ(sink->events[0], std::make_pair(std::string("nav.tab_switched"), Json{{"tab", "midi"}}));
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(sink->events[i].second, Json::object()) << i;
}

TEST(AnalyticsBatches, events_go_out_as_one_batch_with_the_token_and_stamped_properties) {
  test::FakeHttpServer service;
  service.answer(200, R"({"status": 1})");
  AnalyticsClientOptions options;
  options.host = service.url();
  options.token = "tok-123";
  options.stamped = Json{{"platform", "linux"}, {"early_access", false}};
  options.batch_size = 50;
  options.flush_interval_seconds = 3600;  // only a full batch or the shutdown sends
  auto client = start_batching_client(options);
  for (int i = 0; i < 120; ++i) client->capture("id-1", "e" + std::to_string(i), Json{{"n", i}, {"platform", "x"}});
  // The first 100 events fill two batches of 50. The remaining 20 fill none, so it is the shutdown
  // that has to send them within its five seconds.
  client->shutdown(5.0);
  const auto seen = service.seen();
  ASSERT_EQ(seen.size(), 3u);
  std::vector<std::size_t> sizes;
  // Runs on across the requests, so a lost, repeated or reordered event shows up even at the
  // border between two batches.
  int next = 0;
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/batch/");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    const Json body = Json::parse(request.body);
    EXPECT_EQ(body["api_key"], "tok-123");
    sizes.push_back(body["batch"].size());
    for (const Json& event : body["batch"]) {
      EXPECT_EQ(event["event"], "e" + std::to_string(next));
      EXPECT_EQ(event["distinct_id"], "id-1");
      // The stamped properties are defaults: the event's own platform x wins over linux, and
      // early_access is added because the event lacks it.
      EXPECT_EQ(event["properties"], (Json{{"platform", "x"}, {"early_access", false}, {"n", next}}));
      EXPECT_TRUE(std::regex_match(event["timestamp"].get<std::string>(),
                                   std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
      ++next;
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
}

TEST(AnalyticsBatches, a_service_that_never_answers_does_not_hold_the_shutdown) {
  test::FakeHttpServer service;
  service.stall();
  AnalyticsClientOptions options;
  options.host = service.url();
  options.batch_size = 1;
  auto client = start_batching_client(options);
  client->capture("id", "first", Json::object());
  // Waits until the first request has reached the server, so that the shutdown really meets a
  // transfer in progress and not an idle client.
  ASSERT_TRUE(test::wait_until([&] { return service.count() == 1; }));
  client->capture("id", "second", Json::object());
  client->shutdown(0.2);  // returns: the stalled transfer is aborted
  client->capture("id", "after", Json::object());
  // The second event was stuck behind the stalled transfer and the third came after the shutdown,
  // so the server has seen just the first request.
  EXPECT_EQ(service.count(), 1u);
}

}  // namespace
}  // namespace beatforge
