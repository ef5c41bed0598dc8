/*
 * Performs HTTP requests over libcurl and collects each reply in memory up to a size cap.
 * http_fetch runs the redirect loop and hands each hop to fetch_once, which checks the URL, drives
 * a private easy and multi handle pair and turns the outcome into a FetchResult. The curl
 * callbacks report through a Sink on fetch_once's stack. Other threads reach a running transfer
 * through FetchCancel: FetchCancelScope lists the multi handle there while the transfer runs, and
 * the shared mutex keeps cancel() from waking a handle that is already cleaned up.
 */
#include "platform/http_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

namespace beatforge {
namespace {

// Threads that race to the first fetch wait here until the one initialisation is done. fetch_once
// has no call of its own: it gets here through fetch_url_allowed and split_url, before it creates
// its handles.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad (curl normalises the host part).
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Uses curl's own parser, so the check and the later transfer agree on what the host is. With
// flags 0 a URL without a scheme is an error, not a guess.
std::optional<UrlParts> split_url(std::string_view url) {
  global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::nullopt;
  // curl needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* value = nullptr;
    if (curl_url_get(handle.get(), part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    *out = lower(value);
    curl_free(value);
  }
  return parts;
}

struct Sink {
  std::string body;
  std::size_t cap = 0;
  bool overflowed = false;
  std::uint64_t arrived = 0;
  std::int64_t declared = -1;  // Content-Length of the last response head, -1 when none
};

// Notes the declared length: a reply refused for its Content-Length never reaches write_body.
size_t read_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // curl passes header bytes without a terminating null, so the length has to come from n.
  std::string line(data, n);
  std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
  constexpr std::string_view NAME = "content-length:";
  // Header names are case-insensitive, hence the lower-cased copy. "Content-Length: 512" yields
  // 512: stoll skips the space and stops at the line end.
  if (line.rfind(NAME, 0) == 0) {
    // stoll throws on text without a number or out of range. The exception must not travel through
    // curl's C frames, so such a header just leaves `declared` as it was.
    try {
      sink->declared = std::stoll(line.substr(NAME.size()));
    } catch (const std::exception&) {
    }
  } else if (line.rfind("http/", 0) == 0) {
    sink->declared = -1;  // a new response head
  }
  return n;
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // A reply of exactly `cap` bytes still fits. With cap 1000, 900 bytes held and 200 more
  // arriving, `arrived` becomes 1100 and none of the new chunk is stored.
  if (sink->body.size() + n > sink->cap) {
    sink->overflowed = true;
    sink->arrived = sink->body.size() + n;
    return 0;  // makes curl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

// The write error that write_body provokes would end up as `other` here, which is why fetch_once
// looks at `overflowed` first.
FetchFailure failure_of(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return FetchFailure::none;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return FetchFailure::refused_url;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return FetchFailure::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return FetchFailure::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return FetchFailure::tls;
    case CURLE_FILESIZE_EXCEEDED:
      return FetchFailure::too_large;
    default:
      return FetchFailure::other;
  }
}

// The lower bound matters because curl reads a time-out of 0 as "use the default" or "no limit". 0
// becomes 1 ms, 2.5 becomes 2500, and anything above an hour is cut to an hour.
long millis(double seconds) { return static_cast<long>(std::clamp(seconds, 0.001, 3600.0) * 1000.0); }

}  // namespace

// Registers a transfer with its cancel handle for as long as it runs, so cancel() can wake it.
class FetchCancelScope {
 public:
  // A null `cancel` makes the scope do nothing. The multi handle must outlive the scope, so
  // fetch_once declares the scope after it.
  FetchCancelScope(FetchCancel* cancel, CURLM* multi) : cancel_(cancel), multi_(multi) {
    if (cancel_ == nullptr) return;
    std::lock_guard<std::mutex> lock(cancel_->mutex_);
    cancel_->waiting_.push_back(multi_);
  }
  ~FetchCancelScope() {
    if (cancel_ == nullptr) return;
    std::lock_guard<std::mutex> lock(cancel_->mutex_);
    auto& w = cancel_->waiting_;
    w.erase(std::remove(w.begin(), w.end(), multi_), w.end());
  }
  FetchCancelScope(const FetchCancelScope&) = delete;
  FetchCancelScope& operator=(const FetchCancelScope&) = delete;
  bool cancelled() const { return cancel_ != nullptr && cancel_->cancelled(); }

 private:
  FetchCancel* cancel_;
  void* multi_;
};

// The flag is set before the list is walked: a transfer that registers too late to be woken sees
// the flag before it starts its next step. Waking under the lock makes the scope's destructor
// wait, so the handles stay valid during the loop.
void FetchCancel::cancel() {
  cancelled_.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(mutex_);
  for (void* multi : waiting_) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

std::string_view fetch_failure_name(FetchFailure failure) {
  switch (failure) {
    case FetchFailure::none: return "none";
    case FetchFailure::refused_url: return "refused_url";
    case FetchFailure::connect: return "connect";
    case FetchFailure::timeout: return "timeout";
    case FetchFailure::tls: return "tls";
    case FetchFailure::too_large: return "too_large";
    case FetchFailure::cancelled: return "cancelled";
    case FetchFailure::other: return "other";
  }
  return "other";
}

bool fetch_url_allowed(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts || parts->host.empty()) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && loopback_host(parts->host);
}

namespace {

// One transfer; `redirect_to` gets the absolute Location of a 3xx answer (else stays empty).
FetchResult fetch_once(const FetchRequest& request, std::string& redirect_to) {
  FetchResult result;
  result.final_url = request.url;
  // Checked here for each hop, and also the step that initialises curl before the handles below
  // are made.
  if (!fetch_url_allowed(request.url)) {
    result.failure = FetchFailure::refused_url;
    return result;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) {
    result.failure = FetchFailure::other;
    return result;
  }
  Sink sink;
  sink.cap = request.max_reply_bytes;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // An empty Expect keeps curl from waiting for "100 Continue" before a POST body.
  headers = curl_slist_append(headers, "Expect:");
  // curl keeps a pointer to this list instead of copying it, so it has to live until the transfer
  // is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its time-outs, which does not work well with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are left to http_fetch, so that each target passes fetch_url_allowed before anything
  // is sent to it.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(request.connect_timeout_seconds));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(request.total_timeout_seconds));
  // Stops a reply whose declared length is above the cap before its body is read; write_body
  // handles replies that declare none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_reply_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Beatforge");
  if (request.method == "POST" || request.method == "PUT") {
    // curl does not copy the body, so `request` must stay unchanged during the transfer. The
    // explicit size lets the body contain null bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // For PUT this replaces only the verb; POSTFIELDS above has already set up the sending of the
  // body.
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  FetchCancelScope scope(request.cancel, multi.get());
  curl_multi_add_handle(multi.get(), h);
  bool cancelled = false;
  int running = 1;
  while (running != 0) {
    if (scope.cancelled()) {
      cancelled = true;
      break;
    }
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running == 0) break;
    // Woken early by curl_multi_wakeup from cancel().
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  CURLcode code = CURLE_OK;
  bool finished = false;
  int left = 0;
  // The multi handle holds one transfer, so one result is expected. It is copied out before the
  // handle is removed, because the message does not survive that. If the loop above broke off
  // early there is none, and `finished` stays false.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE) {
      code = msg->data.result;
      finished = true;
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  // The order decides: a cancel wins over whatever curl reported, and an overflow wins over the
  // write error it caused.
  if (cancelled) {
    result.failure = FetchFailure::cancelled;
  } else if (!finished) {
    result.failure = FetchFailure::other;
  } else if (sink.overflowed) {
    result.failure = FetchFailure::too_large;
  } else {
    result.failure = failure_of(code);
  }
  if (result.failure == FetchFailure::too_large) {
    result.reply_bytes = sink.declared >= 0 ? static_cast<std::uint64_t>(sink.declared) : sink.arrived;
  }
  if (result.failure == FetchFailure::none) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    result.status = static_cast<int>(status);
    result.body = std::move(sink.body);
    if (result.status >= 300 && result.status < 400) {
      char* target = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target);
      // The string belongs to the easy handle and goes away with it, so it is copied.
      if (target != nullptr) redirect_to = target;  // absolute, resolved by curl
    }
  }
  return result;
}

}  // namespace

// With max_redirects 2, up to three requests are sent and a third redirect gives refused_url. The
// time-outs apply to each hop separately, not to the whole chain.
FetchResult http_fetch(const FetchRequest& request) {
  FetchRequest hop = request;
  for (int redirects = 0;; ++redirects) {
    std::string redirect_to;
    FetchResult result = fetch_once(hop, redirect_to);
    // Failures leave redirect_to empty, so they return here too.
    if (redirect_to.empty() || request.max_redirects <= 0) return result;
    if (redirects >= request.max_redirects || !fetch_url_allowed(redirect_to)) {
      FetchResult refused;
      refused.failure = FetchFailure::refused_url;
      refused.final_url = redirect_to;
      return refused;
    }
    hop.url = redirect_to;
    // A 303 asks for the result to be fetched with GET; other redirect statuses repeat the method
    // and body.
    if (result.status == 303) {
      hop.method = "GET";
      hop.body.clear();
    }
  }
}

}  // namespace beatforge
