/*
 * Runs http_fetch against small servers on the loopback address and checks which addresses it
 * agrees to contact and how each outcome is reported. A test sets up FakeHttpServer, fills in a
 * FetchRequest and then reads both the FetchResult and the requests the server recorded. An HTTP
 * error status is an answer, while refused addresses, connection trouble, time-outs, oversized
 * replies and cancellation appear in the failure field.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/http_fetch.h"
#include "support/fake_http.h"
#include "support/shell.h"

namespace beatforge {
namespace {

using test::FakeHttpServer;

FetchRequest get(const std::string& url) {
  FetchRequest request;
  request.url = url;
  return request;
}

TEST(HttpFetch, only_https_and_plain_http_to_this_machine_are_fetched) {
  FakeHttpServer server;
  server.answer(200, "{}");
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/x", true}, {"http://localhost:" + port + "/x", true},
      {"https://api.example.com/v1", true},      {"http://192.0.2.1/x", false},
      {"http://example.com/x", false},           {"file:///etc/passwd", false},
      {"ftp://127.0.0.1/x", false},              {"javascript:alert(1)", false},
      {"not a url", false},                      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(fetch_url_allowed(c.url), c.allowed) << c.url;
  for (const Case& c : cases) {
    // Allowed addresses are judged by fetch_url_allowed alone, so the test does not contact the
    // public host in the list.
    if (c.allowed) continue;
    EXPECT_EQ(http_fetch(get(c.url)).failure, FetchFailure::refused_url) << c.url;
  }
  EXPECT_EQ(server.count(), 0u);
}

// By default a 302 comes back as the result. The count of two, one per fetch, shows that the
// Location was not requested.
TEST(HttpFetch, an_error_status_is_an_answer_and_a_redirect_is_not_followed) {
  FakeHttpServer server;
  server.set([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/moved") {
      res.status = 302;
      res.set_header("Location", "http://192.0.2.1/elsewhere");
      return;
    }
    res.status = 503;
    res.set_content("<html>busy</html>", "text/html");
  });
  const FetchResult busy = http_fetch(get(server.url() + "/busy"));
  EXPECT_TRUE(busy.answered());
  EXPECT_FALSE(busy.success());
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "<html>busy</html>");
  const FetchResult moved = http_fetch(get(server.url() + "/moved"));
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(server.count(), 2u);
}

TEST(HttpFetch, redirects_are_followed_only_when_allowed_and_only_to_allowed_places) {
  FakeHttpServer server;
  const std::string base = server.url();
  server.set([base](const httplib::Request& req, httplib::Response& res) {
    const auto hop = [&](const std::string& to) {
      res.status = 302;
      res.set_header("Location", to);
    };
    if (req.path == "/a") return hop("/b");  // relative, resolved against the request
    if (req.path == "/b") return hop(base + "/c");
    if (req.path == "/loop") return hop("/loop");
    if (req.path == "/away") return hop("http://192.0.2.1/x");
    if (req.path == "/file") return hop("file:///etc/passwd");
    res.set_content("here", "text/plain");
  });
  // The path is /a, /b, /c: one relative and one absolute redirect, both within the limit of five.
  // The same request object is reused below, so the limit applies there too.
  FetchRequest request = get(base + "/a");
  request.max_redirects = 5;
  const FetchResult followed = http_fetch(request);
  EXPECT_TRUE(followed.success());
  EXPECT_EQ(followed.body, "here");
  EXPECT_EQ(followed.final_url, base + "/c");
  for (const char* path : {"/loop", "/away", "/file"}) {
    request.url = base + path;
    EXPECT_EQ(http_fetch(request).failure, FetchFailure::refused_url) << path;
  }
  // The loop stopped after five hops; the refused targets were never asked.
  const auto seen = server.seen();
  // The first request plus five followed hops makes six; the next redirect is refused.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& s) { return s.path == "/loop"; }), 6);
  // Three requests for /a, /b and /c, six for the loop, and one each for /away and /file: 11 in
  // all.
  EXPECT_EQ(seen.size(), 3u + 6u + 1u + 1u);
}

TEST(HttpFetch, a_post_sends_its_body_and_headers) {
  FakeHttpServer server;
  server.answer(200, R"({"ok": true})");
  FetchRequest request = get(server.url() + "/batch/");
  request.method = "POST";
  request.body = R"({"a": 1})";
  request.headers = {{"content-type", "application/json"}, {"x-api-key", "k-1"}};
  const FetchResult result = http_fetch(request);
  EXPECT_TRUE(result.success());
  EXPECT_EQ(result.body, R"({"ok": true})");
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"a": 1})");
  EXPECT_EQ(seen[0].header("x-api-key"), "k-1");
}

TEST(HttpFetch, a_reply_over_the_cap_is_refused) {
  FakeHttpServer server;
  server.answer(200, std::string(10000, 'x'));
  FetchRequest request = get(server.url());
  request.max_reply_bytes = 4096;
  const FetchResult declared = http_fetch(request);
  EXPECT_EQ(declared.failure, FetchFailure::too_large);
  EXPECT_EQ(declared.reply_bytes, 10000u);  // the declared length, refused before the body
  // A reply of exactly the cap is accepted, so the limit is inclusive.
  request.max_reply_bytes = 10000;
  EXPECT_TRUE(http_fetch(request).success());
  request.max_reply_bytes = 4096;
  // Without a declared length (chunked) the transfer stops once the cap is passed.
  server.set([](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      const std::string block(1024, 'y');
      return sink.write(block.data(), block.size());  // never ends by itself
    });
  });
  const FetchResult endless = http_fetch(request);
  EXPECT_EQ(endless.failure, FetchFailure::too_large);
  EXPECT_GT(endless.reply_bytes, 4096u);
  // Data arrives in pieces, so the count may pass the cap before the transfer stops. Up to 64 KiB
  // extra is tolerated, 69632 bytes in total.
  EXPECT_LE(endless.reply_bytes, 4096u + 64u * 1024u);
}

TEST(HttpFetch, a_closed_port_and_a_silent_server_fail_as_such) {
  int closed_port = 0;
  {
    FakeHttpServer gone;
    // The server is destroyed at the end of this block, which leaves a port number that nobody
    // listens on.
    closed_port = gone.port();
  }
  EXPECT_EQ(http_fetch(get("http://127.0.0.1:" + std::to_string(closed_port))).failure, FetchFailure::connect);
  FakeHttpServer silent;
  // The stalled server takes the request but does not reply, so the failure must be a time-out and
  // not a connection error.
  silent.stall();
  FetchRequest request = get(silent.url());
  request.total_timeout_seconds = 0.3;
  EXPECT_EQ(http_fetch(request).failure, FetchFailure::timeout);
}

TEST(HttpFetch, cancel_aborts_a_transfer_from_another_thread_and_later_ones_at_once) {
  FakeHttpServer silent;
  silent.stall();
  FetchCancel cancel;
  FetchRequest request = get(silent.url());
  request.total_timeout_seconds = 600;  // only the cancel can end it
  // The request holds just a pointer, so the cancel object has to outlive the transfer.
  request.cancel = &cancel;
  FetchResult result;
  std::thread transfer([&] { result = http_fetch(request); });
  // Waits until the server has the request, so the cancel hits a transfer in progress and not one
  // that has yet to start.
  ASSERT_TRUE(test::wait_until([&] { return silent.count() == 1; }));
  cancel.cancel();
  // The other thread writes result, so it may be read only after the join.
  transfer.join();
  EXPECT_EQ(result.failure, FetchFailure::cancelled);
  // A cancel is lasting: the same request fails again, and the server count stays at one.
  EXPECT_EQ(http_fetch(request).failure, FetchFailure::cancelled);
  EXPECT_EQ(silent.count(), 1u);
}

}  // namespace
}  // namespace beatforge
