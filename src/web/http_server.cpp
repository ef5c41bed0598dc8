// The only translation unit of the server that includes Boost.Beast/Asio (slow to compile).
#include "web/http_server.h"

#include <atomic>
#include <cctype>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/threads.h"
#include "web/pages.h"
#include "web/request_guard.h"
#include "web/url.h"

namespace beatforge::web {
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view SOCKETIO_PREFIX = "/socket.io/";
constexpr std::string_view STATIC_PREFIX = "/static/";

// Converts fractional seconds to clock ticks for the Beast timers: 0.25 becomes 250 ms.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Response from_answer(const EioAnswer& answer) { return Response::text(answer.status, answer.body, answer.content_type); }

// Matches the bare path as well as everything below it, but not a longer name: "/socket.io" and
// "/socket.io/x" pass, "/socket.iox" does not.
bool is_socketio(const std::string& path) {
  return path.rfind(SOCKETIO_PREFIX, 0) == 0 || path == "/socket.io";
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(std::shared_ptr<const Router> r, std::shared_ptr<EngineIo> e, std::filesystem::path root, HttpServerOptions o)
      : router(std::move(r)), engine(std::move(e)), static_root(std::move(root)), options(o),
        ioc(options.io_threads), acceptor(ioc), workers(static_cast<size_t>(options.worker_threads)) {}

  std::shared_ptr<const Router> router;
  std::shared_ptr<EngineIo> engine;
  std::filesystem::path static_root;
  // Has to stay declared before ioc and workers, and ioc before acceptor: members are built in
  // declaration order, and those initialisers read options and ioc.
  HttpServerOptions options;
  net::io_context ioc;
  tcp::acceptor acceptor;
  net::thread_pool workers;
  std::atomic<size_t> connections{0};
  int port = 0;

  // Connections waiting for a request head, oldest first, each with what closes it.
  std::mutex idle_mutex;
  // Keys come from a growing counter, so begin() is the connection that has waited longest.
  std::map<uint64_t, std::function<void()>> idle;
  uint64_t next_idle_id = 1;

  uint64_t add_idle(std::function<void()> close) {
    std::lock_guard lock(idle_mutex);
    const uint64_t id = next_idle_id++;
    idle.emplace(id, std::move(close));
    return id;
  }
  // Harmless for an id that evict_oldest_idle has already taken out; the aborted read of an
  // evicted connection still ends up here.
  void remove_idle(uint64_t id) {
    std::lock_guard lock(idle_mutex);
    idle.erase(id);
  }
  // Closes the connection that has waited longest; false when none is idle.
  bool evict_oldest_idle() {
    std::function<void()> close;
    {
      std::lock_guard lock(idle_mutex);
      if (idle.empty()) return false;
      close = std::move(idle.begin()->second);
      idle.erase(idle.begin());
    }
    // Called after the lock is released, so the callback never runs with idle_mutex held.
    close();
    return true;
  }

  void accept();
  Response handle(Request request) const;
};

namespace {

using Impl = HttpServer::Impl;

// Counts a connection for as long as its session lives.
class ConnectionSlot {
 public:
  // Also keeps the server state alive. Copying is deleted so that each increment is matched by
  // exactly one decrement.
  explicit ConnectionSlot(std::shared_ptr<Impl> server) : server_(std::move(server)) { server_->connections++; }
  ~ConnectionSlot() { server_->connections--; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  Impl& server() const { return *server_; }

 private:
  std::shared_ptr<Impl> server_;
};

// Fields are put in with set, which replaces: a route's header wins over the content type above
// it, and the cache fields below win over whatever the route gave. prepare_payload comes last
// because it derives Content-Length from the finished body.
http::response<http::string_body> to_beast(Response response, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(response.status), version};
  res.set(http::field::server, "Beatforge");
  res.set(http::field::content_type, response.content_type);
  for (const auto& [name, value] : response.headers) res.set(name, value);
  // Nothing the dashboard serves may be cached by the browser or the embedded web view.
  res.set(http::field::cache_control, "no-store, must-revalidate");
  res.set(http::field::pragma, "no-cache");
  res.set(http::field::expires, "0");
  res.keep_alive(keep_alive);
  res.body() = std::move(response.body);
  res.prepare_payload();
  return res;
}

// Carries one WebSocket connection. Handlers run on the connection's strand, so the flags and
// outbox_ need no lock. Frames reach the peer through pump() alone, and the session lives as long
// as a pending handler holds a reference to it.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<Impl> server, beast::tcp_stream&& stream)
      : slot_(std::move(server)), ws_(std::move(stream)) {}

  void start(http::request<http::string_body> req, std::optional<std::string> sid) {
    req_ = std::move(req);
    EioAnswer refusal;
    // The engine keeps this callback, so it holds only a weak reference; a strong one would keep a
    // dead connection alive. It may fire on another thread, hence the post to the strand before
    // pump() touches any state.
    std::weak_ptr<WsSession> weak = weak_from_this();
    auto conn = slot_.server().engine->attach_websocket(sid, [weak] {
      if (auto self = weak.lock()) net::post(self->ws_.get_executor(), [self] { self->pump(); });
    }, refusal);
    // The engine is asked before the handshake, while a refusal can still go out as an ordinary
    // HTTP answer.
    if (!conn) {
      refuse(from_answer(refusal));
      return;
    }
    conn_ = *conn;
    ws_.read_message_max(slot_.server().options.body_limit);
    ws_.auto_fragment(false);  // a push goes out as one frame in one write
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = seconds(10);
    // Nothing received for this long ends the connection. Beast's own pings are off, so the
    // client's pongs to the Engine.IO pings have to keep it open: with the defaults one is due
    // within 25 + 20 = 45 s, under the 50 s limit.
    timeouts.idle_timeout = seconds(slot_.server().options.websocket_idle_timeout);
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::server, "Beatforge");
      res.set(http::field::cache_control, "no-store, must-revalidate");
      res.set(http::field::pragma, "no-cache");
      res.set(http::field::expires, "0");
    }));
    ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->fail();
      self->accepted_ = true;
      self->read();
      // Makes up for a wake-up that came during the handshake, which pump() dropped because
      // accepted_ was still false.
      self->pump();
    });
  }

 private:
  void refuse(const Response& response) {
    auto res = std::make_shared<http::response<http::string_body>>(to_beast(response, req_.version(), false));
    http::async_write(ws_.next_layer(), *res, [self = shared_from_this(), res](beast::error_code, size_t) {
      beast::error_code ignored;
      self->ws_.next_layer().socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  // One read is outstanding at a time and the next starts only after this message is handled.
  // Binary messages are discarded unread. Direct replies go to outbox_, so they leave before
  // anything still queued in the engine. Once closing_ is set no further read is started.
  void read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->fail();
      if (self->ws_.got_text()) {
        auto out = self->slot_.server().engine->ws_message(self->conn_, beast::buffers_to_string(self->in_.data()));
        for (auto& frame : out.frames) self->outbox_.push_back(std::move(frame));
        if (out.close) self->closing_ = true;
      }
      self->in_.consume(self->in_.size());
      self->pump();
      if (!self->closing_) self->read();
    });
  }

  // Writes one frame at a time; between writes it takes what the session queued, so a slow
  // reader only ever has the newest state waiting for it.
  void pump() {
    // Beast allows a single write in flight per stream. A call that arrives meanwhile can be
    // dropped, because the write's completion calls pump() again.
    if (!accepted_ || writing_ || closed_) return;
    if (outbox_.empty() && !closing_) {
      auto out = slot_.server().engine->take_ws(conn_);
      for (auto& frame : out.frames) outbox_.push_back(std::move(frame));
      if (out.close) closing_ = true;
    }
    // A close waits until outbox_ is empty, so frames handed over together with the close flag are
    // still sent.
    if (outbox_.empty()) {
      if (closing_) close();
      return;
    }
    writing_ = true;
    auto frame = outbox_.front();
    outbox_.pop_front();
    ws_.text(true);
    // The handler holds frame because the write refers to its bytes without copying them.
    ws_.async_write(net::buffer(*frame), [self = shared_from_this(), frame](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) return self->fail();
      self->pump();
    });
  }

  // The orderly end: the engine is told first, then the closing handshake runs, with the handler
  // keeping the session alive until it completes.
  void close() {
    if (closed_) return;
    closed_ = true;
    slot_.server().engine->ws_closed(conn_);
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
  }

  // The abrupt end after a failed handshake, read or write: the socket is closed without a closing
  // handshake.
  void fail() {
    closed_ = true;
    if (conn_ != 0) slot_.server().engine->ws_closed(conn_);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Declared first and so destroyed last: it holds the server state with the io_context, which has
  // to outlive the stream below.
  ConnectionSlot slot_;
  websocket::stream<beast::tcp_stream> ws_;
  http::request<http::string_body> req_;
  beast::flat_buffer in_;
  std::deque<EioPacket> outbox_;
  // 0 until attach_websocket has returned an id.
  uint64_t conn_ = 0;
  bool accepted_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

// Serves the requests of one HTTP connection in turn: read, route, write, then read again if it is
// kept alive. The next read starts only after the answer is written, so requests never overlap. An
// upgrade moves the stream into a WsSession, and this object ends with its last handler.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<Impl> server, tcp::socket&& socket) : slot_(std::move(server)), stream_(std::move(socket)) {}

  void start() {
    // The accept handler does not run on the new connection's strand; dispatch moves the first
    // read there.
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

 private:
  Impl& server() const { return slot_.server(); }

  void read() {
    // A Beast parser takes a single message, so each request needs a new one. buffer_ stays, since
    // it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server().options.header_limit));
    parser_->body_limit(server().options.body_limit);
    const double wait = requests_ == 0 ? server().options.request_head_timeout : server().options.idle_timeout;
    stream_.expires_after(seconds(wait));
    // Holds a weak reference so that the idle table never keeps a connection alive. Closing the
    // socket aborts the pending read, which on_read() then treats as a quiet end.
    idle_id_ = server().add_idle([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        net::post(self->stream_.get_executor(), [self] {
          beast::error_code ignored;
          self->stream_.socket().close(ignored);
        });
      }
    });
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->server().remove_idle(self->idle_id_);
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted) {
      return shutdown();
    }
    // After an oversized or malformed request the position of the next one in the stream is
    // unknown, so these answers always close the connection.
    if (ec == http::error::body_limit) return answer_and_close(standard_error_response(413));
    if (ec == http::error::header_limit) return answer_and_close(standard_error_response(431));
    if (ec) {
      if (ec == net::error::eof || ec == net::error::connection_reset) return shutdown();
      return answer_and_close(standard_error_response(400));
    }
    // No deadline runs while the request is being answered: a long poll may wait, and a WebSocket
    // takes the stream over with time-outs of its own.
    stream_.expires_never();
    ++requests_;
    http::request<http::string_body> req = parser_->release();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    route(std::move(req));
  }

  void route(http::request<http::string_body> req) {
    Request request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    const auto [raw_path, raw_query] = split_target(request.target);
    const auto decoded = percent_decode(raw_path);
    if (!decoded) return answer(standard_error_response(400));
    request.path = *decoded;
    request.query = parse_query(raw_query);
    for (const auto& field : req) request.headers.emplace_back(lower(std::string(field.name_string())), std::string(field.value()));

    const bool socketio = is_socketio(request.path);
    // The guard comes before any Engine.IO, static or route handling, so a refused request reaches
    // none of them.
    if (auto refused = guard_status(request, server().port, socketio)) {
      return answer(standard_error_response(*refused));
    }
    if (socketio) return engine_io(std::move(req), request);
    if (request.path.rfind(STATIC_PREFIX, 0) == 0 && request.method == "GET") {
      return answer(static_response(server().static_root, raw_path.substr(STATIC_PREFIX.size())));
    }
    request.body = std::move(req.body());

    Router::Match match;
    if (server().router->find(request.method, request.path, match) == Router::Lookup::found && match.options.slow) {
      // Slow routes (scans, discovery, calibration) never hold an I/O thread.
      net::post(server().workers, [self = shared_from_this(), request = std::move(request)]() mutable {
        Response response = self->server().handle(std::move(request));
        // The stream belongs to the strand, so the worker only computes the response and posts it
        // back. The captured self keeps the connection alive meanwhile.
        net::post(self->stream_.get_executor(),
                  [self, response = std::move(response)]() mutable { self->answer(std::move(response)); });
      });
      return;
    }
    answer(server().handle(std::move(request)));
  }

  void engine_io(http::request<http::string_body> req, const Request& request) {
    if (auto bad = EngineIo::check_query(request.query_value("EIO"), request.query_value("transport"))) {
      return answer(from_answer(*bad));
    }
    const auto sid = request.query_value("sid");
    if (websocket::is_upgrade(req)) {
      if (request.query_value("transport") != "websocket") return answer(from_answer(EngineIo::error_answer(3)));
      // The stream is gone from this object after the move, so nothing here may read, write or
      // answer any more.
      auto ws = std::make_shared<WsSession>(slot_server(), std::move(stream_));
      ws->start(std::move(req), sid);
      return;
    }
    if (request.query_value("transport") != "polling") return answer(from_answer(EngineIo::error_answer(3)));
    // The answer can come at once or much later from another thread; the post brings it back to
    // the strand. The callback's reference to self is what keeps the connection alive during a
    // long poll.
    server().engine->handle_polling(request.method, sid, req.body(), [self = shared_from_this()](EioAnswer result) {
      net::post(self->stream_.get_executor(), [self, result = std::move(result)] { self->answer(from_answer(result)); });
    });
  }

  std::shared_ptr<Impl> slot_server() const { return server().shared_from_this(); }

  void answer(Response response) { write(std::move(response), keep_alive_); }
  void answer_and_close(Response response) { write(std::move(response), false); }

  void write(Response response, bool keep_alive) {
    // Taken out before to_beast consumes the response. It runs once the write has completed, even
    // with an error, and on the I/O thread.
    auto after = std::move(response.after_send);
    auto res = std::make_shared<http::response<http::string_body>>(to_beast(std::move(response), version_, keep_alive));
    stream_.expires_after(seconds(server().options.idle_timeout));
    http::async_write(stream_, *res, [self = shared_from_this(), res, after = std::move(after)](
                                         beast::error_code ec, size_t) {
      if (after) {
        try {
          after();
        } catch (...) {
          // A follow-up action never takes the I/O thread down.
        }
      }
      if (ec || !res->keep_alive()) return self->shutdown();
      self->read();
    });
  }

  // Ends the sending side only; the socket itself closes when the last handler lets go of the
  // session.
  void shutdown() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  ConnectionSlot slot_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // 11 stands for HTTP/1.1 and is used to answer a first request that could not be parsed.
  unsigned version_ = 11;
  bool keep_alive_ = false;
  uint64_t requests_ = 0;
  uint64_t idle_id_ = 0;
};

}  // namespace

// Runs on an I/O thread for ordinary routes and on a worker for slow ones, possibly several at
// once.
Response HttpServer::Impl::handle(Request request) const {
  return dispatch_reporting_errors(*router, std::move(request));
}

void HttpServer::Impl::accept() {
  // Each connection gets its own strand, so its handlers never run at the same time although
  // several threads run ioc.
  acceptor.async_accept(net::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      // At the cap a silent connection makes room; only when every connection is busy is
      // the newcomer refused.
      if (self->connections.load() >= self->options.max_connections && !self->evict_oldest_idle()) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        // Replies and pushes are written whole; waiting for the peer's delayed ACK before the
        // last segment (Nagle) would hold every push back by about 40 ms.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<HttpSession>(self, std::move(socket))->start();
      }
    }
    if (self->acceptor.is_open()) self->accept();
  });
}

HttpServer::HttpServer(std::shared_ptr<const Router> router, std::shared_ptr<EngineIo> engine,
                       std::filesystem::path static_root, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(router), std::move(engine), std::move(static_root), options)) {}

// Drops this object's reference only. The I/O threads started by run() hold their own, so serving
// goes on.
HttpServer::~HttpServer() = default;

void HttpServer::listen(const std::string& host, int port) {
  const tcp::endpoint endpoint(net::ip::make_address(host), static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol());
  // Lets a restart bind while the previous run's connections sit in TIME_WAIT.
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(net::socket_base::max_listen_connections);
  // Read back from the socket because port 0 lets the system choose one; the request guard is
  // given this number.
  impl_->port = impl_->acceptor.local_endpoint().port();
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::run() {
  // Needs listen() first: an acceptor that is not open fails at once and is not armed again. The
  // pending accept also gives ioc work, without which the threads would return immediately.
  impl_->accept();
  for (int i = 0; i < impl_->options.io_threads; ++i) {
    start_daemon_thread("beatforge-web", [impl = impl_] { impl->ioc.run(); });
  }
}

}  // namespace beatforge::web
