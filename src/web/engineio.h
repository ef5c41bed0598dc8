#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace beatforge::web {

// Engine.IO v4 sessions with the Socket.IO v5 default namespace on top, without sockets:
// the HTTP/WebSocket layer hands requests and frames in and moves the answers out, so every
// protocol rule here is tested with plain values and an injected clock.
struct EngineIoOptions {
  double ping_interval = 25.0;  // seconds between server pings
  double ping_timeout = 20.0;   // seconds a pong may take
  size_t max_payload = 1000000;
  size_t max_sessions = 256;
  size_t max_queued_packets = 512;  // a session that falls this far behind is closed
};

// An HTTP answer of the polling transport (and of refused handshakes).
struct EioAnswer {
  int status = 200;
  std::string content_type = "text/plain; charset=UTF-8";
  std::string body;
};

using EioPacket = std::shared_ptr<const std::string>;

class EngineIo {
 public:
  using Clock = std::function<double()>;  // monotonic seconds
  using IdGenerator = std::function<std::string()>;
  using Responder = std::function<void(EioAnswer)>;
  using Notify = std::function<void()>;

  EngineIo(EngineIoOptions options, Clock clock, IdGenerator ids);

  // The query checks every Engine.IO request passes first (EIO=4, a known transport).
  static std::optional<EioAnswer> check_query(const std::optional<std::string>& eio,
                                              const std::optional<std::string>& transport);
  static EioAnswer error_answer(int code);

  // Polling transport. `handle_polling` takes the method, the sid query value (if any) and
  // the body. `respond` is called exactly once with the answer: at once, or later for a long
  // poll, from whichever thread queues the packets (never while a lock is held).
  void handle_polling(const std::string& method, const std::optional<std::string>& sid, const std::string& body,
                      Responder respond);

  // WebSocket transport: called before the upgrade is accepted. With a sid it starts the
  // upgrade of that polling session; without one it opens a WebSocket-only session. On
  // success returns the connection id; `notify` is called (at most once per take_ws) when
  // there is something to send. On failure `refusal` holds the HTTP answer.
  std::optional<uint64_t> attach_websocket(const std::optional<std::string>& sid, Notify notify, EioAnswer& refusal);

  struct WsOutput {
    std::vector<EioPacket> frames;  // one text frame each
    bool close = false;             // the session is gone: close the socket
  };
  // A text frame received on a connection; returns what to send right away on it.
  WsOutput ws_message(uint64_t conn, const std::string& text);
  // Everything queued for a connection (and clears its wake-up).
  WsOutput take_ws(uint64_t conn);
  void ws_closed(uint64_t conn);

  // Hands the newest "state_update" packet to every connected socket; a session that has
  // not sent the previous one yet keeps only this one.
  void broadcast_state(EioPacket packet);
  // Sends due pings and closes sessions whose pong is late. Called about ten times a second.
  void tick();

  size_t session_count() const;
  size_t connected_count() const;

 private:
  enum class Transport { polling, websocket };
  struct Session {
    std::string sid;
    Transport transport = Transport::polling;
    std::deque<EioPacket> queue;
    EioPacket state;  // newest state packet not yet sent
    Responder pending_poll;
    uint64_t probe_conn = 0;  // WebSocket probing an upgrade
    bool probed = false;      // "3probe" sent
    uint64_t ws_conn = 0;     // WebSocket carrying the session
    Notify ws_notify;
    Notify probe_notify;
    bool ws_wake_pending = false;
    bool socket_connected = false;
    double next_ping_at = 0.0;
    double ping_sent_at = -1.0;  // waiting for a pong since then
  };
  using Actions = std::vector<std::function<void()>>;

  std::shared_ptr<Session> find(const std::string& sid) const;
  std::string open_packet(const std::string& sid, bool upgrades) const;
  std::shared_ptr<Session> create_session(Transport transport);
  void close_session(const std::shared_ptr<Session>& session, Actions& actions);
  void enqueue(Session& session, EioPacket packet, Actions& actions);
  void deliver(Session& session, Actions& actions);
  std::string drain_payload(Session& session);
  // Handles one Engine.IO packet from the client; false when it was malformed.
  bool handle_packet(const std::shared_ptr<Session>& session, const std::string& packet, Actions& actions);
  bool handle_socketio(Session& session, const std::string& data, Actions& actions);
  static void run(Actions& actions);

  EngineIoOptions options_;
  Clock clock_;
  IdGenerator ids_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<uint64_t, std::string> conns_;  // WebSocket connection → sid
  uint64_t next_conn_ = 1;
};

// A session or socket id: 128 random bits, URL-safe base64 without padding.
std::string random_session_id();

// `42["state_update",<json text>]`
std::string state_update_packet(const std::string& snapshot_json);

}  // namespace beatforge::web
