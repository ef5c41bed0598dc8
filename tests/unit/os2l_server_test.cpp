/*
 * Runs a real Os2lServer on the loopback interface and talks to it through plain sockets. Peer
 * plays the DJ application; the fixture's handlers collect decoded messages and log lines under a
 * mutex, as the server calls them from outside the test's thread. Tests therefore wait for a count
 * to be reached before they look at the results. They cover split messages, feedback, junk,
 * flooding, the client limit, a taken port and two stops at once.
 */
#include "sync/os2l_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_tcp.h"
#include "support/shell.h"

namespace beatforge {
namespace {

// A DJ application's end of the connection.
class Peer {
 public:
  // A failed connection leaves a negative descriptor, which connected() reports and the destructor
  // leaves alone.
  explicit Peer(int port) : fd_(test::connect_loopback_tcp(port)) {}
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would end
  // the whole test program. A partial send counts as failure.
  bool send(const std::string& text) const {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // What arrives within a second; "" at once when the server closed the connection.
  std::string receive() {
    pollfd p{fd_, POLLIN, 0};
    // Silence gets its own text, so that a server that merely says nothing is not taken for one
    // that closed the connection.
    if (::poll(&p, 1, 1000) <= 0) return "(nothing)";
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    // An orderly close (0) and a reset (-1) both read as "", because closing a socket with unread
    // input may reset the connection.
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }

 private:
  int fd_;
};

class Os2lServerTest : public ::testing::Test {
 protected:
  void start(Os2lServer::Options options = {}) {
    // Port 0 lets the system pick a free one, so test runs do not collide; the tests ask port()
    // for the real number.
    options.port = 0;
    Os2lServer::Handlers handlers;
    handlers.message = [this](const Os2lMessage& message, double received) {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(message);
      stamps_.push_back(received);
    };
    handlers.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(line);
    };
    server_ = std::make_unique<Os2lServer>(options, handlers);
    std::string error;
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(server_->start(error)) << error;
  }
  std::size_t message_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  // Counts lines that contain the part, not occurrences, and works on a copy so that the handlers
  // are not held up.
  std::size_t logged(const std::string& part) {
    std::size_t n = 0;
    for (const std::string& line : log()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  std::mutex mutex_;
  std::vector<Os2lMessage> messages_;
  std::vector<double> stamps_;
  std::vector<std::string> log_;
  std::unique_ptr<Os2lServer> server_;  // last: stopped before what its handlers write to goes
};

TEST_F(Os2lServerTest, messages_in_pieces_reach_the_show_and_feedback_reaches_every_client) {
  start();
  Peer deck(server_->port()), other(server_->port());
  ASSERT_TRUE(deck.connected() && other.connected());
  // A connect can succeed before the server has accepted it, so the test waits for both to be
  // listed; otherwise the feedback could miss one.
  ASSERT_TRUE(test::wait_until([&] { return server_->clients().size() == 2; }));
  // The cut falls inside the key "bpm", so neither send holds a complete beat.
  ASSERT_TRUE(deck.send(R"({"evt":"beat","change":false,"pos":1,"bp)"));
  ASSERT_TRUE(deck.send(R"(m":128}{"evt":"btn","name":"Blackout","state":"on","page":"P"} {"evt":"cmd","id":2,"param":50})"));
  ASSERT_TRUE(test::wait_until([&] { return message_count() == 3; })) << message_count();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(std::get<Os2lBeat>(messages_[0]).bpm, 128.0);
    EXPECT_EQ(std::get<Os2lButton>(messages_[1]).name, "Blackout");
    EXPECT_EQ(std::get<Os2lCommand>(messages_[2]).param, 50.0);
    EXPECT_GT(stamps_[0], 0.0);
  }
  EXPECT_EQ(server_->messages(), 3u);
  // Summed, because the order in which the two clients are listed is not fixed.
  EXPECT_EQ(server_->clients()[0].messages + server_->clients()[1].messages, 3u);
  // The leading space keeps "disconnected" from being counted.
  EXPECT_EQ(logged(" connected"), 2u);

  server_->send_all(os2l_feedback("blackout", true));
  EXPECT_EQ(deck.receive(), R"({"evt":"feedback","name":"blackout","state":"on"})");
  EXPECT_EQ(other.receive(), R"({"evt":"feedback","name":"blackout","state":"on"})");
}

TEST_F(Os2lServerTest, junk_is_logged_once_per_connection_and_the_stream_goes_on) {
  start();
  Peer deck(server_->port());
  // Each beat follows a line of junk, so five messages must arrive while the log mentions the junk
  // once.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(deck.send("GET / HTTP/1.1\r\n" R"({"evt":"beat","pos":1,"bpm":120})"));
  ASSERT_TRUE(test::wait_until([&] { return message_count() == 5; }));
  EXPECT_EQ(logged("not OS2L"), 1u);
}

TEST_F(Os2lServerTest, a_flooding_client_is_closed_and_the_others_stay) {
  Os2lServer::Options options;
  options.flood_limit = 50;
  start(options);
  Peer flood(server_->port()), deck(server_->port());
  std::string burst;
  // Ten more than the limit, in one write: 50 are delivered, then the connection is closed. The
  // beat from deck makes the total 51, which shows that the rest of the burst was dropped.
  for (int i = 0; i < 60; ++i) burst += R"({"evt":"beat","pos":1,"bpm":120})";
  ASSERT_TRUE(flood.send(burst));
  EXPECT_EQ(flood.receive(), "");  // closed
  EXPECT_EQ(logged("more than 50 messages in a second"), 1u);
  ASSERT_TRUE(deck.send(R"({"evt":"beat","pos":2,"bpm":120})"));
  EXPECT_TRUE(test::wait_until([&] { return message_count() == 51; })) << message_count();
  EXPECT_EQ(server_->clients().size(), 1u);
}

TEST_F(Os2lServerTest, clients_over_the_limit_are_refused_and_a_taken_port_is_an_error) {
  Os2lServer::Options options;
  options.max_clients = 1;
  start(options);
  Peer first(server_->port());
  // Without this wait the second client might be accepted first, and the wrong one would be
  // refused.
  ASSERT_TRUE(test::wait_until([&] { return server_->clients().size() == 1; }));
  Peer second(server_->port());
  EXPECT_EQ(second.receive(), "");
  EXPECT_EQ(server_->clients().size(), 1u);

  Os2lServer::Options same;
  // The fixture's server still listens on this port, so the new one must fail to bind and name the
  // address in its error.
  same.port = server_->port();
  Os2lServer taken(same, {});
  std::string error;
  EXPECT_FALSE(taken.start(error));
  EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(server_->port())), std::string::npos) << error;
}

TEST_F(Os2lServerTest, a_reload_and_the_shutdown_stopping_it_at_once_close_it_once) {
  start();
  Peer deck(server_->port());
  ASSERT_TRUE(test::wait_until([&] { return server_->clients().size() == 1; }));
  // Two threads call stop() together. Both calls must return, with the client closed and the list
  // empty.
  std::thread reload([&] { server_->stop(); });
  server_->stop();
  reload.join();
  EXPECT_EQ(deck.receive(), "");
  EXPECT_TRUE(server_->clients().empty());
}

}  // namespace
}  // namespace beatforge
