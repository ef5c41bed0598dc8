#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "web/engineio.h"
#include "web/router.h"

namespace beatforge::web {

struct HttpServerOptions {
  size_t max_connections = 512;
  size_t header_limit = 8 * 1024;
  size_t body_limit = 1024 * 1024;  // request bodies and WebSocket messages
  double idle_timeout = 60.0;       // seconds a keep-alive connection may sit between requests
  double request_head_timeout = 5.0;  // seconds a new connection has to send its first request head
  double websocket_idle_timeout = 50.0;  // longer than a ping interval plus its time-out
  int io_threads = 2;
  int worker_threads = 2;  // for routes marked slow
};

// The dashboard's HTTP server on Boost.Beast: one port for the REST routes, the page routes,
// the static files and Engine.IO (long polling and WebSocket). It only moves bytes: the
// decisions live in the Router, the request guard, the page helpers and EngineIo.
// Connections that sit waiting for a request head are idle: a new one must send its head
// within request_head_timeout, and at max_connections the oldest idle one is closed to make
// room, so silent connections can never lock the page out.
class HttpServer {
 public:
  HttpServer(std::shared_ptr<const Router> router, std::shared_ptr<EngineIo> engine,
             std::filesystem::path static_root, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on host:port; throws std::system_error when it cannot.
  void listen(const std::string& host, int port);
  int port() const;
  // Starts the I/O and worker threads (daemon threads that live with the process).
  void run();

  struct Impl;  // Beast state, defined in the one .cpp that includes Beast

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace beatforge::web
