#pragma once

// A local HTTP server standing in for an outside service (the Anthropic API, the download
// server, the analytics service): 127.0.0.1, a free port, every request recorded. The answer
// comes from a handler the test sets; `stall()` makes it hold requests until the end.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace beatforge::test {

class FakeHttpServer {
 public:
  struct Seen {
    std::string method;
    std::string path;    // without the query
    std::string target;  // path and query as sent
    std::string body;
    httplib::Headers headers;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeHttpServer() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Delete(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket listens from bind on: connections made before the thread runs wait in its backlog.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only stops a server that runs: wait for it, so a short-lived fake always ends.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeHttpServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  // Answers with this status, content type and body from now on.
  void answer(int status, std::string body, std::string type = "application/json") {
    set([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type.c_str());
    });
  }
  // Takes requests and never answers them (until the server goes away).
  void stall() {
    set([this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mutex_);
      released_cv_.wait(lock, [this] { return released_; });
      res.status = 503;
    });
  }

  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.size();
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(Seen{req.method, req.path, req.target, req.body, req.headers});
      handler = handler_;
    }
    if (handler) {
      handler(req, res);
    } else {
      res.status = 404;
    }
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  Handler handler_;
  std::vector<Seen> seen_;
};

}  // namespace beatforge::test
