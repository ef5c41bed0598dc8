/*
 * Tests the Engine.IO session logic with no network: requests go in as method, session id and
 * body, WebSocket frames as strings. Rig owns the engine together with the clock and id source it
 * reads, so a test moves time by setting a number, calls tick() to let timers act, and can predict
 * session ids. A typical test opens a session by polling, sends the Socket.IO connect, then
 * broadcasts or posts packets and checks the answers. Polling answers arrive through a callback,
 * possibly after the request has returned, while queued WebSocket output is collected with
 * take_ws.
 */
#include "web/engineio.h"

#include <gtest/gtest.h>

#include <set>

#include "core/json.h"

namespace beatforge::web {
namespace {

// A polling/WebSocket client of the session logic with a clock the test moves.
struct Rig {
  // In seconds, whereas the open packet states its ping times in milliseconds.
  double now = 0.0;
  // Incremented before use, so the first id is "id1". A connected session takes two ids: one at
  // the handshake, one at the Socket.IO connect.
  int next_id = 0;
  // Both lambdas capture this, so a Rig must stay where it was built: a copy's engine would read
  // the old object's clock and counter. The engine is declared after now and next_id so that both
  // are initialised before it can ask for them.
  EngineIo engine{EngineIoOptions{}, [this] { return now; }, [this] { return "id" + std::to_string(++next_id); }};

  struct Pending {
    bool answered = false;
    EioAnswer answer;
  };

  // The callback and the caller share one Pending, because a held poll is answered by a later
  // engine call. The callback's own share keeps the storage valid even if the test has dropped its
  // pointer.
  std::shared_ptr<Pending> request(const std::string& method, std::optional<std::string> sid, const std::string& body = "") {
    auto pending = std::make_shared<Pending>();
    engine.handle_polling(method, sid, body, [pending](EioAnswer a) {
      pending->answered = true;
      pending->answer = std::move(a);
    });
    return pending;
  }
  // For requests that must be answered before handle_polling returns. It uses EXPECT because
  // ASSERT_* cannot be used in a function that returns a value; an unanswered request yields a
  // default EioAnswer and the test carries on.
  EioAnswer now_answer(const std::string& method, std::optional<std::string> sid, const std::string& body = "") {
    auto p = request(method, sid, body);
    EXPECT_TRUE(p->answered) << method << " " << sid.value_or("-") << " " << body;
    return p->answer;
  }
  // Handshake + Socket.IO connect over polling; returns the sid.
  std::string connected_polling_session() {
    const EioAnswer open = now_answer("GET", std::nullopt);
    // substr(1) drops the packet type digit 0 that stands before the JSON.
    const std::string sid = Json::parse(open.body.substr(1))["sid"];
    EXPECT_EQ(now_answer("POST", sid, "40").body, "ok");
    // Fetching the connect reply also empties the queue, so the next poll of this session finds
    // nothing waiting and is held.
    const std::string connect = now_answer("GET", sid).body;
    EXPECT_EQ(connect.rfind("40{\"sid\":\"id", 0), 0u) << connect;
    return sid;
  }
};

EioPacket packet(const std::string& text) { return std::make_shared<const std::string>(text); }

TEST(EngineIo, query_checks_answer_with_the_protocol_error_codes) {
  // Status 0 marks a query that passes, for which check_query returns an empty optional.
  struct Case {
    std::optional<std::string> eio, transport;
    int status;
    std::string body;
  } cases[] = {
      {"4", "polling", 0, ""},
      {"4", "websocket", 0, ""},
      {"3", "polling", 400, R"({"code":5,"message":"Unsupported protocol version"})"},
      {std::nullopt, "polling", 400, R"({"code":5,"message":"Unsupported protocol version"})"},
      {"4", "flashsocket", 400, R"({"code":0,"message":"Transport unknown"})"},
      {"4", std::nullopt, 400, R"({"code":0,"message":"Transport unknown"})"},
  };
  for (const auto& c : cases) {
    const auto answer = EngineIo::check_query(c.eio, c.transport);
    if (c.status == 0) {
      EXPECT_FALSE(answer.has_value());
    } else {
      // ASSERT, since the next two lines dereference the optional.
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->body, c.body);
    }
  }
}

TEST(EngineIo, polling_handshake_opens_a_session_with_the_standard_open_packet) {
  Rig rig;
  const EioAnswer open = rig.now_answer("GET", std::nullopt);
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body,
            R"(0{"sid":"id1","upgrades":["websocket"],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
  EXPECT_EQ(rig.engine.session_count(), 1u);
}

TEST(EngineIo, requests_that_cannot_be_served_get_the_standard_errors) {
  Rig rig;
  // The PUT row needs a live session; with an unknown id it would get code 1 instead of code 3.
  const std::string sid = rig.connected_polling_session();
  struct Case {
    std::string method;
    std::optional<std::string> sid;
    int status;
    std::string body;
  } cases[] = {
      {"POST", std::nullopt, 400, R"({"code":2,"message":"Bad handshake method"})"},
      {"GET", std::string("nope"), 400, R"({"code":1,"message":"Session ID unknown"})"},
      {"POST", std::string("nope"), 400, R"({"code":1,"message":"Session ID unknown"})"},
      {"PUT", sid, 400, R"({"code":3,"message":"Bad request"})"},
  };
  for (const auto& c : cases) {
    const EioAnswer a = rig.now_answer(c.method, c.sid, "3");
    EXPECT_EQ(a.status, c.status) << c.method;
    EXPECT_EQ(a.body, c.body) << c.method;
  }
}

TEST(EngineIo, long_poll_is_held_until_a_packet_is_queued) {
  Rig rig;
  const std::string sid = rig.connected_polling_session();
  // Nothing is queued at this point, so the request stays open; the broadcast below answers it
  // before returning.
  auto poll = rig.request("GET", sid);
  EXPECT_FALSE(poll->answered);
  rig.engine.broadcast_state(packet(R"(42["state_update",{"tick":1}])"));
  ASSERT_TRUE(poll->answered);
  EXPECT_EQ(poll->answer.body, R"(42["state_update",{"tick":1}])");
}

TEST(EngineIo, queued_packets_are_joined_with_the_record_separator) {
  Rig rig;
  const std::string sid = rig.connected_polling_session();
  // A ping, a Socket.IO disconnect and a new connect in one body. The ping brings the pong "3",
  // the disconnect brings nothing, and the connect takes id3 after id1 and id2. The literals are
  // split because "\x1e41" would be read as one longer hex escape.
  EXPECT_EQ(rig.now_answer("POST", sid, "2\x1e" "41\x1e" "40").body, "ok");
  EXPECT_EQ(rig.now_answer("GET", sid).body, "3\x1e" "40{\"sid\":\"id3\"}");
}

TEST(EngineIo, slow_session_keeps_only_the_newest_state) {
  Rig rig;
  const std::string sid = rig.connected_polling_session();
  // No poll is open, so each state replaces the one still waiting; 1 to 4 are dropped and the poll
  // gets 5 alone.
  for (int i = 1; i <= 5; ++i) rig.engine.broadcast_state(packet("42[\"state_update\"," + std::to_string(i) + "]"));
  EXPECT_EQ(rig.now_answer("GET", sid).body, "42[\"state_update\",5]");
}

TEST(EngineIo, state_goes_only_to_sessions_whose_socket_connected) {
  Rig rig;
  // Handshake without the "40" connect: the session exists but its socket is not connected, so the
  // broadcast leaves nothing for the poll to fetch.
  const std::string open = rig.now_answer("GET", std::nullopt).body;
  const std::string sid = Json::parse(open.substr(1))["sid"];
  rig.engine.broadcast_state(packet("42[\"state_update\",1]"));
  auto poll = rig.request("GET", sid);
  EXPECT_FALSE(poll->answered);
  EXPECT_EQ(rig.engine.connected_count(), 0u);
}

TEST(EngineIo, second_concurrent_poll_is_refused_and_closes_the_session) {
  Rig rig;
  const std::string sid = rig.connected_polling_session();
  auto first = rig.request("GET", sid);
  const EioAnswer second = rig.now_answer("GET", sid);
  EXPECT_EQ(second.status, 400);
  ASSERT_TRUE(first->answered);
  // "1" is the Engine.IO close packet, so the held poll is released rather than left hanging when
  // its session goes.
  EXPECT_EQ(first->answer.body, "1");
  EXPECT_EQ(rig.engine.session_count(), 0u);
}

TEST(EngineIo, socketio_connect_to_another_namespace_is_refused) {
  Rig rig;
  const std::string open = rig.now_answer("GET", std::nullopt).body;
  const std::string sid = Json::parse(open.substr(1))["sid"];
  // The refusal travels as a queued "44" packet; the POST itself is accepted and the session still
  // serves the next poll.
  EXPECT_EQ(rig.now_answer("POST", sid, "40/admin,{\"token\":1}").body, "ok");
  EXPECT_EQ(rig.now_answer("GET", sid).body, R"(44/admin,{"message":"Invalid namespace"})");
  EXPECT_EQ(rig.engine.connected_count(), 0u);
}

TEST(EngineIo, client_events_and_binary_are_ignored_but_malformed_packets_close_only_that_session) {
  Rig rig;
  const std::string keep = rig.connected_polling_session();
  const std::string bad = rig.connected_polling_session();
  // An event, a binary packet (prefix b) and a noop in one payload: all are accepted without an
  // effect.
  EXPECT_EQ(rig.now_answer("POST", keep, "42[\"hello\",1]\x1e" "bAQID\x1e" "6").body, "ok");
  // A refused packet closes its session, so each body gets a new one. In "4x" the message type is
  // valid but the Socket.IO type after it is not.
  for (const std::string body : {"9", "", "4x"}) {
    const std::string sid = rig.connected_polling_session();
    EXPECT_EQ(rig.now_answer("POST", sid, body).status, 400) << body;
  }
  EXPECT_EQ(rig.now_answer("POST", bad, "4").status, 400);
  // Five sessions were opened and four closed by their own bad packet; keep is the one left.
  EXPECT_EQ(rig.engine.session_count(), 1u);
  EXPECT_EQ(rig.now_answer("POST", keep, "3").body, "ok");
}

TEST(EngineIo, oversized_post_is_413_and_closes_the_session) {
  Rig rig;
  const std::string sid = rig.connected_polling_session();
  // One byte more than the maxPayload of 1000000 announced in the open packet.
  const EioAnswer a = rig.now_answer("POST", sid, std::string(1000001, 'x'));
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(rig.engine.session_count(), 0u);
}

TEST(EngineIo, server_pings_every_interval_and_drops_a_session_without_pong) {
  Rig rig;
  const std::string sid = rig.connected_polling_session();
  // The session opened at 0 and the interval is 25 s, so a tick at 24.9 must queue nothing and the
  // poll is held.
  rig.now = 24.9;
  rig.engine.tick();
  auto poll = rig.request("GET", sid);
  EXPECT_FALSE(poll->answered);
  rig.now = 25.0;
  rig.engine.tick();
  ASSERT_TRUE(poll->answered);
  EXPECT_EQ(poll->answer.body, "2");
  EXPECT_EQ(rig.now_answer("POST", sid, "3").body, "ok");
  // 49.9 is also past 25 + 20 = 45, so the session would be gone by now had the pong not cleared
  // the time-out.
  rig.now = 49.9;  // answered: no time-out, next ping at 50
  rig.engine.tick();
  EXPECT_EQ(rig.engine.session_count(), 1u);
  rig.now = 50.0;
  rig.engine.tick();
  auto unanswered = rig.request("GET", sid);
  ASSERT_TRUE(unanswered->answered);
  EXPECT_EQ(unanswered->answer.body, "2");
  rig.now = 70.1;  // no pong within 20 s
  rig.engine.tick();
  EXPECT_EQ(rig.engine.session_count(), 0u);
  EXPECT_EQ(rig.now_answer("GET", sid).body, R"({"code":1,"message":"Session ID unknown"})");
}

TEST(EngineIo, idle_polling_session_is_dropped_after_the_ping_timeout) {
  Rig rig;
  rig.connected_polling_session();
  rig.now = 25.0;
  rig.engine.tick();  // ping queued, never fetched
  // The time-out runs from the ping at 25 although the client never fetched it: 25 + 20 = 45, and
  // 45.5 is past that.
  rig.now = 45.5;
  rig.engine.tick();
  EXPECT_EQ(rig.engine.session_count(), 0u);
}

TEST(EngineIo, websocket_upgrade_probes_releases_the_poll_and_moves_the_session) {
  Rig rig;
  const std::string sid = rig.connected_polling_session();
  auto poll = rig.request("GET", sid);
  int wakes = 0;
  EioAnswer refusal;
  // The connection is empty on refusal, with the reason in refusal. The callback tells the
  // socket's owner that there is output to collect with take_ws.
  const auto conn = rig.engine.attach_websocket(sid, [&wakes] { ++wakes; }, refusal);
  ASSERT_TRUE(conn.has_value());

  // The probe reply comes back in the result of ws_message itself, not through take_ws. The held
  // poll is released with the noop "6" so that the client can finish polling before it sends "5".
  auto reply = rig.engine.ws_message(*conn, "2probe");
  ASSERT_EQ(reply.frames.size(), 1u);
  EXPECT_EQ(*reply.frames[0], "3probe");
  ASSERT_TRUE(poll->answered);
  EXPECT_EQ(poll->answer.body, "6");
  // Until the switch, a new poll is released at once with a noop.
  EXPECT_EQ(rig.now_answer("GET", sid).body, "6");

  // Broadcast between probe and switch: the state must not be lost, so it is delivered over the
  // WebSocket once "5" has completed the upgrade.
  rig.engine.broadcast_state(packet("42[\"state_update\",7]"));
  EXPECT_TRUE(rig.engine.ws_message(*conn, "5").frames.empty());
  EXPECT_EQ(wakes, 1);
  auto out = rig.engine.take_ws(*conn);
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(*out.frames[0], "42[\"state_update\",7]");
  EXPECT_FALSE(out.close);
  EXPECT_EQ(rig.now_answer("GET", sid).status, 400);

  // After the switch the socket is the session's sole transport, so closing it ends the session.
  rig.engine.ws_closed(*conn);
  EXPECT_EQ(rig.engine.session_count(), 0u);
}

TEST(EngineIo, failed_probe_leaves_the_session_on_polling) {
  Rig rig;
  const std::string sid = rig.connected_polling_session();
  EioAnswer refusal;
  const auto conn = rig.engine.attach_websocket(sid, [] {}, refusal);
  ASSERT_TRUE(conn.has_value());
  // Closed before "5" was sent, so the session survives and later states still go to its polls.
  rig.engine.ws_closed(*conn);
  rig.engine.broadcast_state(packet("42[\"state_update\",1]"));
  EXPECT_EQ(rig.now_answer("GET", sid).body, "42[\"state_update\",1]");
}

TEST(EngineIo, websocket_only_session_starts_with_an_open_packet_without_upgrades) {
  Rig rig;
  EioAnswer refusal;
  // With no session id the WebSocket opens a session of its own; its open packet lists no
  // upgrades, as there is nothing left to upgrade to.
  const auto conn = rig.engine.attach_websocket(std::nullopt, [] {}, refusal);
  ASSERT_TRUE(conn.has_value());
  auto out = rig.engine.take_ws(*conn);
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(*out.frames[0],
            R"(0{"sid":"id1","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
  rig.engine.ws_message(*conn, "40");
  out = rig.engine.take_ws(*conn);
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(*out.frames[0], R"(40{"sid":"id2"})");
  // Malformed: the session closes and the socket is told to close.
  EXPECT_TRUE(rig.engine.ws_message(*conn, "zzz").close);
  EXPECT_EQ(rig.engine.session_count(), 0u);
  // The connection handle still answers after its session is gone, so the socket's owner learns
  // here too that it must close.
  EXPECT_TRUE(rig.engine.take_ws(*conn).close);
}

TEST(EngineIo, websocket_refusals_for_unknown_or_already_upgraded_sessions) {
  Rig rig;
  EioAnswer refusal;
  EXPECT_FALSE(rig.engine.attach_websocket(std::string("nope"), [] {}, refusal).has_value());
  EXPECT_EQ(refusal.body, R"({"code":1,"message":"Session ID unknown"})");
  const std::string sid = rig.connected_polling_session();
  ASSERT_TRUE(rig.engine.attach_websocket(sid, [] {}, refusal).has_value());
  // The first socket has not even probed yet, but while it is attached a second one is refused.
  EXPECT_FALSE(rig.engine.attach_websocket(sid, [] {}, refusal).has_value());
  EXPECT_EQ(refusal.status, 400);
}

TEST(EngineIo, session_count_is_bounded) {
  EngineIoOptions options;
  options.max_sessions = 2;
  int n = 0;
  // Sessions count towards the limit from the handshake on; none of these sends a Socket.IO
  // connect, and the third still gets 503.
  EngineIo engine(options, [] { return 0.0; }, [&n] { return "s" + std::to_string(++n); });
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    engine.handle_polling("GET", std::nullopt, "", [&statuses](EioAnswer a) { statuses.push_back(a.status); });
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 503}));
}

TEST(EngineIo, session_ids_are_long_url_safe_and_distinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = random_session_id();
    EXPECT_EQ(id.size(), 22u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(id);
  }
  // The set drops duplicates, so 200 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace beatforge::web
