// The second (and last) translation unit of src/web/ that includes Boost.Beast/Asio.
#include "web/http_client.h"

#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace beatforge::web {
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Runs a private io_context on the calling thread, so the call blocks until the answer is in, a
// step fails or the time is up.
std::optional<HttpGetResult> http_get(const std::string& host, int port, const std::string& target,
                                      double timeout_seconds) {
  try {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    const auto budget = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timeout_seconds));
    // One deadline covers connect, write and read.
    stream.expires_after(budget);
    const tcp::endpoint endpoint(net::ip::make_address(host), static_cast<unsigned short>(port));
    std::optional<HttpGetResult> result;
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host + ":" + std::to_string(port));
    req.set(http::field::connection, "close");
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A body over 1 MiB makes the read fail, so the caller gets nullopt and not a cut-off text.
    parser.body_limit(1024 * 1024);
    // Each step starts the next only on success, so an error or the deadline leaves no work
    // pending and result empty. The handlers capture locals by reference, which holds because
    // ioc.run() finishes them before this frame ends.
    stream.async_connect(endpoint, [&](beast::error_code ec) {
      if (ec) return;
      http::async_write(stream, req, [&](beast::error_code ec2, size_t) {
        if (ec2) return;
        http::async_read(stream, buffer, parser, [&](beast::error_code ec3, size_t) {
          if (ec3) return;
          result = HttpGetResult{static_cast<int>(parser.get().result_int()), parser.get().body()};
        });
      });
    });
    ioc.run();
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return result;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace beatforge::web
