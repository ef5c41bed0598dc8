/*
 * Checks how a starting server finds its port: reading the runtime files of an earlier instance,
 * ending that instance if it proves to be the recorded one, and otherwise falling back to another
 * port. The tests work on real processes, sockets and temporary directories. Sleeper supplies a
 * live pid, PortHolder an occupied port, and HealthResponder a listener that reports a chosen pid.
 * Some reclaim tests pass their own ownership probe as a callback; the last two leave it out and
 * go through the built-in check over HTTP.
 */
#include "web/port_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include <fstream>
#include <thread>

#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. posix_spawnp below needs it to hand the
// environment on to the child.
extern char** environ;

namespace beatforge::web {
namespace {
namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next call reads it.
void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

bool files_gone(const fs::path& dir) { return !fs::exists(dir / "server.pid") && !fs::exists(dir / "server.port"); }

// A real process to stand for an earlier instance; reaped by a watcher so that, once
// killed, it is really gone (not a zombie that still answers signal 0).
class Sleeper {
 public:
  Sleeper() {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // The pid is captured by value, so the thread does not touch the object. waitpid blocks until
    // the child ends, whether a test or the destructor ends it.
    reaper_ = std::thread([pid = pid_] { waitpid(pid, nullptr, 0); });
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    // Joining has to follow the kill: waitpid in the thread returns when the child has ended,
    // which would otherwise take the full 60 seconds of the sleep.
    reaper_.join();
  }
  int pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::thread reaper_;
};

// A listening socket that keeps a port taken for the test's lifetime.
class PortHolder {
 public:
  // `reuse` as the dashboard's own listener sets it (its connections inherit it).
  explicit PortHolder(bool reuse = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    // Has to be set before bind to have an effect on it.
    if (reuse) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Zeroed, so the port is 0 and the kernel picks a free one. getsockname below then writes the
    // chosen port into the same structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 1);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  int port() const { return port_; }
  // The descriptor stays owned by the holder, which closes it; callers may use it only while the
  // holder lives.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Surrounding white space is accepted, while trailing letters, a sign, inner blanks and zero are
// not. The 14-digit number does not fit an int and also reads as absent rather than wrapping.
TEST(PortManager, runtime_values_read_as_absent_unless_a_positive_whole_number) {
  beatforge::test::TempDir dir;
  struct Case {
    std::string text;
    std::optional<int> value;
  } cases[] = {
      {"17873", 17873}, {"  17873\n", 17873}, {"\t42 ", 42}, {"0", std::nullopt}, {"abc", std::nullopt},
      {"12a", std::nullopt}, {"-5", std::nullopt}, {"", std::nullopt}, {"1 2", std::nullopt},
      {"99999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    write(dir.path() / "server.port", c.text);
    EXPECT_EQ(read_runtime_value(dir.path() / "server.port"), c.value) << "'" << c.text << "'";
  }
  EXPECT_FALSE(read_runtime_value(dir.path() / "missing").has_value());
}

TEST(PortManager, write_and_clean_runtime_files) {
  beatforge::test::TempDir dir;
  const fs::path user = dir.path() / "nested" / ".beatforge";
  write_runtime_files(1234, 17873, user);
  std::ifstream pid(user / "server.pid");
  // Read raw rather than through read_runtime_value, which would hide a trailing newline by
  // trimming it.
  std::string text((std::istreambuf_iterator<char>(pid)), {});
  EXPECT_EQ(text, "1234");
  EXPECT_EQ(read_running_port(user), 17873);
  write_runtime_files(99, 18000, user);
  EXPECT_EQ(read_running_port(user), 18000);
  clean_runtime_files(user);
  EXPECT_TRUE(files_gone(user));
  clean_runtime_files(user);  // nothing to remove is fine
}

TEST(PortManager, reclaim_leaves_everything_alone_that_does_not_prove_to_be_ours) {
  Sleeper other;
  struct Case {
    const char* name;
    std::optional<std::string> pid, port;
    bool proves;
  } cases[] = {
      {"no files", std::nullopt, std::nullopt, true},
      {"pid without port", std::to_string(other.pid()), std::nullopt, true},
      {"dead pid", "999999", "17873", true},
      {"live pid, port answers something else", std::to_string(other.pid()), "17873", false},
      {"garbage pid", "abc", "17873", true},
  };
  // Where `proves` is true, the refusal has to come from the files or the pid, since the probe
  // would agree. In the one case where it is false, pid and port are both usable and the probe
  // alone protects the process. The runtime files are gone afterwards in every case.
  for (const auto& c : cases) {
    beatforge::test::TempDir dir;
    if (c.pid) write(dir.path() / "server.pid", *c.pid);
    if (c.port) write(dir.path() / "server.port", *c.port);
    int probes = 0;
    const auto reclaimed = reclaim_zombie("127.0.0.1", dir.path(), [&](const std::string&, int, int) {
      ++probes;
      return c.proves;
    });
    EXPECT_FALSE(reclaimed.has_value()) << c.name;
    EXPECT_TRUE(files_gone(dir.path())) << c.name;
    EXPECT_TRUE(process_alive(other.pid())) << c.name;
  }
}

TEST(PortManager, reclaim_terminates_a_proven_earlier_instance) {
  Sleeper earlier;
  beatforge::test::TempDir dir;
  write(dir.path() / "server.pid", std::to_string(earlier.pid()));
  write(dir.path() / "server.port", "18001");
  int probed_port = 0;
  int probed_pid = 0;
  // Records what it is asked, to show that port and pid are the ones read from the two files.
  const auto reclaimed = reclaim_zombie("127.0.0.1", dir.path(), [&](const std::string&, int port, int pid) {
    probed_port = port;
    probed_pid = pid;
    return true;
  });
  EXPECT_EQ(reclaimed, earlier.pid());
  EXPECT_EQ(probed_port, 18001);
  EXPECT_EQ(probed_pid, earlier.pid());
  // This holds because the Sleeper's thread reaps the child; an unreaped one would still count as
  // existing.
  EXPECT_FALSE(process_alive(earlier.pid()));
  EXPECT_TRUE(files_gone(dir.path()));
}

TEST(PortManager, held_port_is_not_free_and_acquire_falls_back) {
  PortHolder holder;
  EXPECT_FALSE(is_port_free("127.0.0.1", holder.port()));
  beatforge::test::TempDir dir;
  // The directory holds no runtime files and the probe refuses, so there is nothing to reclaim and
  // another port must be chosen.
  const PortChoice taken = acquire_port("127.0.0.1", holder.port(), dir.path(), [](const std::string&, int, int) { return false; });
  EXPECT_TRUE(taken.fell_back);
  EXPECT_NE(taken.port, holder.port());
  EXPECT_GT(taken.port, 0);
  EXPECT_FALSE(taken.reclaimed_pid.has_value());

  const int free_port = find_free_port("127.0.0.1");
  EXPECT_TRUE(is_port_free("127.0.0.1", free_port));
  const PortChoice preferred = acquire_port("127.0.0.1", free_port, dir.path(), [](const std::string&, int, int) { return false; });
  EXPECT_EQ(preferred.port, free_port);
  EXPECT_FALSE(preferred.fell_back);
}

TEST(PortManager, port_whose_last_connection_sits_in_time_wait_is_free) {
  int port = 0;
  {
    PortHolder listener(true);
    port = listener.port();
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The kernel completes the handshake from the listen backlog, so connect returns before accept
    // is called and one thread can play both sides.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const int accepted = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);  // the server side closes first and keeps the TIME_WAIT
    // The read returns once the server's close has reached the client. Closing the client only
    // after that keeps the order, and TIME_WAIT stays on the server's port.
    char byte;
    ::recv(client, &byte, 1, 0);
    ::close(client);
  }
  // A bind without SO_REUSEADDR would be refused on such a port, so a check made that way would
  // send a restarted server to another port.
  EXPECT_TRUE(is_port_free("127.0.0.1", port));
}

TEST(PortManager, ownership_proof_fails_without_a_listener) {
  const int port = find_free_port("127.0.0.1");
  // The pid is this very process, so a live pid alone is no proof: something has to answer on the
  // port.
  EXPECT_FALSE(proves_ownership("127.0.0.1", port, ::getpid()));
  EXPECT_FALSE(proves_ownership("0.0.0.0", port, ::getpid()));
}

// Answers every GET /api/health as a running Beatforge whose pid is `pid`.
class HealthResponder {
 public:
  explicit HealthResponder(int pid) : holder_(true) {
    const std::string body = R"({"app":"beatforge","ok":true,"version":"0.1.0","pid":)" + std::to_string(pid) + "}";
    reply_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
    thread_ = std::thread([this] {
      while (true) {
        const int client = ::accept(holder_.fd(), nullptr, nullptr);
        // The flag covers a connection accepted just as the destructor runs; it is closed without
        // a reply.
        if (client < 0 || stop_) {
          if (client >= 0) ::close(client);
          return;
        }
        // The request is read but not looked at; whatever is asked gets the same reply.
        char request[2048];
        (void)::recv(client, request, sizeof request, 0);
        (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  ~HealthResponder() {
    // Set before the shutdown, so that the woken thread already sees it. The join comes before the
    // members are destroyed, so the listening descriptor stays open for as long as the thread uses
    // it.
    stop_ = true;
    ::shutdown(holder_.fd(), SHUT_RDWR);  // wakes the accept
    thread_.join();
  }
  int port() const { return holder_.port(); }

 private:
  PortHolder holder_;
  std::string reply_;
  // Written by the destroying thread while the answering thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PortManager, a_recycled_pid_is_never_killed_when_another_instance_answers_on_the_port) {
  Sleeper unrelated;  // the recorded pid, now another program
  // The pid exists only as text in the reply. It just has to differ from the recorded one, so no
  // such process is needed.
  HealthResponder genuine(unrelated.pid() + 100000);  // a live Beatforge of another user or HOME
  beatforge::test::TempDir dir;
  write(dir.path() / "server.pid", std::to_string(unrelated.pid()));
  write(dir.path() / "server.port", std::to_string(genuine.port()));
  EXPECT_FALSE(reclaim_zombie("127.0.0.1", dir.path()).has_value());
  EXPECT_TRUE(process_alive(unrelated.pid()));
  EXPECT_TRUE(files_gone(dir.path()));
}

TEST(PortManager, the_instance_answering_with_the_recorded_pid_is_reclaimed) {
  Sleeper earlier;
  // The listener runs inside the test while the pid belongs to the Sleeper. The pid in the reply
  // is what counts as proof, not which process holds the socket.
  HealthResponder answering(earlier.pid());
  beatforge::test::TempDir dir;
  write(dir.path() / "server.pid", std::to_string(earlier.pid()));
  write(dir.path() / "server.port", std::to_string(answering.port()));
  EXPECT_EQ(reclaim_zombie("127.0.0.1", dir.path()), earlier.pid());
  EXPECT_FALSE(process_alive(earlier.pid()));
  EXPECT_TRUE(files_gone(dir.path()));
}

}  // namespace
}  // namespace beatforge::web
