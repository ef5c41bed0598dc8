#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace beatforge {

// Why a request got no answer. An HTTP error status is an answer (`none`); the caller reads it.
enum class FetchFailure {
  none,
  refused_url,  // not http(s), plain http to another machine, or unparseable: nothing was sent
  connect,      // name lookup or connection failed
  timeout,      // connect or total time-out
  tls,          // certificate or handshake failure
  too_large,    // the reply passed the size cap
  cancelled,    // aborted through its FetchCancel
  other,
};

// A short fixed name for logs and error texts ("timeout", "connect", …).
std::string_view fetch_failure_name(FetchFailure failure);

// Aborts transfers from another thread at once (shutdown, a closed page). Once cancelled it
// stays cancelled: later fetches through it fail straight away.
class FetchCancel {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  friend class FetchCancelScope;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::vector<void*> waiting_;  // transfers to wake (libcurl multi handles)
};

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent for POST/PUT
  double connect_timeout_seconds = 5.0;
  double total_timeout_seconds = 20.0;
  std::size_t max_reply_bytes = 1024 * 1024;
  // Redirects followed, each target checked like the first URL; 0: a redirect is the answer.
  int max_redirects = 0;
  FetchCancel* cancel = nullptr;
};

struct FetchResult {
  FetchFailure failure = FetchFailure::none;
  int status = 0;  // the HTTP status when there was an answer
  std::string body;
  // With too_large: the size the server declared, else what had arrived when it was stopped.
  std::uint64_t reply_bytes = 0;
  std::string final_url;  // after redirects
  bool answered() const { return failure == FetchFailure::none; }
  bool success() const { return answered() && status >= 200 && status < 300; }
};

// Only http and https are fetched, and plain http only to this machine (127.0.0.0/8, ::1,
// localhost): the local fakes and development servers, never a key or a usage event in the
// clear over a network.
bool fetch_url_allowed(std::string_view url);

// One HTTP request over libcurl: TLS verified, redirects followed only as the request allows
// (otherwise a redirect is an answer with its 3xx status; a target that is not allowed is
// refused_url), the time-outs and the size cap of the request. Never throws.
FetchResult http_fetch(const FetchRequest& request);

}  // namespace beatforge
