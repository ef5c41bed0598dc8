/*
 * Keeps the Engine.IO sessions and turns client packets into replies, without touching a socket.
 * Polling requests and WebSocket frames both end in handle_packet, which passes Socket.IO messages
 * to handle_socketio; replies go into the session's queue, and deliver() then answers a waiting
 * poll or wakes the socket, which collects them with take_ws. The newest show state sits in a slot
 * of its own beside the queue. One mutex guards the sessions and connections. Callbacks are
 * gathered in an Actions list under the lock and run after it is released, so a callback may call
 * back into the engine without deadlock.
 */
#include "web/engineio.h"

#include <random>

#include "core/json.h"

namespace beatforge::web {
namespace {

constexpr char RECORD_SEPARATOR = '\x1e';

EioPacket make_packet(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// The default covers code 6, used when the session limit is reached.
const char* error_message(int code) {
  switch (code) {
    case 0: return "Transport unknown";
    case 1: return "Session ID unknown";
    case 2: return "Bad handshake method";
    case 3: return "Bad request";
    case 4: return "Forbidden";
    case 5: return "Unsupported protocol version";
    default: return "Too many sessions";
  }
}

EioAnswer text_answer(std::string body) { return EioAnswer{200, "text/plain; charset=UTF-8", std::move(body)}; }

}  // namespace

std::string random_session_id() {
  // 22 characters of 6 random bits each: 132 bits from the system's random source.
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // One device per thread, so that concurrent callers need no lock around it.
  static thread_local std::random_device device;
  std::string id;
  while (id.size() < 22) {
    uint32_t bits = device();
    // Each 32-bit draw yields five characters and leaves its top 2 bits unused. Four draws give 20
    // characters and the fifth gives the last 2.
    for (int i = 0; i < 5 && id.size() < 22; ++i, bits >>= 6) id.push_back(alphabet[bits & 63]);
  }
  return id;
}

// The snapshot is pasted in unchanged, so it must already be valid JSON text. The wrapper takes 19
// characters, which the 20 reserved cover without a second allocation.
std::string state_update_packet(const std::string& snapshot_json) {
  std::string packet;
  packet.reserve(snapshot_json.size() + 20);
  packet += "42[\"state_update\",";
  packet += snapshot_json;
  packet += ']';
  return packet;
}

EngineIo::EngineIo(EngineIoOptions options, Clock clock, IdGenerator ids)
    : options_(options), clock_(std::move(clock)), ids_(std::move(ids)) {}

// Code 6 gives 503, code 4 gives 403, and codes 0 to 3 and 5 give 400.
EioAnswer EngineIo::error_answer(int code) {
  const int status = code > 5 ? 503 : (code == 4 ? 403 : 400);
  return EioAnswer{status, "application/json", dump_json(Json{{"code", code}, {"message", error_message(code)}})};
}

// An empty result means the request may go on. The version is tested first, so a request with both
// values wrong is told about the version.
std::optional<EioAnswer> EngineIo::check_query(const std::optional<std::string>& eio,
                                               const std::optional<std::string>& transport) {
  if (!eio || *eio != "4") return error_answer(5);
  if (!transport || (*transport != "polling" && *transport != "websocket")) return error_answer(0);
  return std::nullopt;
}

// Call this only after mutex_ is released: the callbacks may enter the engine again, and the mutex
// isn't recursive.
void EngineIo::run(Actions& actions) {
  for (auto& action : actions) action();
}

std::shared_ptr<EngineIo::Session> EngineIo::find(const std::string& sid) const {
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second;
}

// The intervals are kept in seconds but sent in milliseconds, so 25.0 becomes 25000. The leading
// "0" is the packet type for open.
std::string EngineIo::open_packet(const std::string& sid, bool upgrades) const {
  Json open{{"sid", sid},
            {"upgrades", upgrades ? Json::array({"websocket"}) : Json::array()},
            {"pingInterval", static_cast<long long>(options_.ping_interval * 1000)},
            {"pingTimeout", static_cast<long long>(options_.ping_timeout * 1000)},
            {"maxPayload", options_.max_payload}};
  return "0" + dump_json(open);
}

// The caller holds mutex_. Returns null when the limit is reached, and draws again if an id is
// already taken. The first ping falls due one full interval after creation.
std::shared_ptr<EngineIo::Session> EngineIo::create_session(Transport transport) {
  if (sessions_.size() >= options_.max_sessions) return nullptr;
  auto session = std::make_shared<Session>();
  do {
    session->sid = ids_();
  } while (sessions_.count(session->sid) != 0);
  session->transport = transport;
  session->next_ping_at = clock_() + options_.ping_interval;
  sessions_[session->sid] = session;
  return session;
}

// Safe to repeat: the erase finds nothing the second time and the function returns. The fields are
// cleared as well because callers may still hold the session pointer.
void EngineIo::close_session(const std::shared_ptr<Session>& session, Actions& actions) {
  if (sessions_.erase(session->sid) == 0) return;
  if (session->pending_poll) {
    // The client treats a close packet on its poll as the server closing the session.
    actions.push_back([respond = std::move(session->pending_poll)] { respond(text_answer("1")); });
    // A moved-from std::function has unspecified content, so it is emptied explicitly; other
    // methods test it to see whether a poll is waiting.
    session->pending_poll = nullptr;
  }
  for (uint64_t conn : {session->ws_conn, session->probe_conn}) {
    if (conn == 0) continue;
    conns_.erase(conn);
  }
  for (Notify* notify : {&session->ws_notify, &session->probe_notify}) {
    // Waking the sockets lets them learn of the end: their connection ids are gone from conns_, so
    // the next take_ws answers with close set.
    if (*notify) actions.push_back(std::move(*notify));
    *notify = nullptr;
  }
  session->queue.clear();
  session->state.reset();
}

// Joins the queued packets in order, with the state last, and empties both. Packets "2" and "3"
// become "2", the separator, "3". Callers first check that there is something to send, as the
// result would otherwise be an empty payload.
std::string EngineIo::drain_payload(Session& session) {
  std::string payload;
  auto append = [&payload](const std::string& packet) {
    if (!payload.empty()) payload.push_back(RECORD_SEPARATOR);
    payload += packet;
  };
  for (const auto& packet : session.queue) append(*packet);
  session.queue.clear();
  if (session.state) append(*session.state);
  session.state.reset();
  return payload;
}

// For a WebSocket one wake-up covers all packets until take_ws clears the flag, and the callback
// is copied because it is needed again. A poll can be answered once, so its responder is moved
// out. With no poll waiting, the packets stay for the next GET.
void EngineIo::deliver(Session& session, Actions& actions) {
  if (session.transport == Transport::websocket) {
    if (session.ws_notify && !session.ws_wake_pending) {
      session.ws_wake_pending = true;
      actions.push_back(session.ws_notify);
    }
    return;
  }
  if (!session.pending_poll || (session.queue.empty() && !session.state)) return;
  // The payload is drained here, under the lock, so the action can run later without touching the
  // session.
  actions.push_back([respond = std::move(session.pending_poll), body = drain_payload(session)] {
    respond(text_answer(body));
  });
  session.pending_poll = nullptr;
}

void EngineIo::enqueue(Session& session, EioPacket packet, Actions& actions) {
  session.queue.push_back(std::move(packet));
  deliver(session, actions);
}

// A GET with nothing to send is parked by moving respond into the session; answer then stays empty
// and the last line doesn't call it. The other branches set answer, which goes out after the lock
// is released. Replies to packets in a POST go through the queue to a GET, while the POST itself
// gets "ok".
void EngineIo::handle_polling(const std::string& method, const std::optional<std::string>& sid,
                              const std::string& body, Responder respond) {
  Actions actions;
  std::optional<EioAnswer> answer;
  {
    std::lock_guard lock(mutex_);
    if (!sid) {
      if (method != "GET") {
        answer = error_answer(2);
      } else if (auto session = create_session(Transport::polling)) {
        answer = text_answer(open_packet(session->sid, true));
      } else {
        answer = error_answer(6);
      }
    } else if (auto session = find(*sid); !session) {
      answer = error_answer(1);
    } else if (session->transport != Transport::polling) {
      answer = error_answer(3);
    } else if (method == "GET") {
      if (session->pending_poll) {
        // Two polls at once: the client is confused; end the session.
        close_session(session, actions);
        answer = error_answer(3);
      } else if (!session->queue.empty() || session->state) {
        answer = text_answer(drain_payload(*session));
      } else if (session->probed) {
        // Upgrading: release the client's poll so it can pause and switch.
        answer = text_answer("6");
      } else {
        session->pending_poll = std::move(respond);
      }
    } else if (method == "POST") {
      if (body.size() > options_.max_payload) {
        close_session(session, actions);
        answer = EioAnswer{413, "application/json", dump_json(Json{{"code", 3}, {"message", "Payload too large"}})};
      } else {
        bool ok = true;
        size_t start = 0;
        // The test is <= so that an empty body still yields one empty packet, which handle_packet
        // refuses. A body of "2", separator, "3" has size 3: the packets start at 0 and 2, and the
        // next start, 4, ends the loop. A trailing separator also yields an empty packet and is
        // refused.
        while (ok && start <= body.size()) {
          size_t end = body.find(RECORD_SEPARATOR, start);
          if (end == std::string::npos) end = body.size();
          ok = handle_packet(session, body.substr(start, end - start), actions);
          start = end + 1;
        }
        if (!ok) {
          close_session(session, actions);
          answer = error_answer(3);
        } else {
          answer = EioAnswer{200, "text/html", "ok"};
        }
      }
    } else {
      answer = error_answer(3);
    }
  }
  run(actions);
  if (answer) respond(std::move(*answer));
}

// The caller holds mutex_. A ping is answered with its own payload, so "2abc" gives "3abc". A pong
// sets ping_sent_at back to -1.0, which tick() reads as no pong outstanding. A close packet
// returns true because it is well formed, so callers can't take true to mean that the session
// still exists.
bool EngineIo::handle_packet(const std::shared_ptr<Session>& session, const std::string& packet, Actions& actions) {
  if (packet.empty()) return false;
  switch (packet[0]) {
    case '1': close_session(session, actions); return true;
    case '2': enqueue(*session, make_packet("3" + packet.substr(1)), actions); return true;
    case '3': session->ping_sent_at = -1.0; return true;
    case '4': return handle_socketio(*session, packet.substr(1), actions);
    case '5':
    case '6': return true;
    case 'b': return true;  // binary (base64) payloads are not used
    default: return false;
  }
}

bool EngineIo::handle_socketio(Session& session, const std::string& data, Actions& actions) {
  if (data.empty()) return false;
  const char type = data[0];
  std::string nsp = "/";
  if (data.size() > 1 && data[1] == '/') {
    const size_t comma = data.find(',', 1);
    // For "0/admin,{}" the comma is at 7, so six characters from position 1 give "/admin". Without
    // a comma the name runs to the end of the data.
    nsp = data.substr(1, (comma == std::string::npos ? data.size() : comma) - 1);
  }
  switch (type) {
    case '0':
      if (nsp != "/") {
        enqueue(session, make_packet("44" + nsp + ",{\"message\":\"Invalid namespace\"}"), actions);
      } else {
        // broadcast_state skips a session until this is set, so a client gets no show state before
        // it joins the default namespace.
        session.socket_connected = true;
        enqueue(session, make_packet("40" + dump_json(Json{{"sid", ids_()}})), actions);
      }
      return true;
    case '1':
      // Leaving the namespace stops the state packets but keeps the Engine.IO session and its
      // pings.
      if (nsp == "/") session.socket_connected = false;
      return true;
    case '2':
    case '3':
    case '5':
    case '6': return true;  // events and acknowledgements from the page are not used
    default: return false;
  }
}

std::optional<uint64_t> EngineIo::attach_websocket(const std::optional<std::string>& sid, Notify notify,
                                                   EioAnswer& refusal) {
  std::lock_guard lock(mutex_);
  // Ids start at 1, as 0 marks an absent connection in a session. A refused attempt uses up its id
  // too.
  const uint64_t conn = next_conn_++;
  if (!sid) {
    auto session = create_session(Transport::websocket);
    if (!session) {
      refusal = error_answer(6);
      return std::nullopt;
    }
    session->ws_conn = conn;
    session->ws_notify = std::move(notify);
    // Queued directly, without a wake-up, so it goes out with the next take_ws on this connection.
    session->queue.push_back(make_packet(open_packet(session->sid, false)));
    conns_[conn] = session->sid;
    return conn;
  }
  auto session = find(*sid);
  if (!session) {
    refusal = error_answer(1);
    return std::nullopt;
  }
  // A session can be upgraded once and by one probe at a time. Until the probe completes, the
  // transport stays polling.
  if (session->transport != Transport::polling || session->probe_conn != 0) {
    refusal = error_answer(3);
    return std::nullopt;
  }
  session->probe_conn = conn;
  session->probe_notify = std::move(notify);
  conns_[conn] = session->sid;
  return conn;
}

EngineIo::WsOutput EngineIo::ws_message(uint64_t conn, const std::string& text) {
  Actions actions;
  WsOutput out;
  {
    std::lock_guard lock(mutex_);
    auto it = conns_.find(conn);
    auto session = it == conns_.end() ? nullptr : find(it->second);
    if (!session) {
      out.close = true;
      return out;
    }
    if (session->probe_conn == conn) {
      if (text == "2probe") {
        // Returned directly and not queued, because the queue still belongs to the polling
        // transport at this stage.
        out.frames.push_back(make_packet("3probe"));
        session->probed = true;
        // Releases the parked poll with a no-op packet, so that the client can finish polling
        // before it switches.
        if (session->pending_poll) {
          actions.push_back([respond = std::move(session->pending_poll)] { respond(text_answer("6")); });
          session->pending_poll = nullptr;
        }
      } else if (text == "5" && session->probed) {
        session->transport = Transport::websocket;
        session->ws_conn = conn;
        session->ws_notify = std::move(session->probe_notify);
        session->probe_notify = nullptr;
        session->probe_conn = 0;
        session->probed = false;
        if (session->pending_poll) {
          actions.push_back([respond = std::move(session->pending_poll)] { respond(text_answer("6")); });
          session->pending_poll = nullptr;
        }
        // Transport and callback must be switched before this call; packets queued during the
        // upgrade then wake the new socket.
        deliver(*session, actions);
      } else {
        // Anything else during the probe is a broken upgrade: drop the probe, keep polling.
        conns_.erase(conn);
        session->probe_conn = 0;
        session->probed = false;
        session->probe_notify = nullptr;
        out.close = true;
      }
    } else if (!handle_packet(session, text, actions)) {
      close_session(session, actions);
      // Catches a close packet from the client: it was handled as valid, but its session has been
      // removed.
      out.close = true;
    } else if (sessions_.count(session->sid) == 0) {
      out.close = true;
    }
  }
  run(actions);
  return out;
}

EngineIo::WsOutput EngineIo::take_ws(uint64_t conn) {
  std::lock_guard lock(mutex_);
  WsOutput out;
  auto it = conns_.find(conn);
  auto session = it == conns_.end() ? nullptr : find(it->second);
  if (!session) {
    out.close = true;
    return out;
  }
  if (session->ws_conn != conn) return out;  // a probe: only direct replies
  // Cleared under the same lock that empties the queue, so a packet added afterwards triggers a
  // fresh wake-up and isn't left behind.
  session->ws_wake_pending = false;
  out.frames.assign(session->queue.begin(), session->queue.end());
  session->queue.clear();
  if (session->state) out.frames.push_back(std::move(session->state));
  session->state.reset();
  return out;
}

// Losing a probe only cancels the upgrade and polling goes on; losing the socket that carries the
// session ends it. An id that is already gone is ignored.
void EngineIo::ws_closed(uint64_t conn) {
  Actions actions;
  {
    std::lock_guard lock(mutex_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    auto session = find(it->second);
    conns_.erase(it);
    if (!session) return;
    if (session->probe_conn == conn) {
      session->probe_conn = 0;
      session->probed = false;
      session->probe_notify = nullptr;
    } else if (session->ws_conn == conn) {
      // Emptied first, so that close_session doesn't call back a socket that has already closed.
      session->ws_notify = nullptr;
      close_session(session, actions);
    }
  }
  run(actions);
}

void EngineIo::broadcast_state(EioPacket packet) {
  Actions actions;
  {
    std::lock_guard lock(mutex_);
    for (auto& [sid, session] : sessions_) {
      if (!session->socket_connected) continue;
      // Replaces an unsent state instead of queueing behind it: after three broadcasts between two
      // polls, the client receives just the third. Sessions share the text through the pointer.
      session->state = packet;
      deliver(*session, actions);
    }
  }
  run(actions);
}

void EngineIo::tick() {
  Actions actions;
  {
    std::lock_guard lock(mutex_);
    const double now = clock_();
    // Closing erases from sessions_, which would break the loop over it, so the sessions are
    // collected first and closed afterwards.
    std::vector<std::shared_ptr<Session>> late;
    for (auto& [sid, session] : sessions_) {
      // For a session created at 0 with the default options, the ping goes out at 25. A pong at 30
      // leaves the next ping due at 50; with no pong, the first tick after 45 closes the session.
      if (session->ping_sent_at >= 0.0 && now - session->ping_sent_at > options_.ping_timeout) {
        late.push_back(session);
      } else if (session->queue.size() > options_.max_queued_packets) {
        late.push_back(session);
      } else if (session->ping_sent_at < 0.0 && now >= session->next_ping_at) {
        session->ping_sent_at = now;
        session->next_ping_at = now + options_.ping_interval;
        enqueue(*session, make_packet("2"), actions);
      }
    }
    for (auto& session : late) close_session(session, actions);
  }
  run(actions);
}

size_t EngineIo::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// Counts sessions that joined the default namespace, whichever transport they use, so it can be
// lower than session_count().
size_t EngineIo::connected_count() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [sid, session] : sessions_) n += session->socket_connected ? 1 : 0;
  return n;
}

}  // namespace beatforge::web
