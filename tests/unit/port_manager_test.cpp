#include "web/port_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace beatforge::web {
namespace {
namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

bool files_gone(const fs::path& dir) { return !fs::exists(dir / "server.pid") && !fs::exists(dir / "server.port"); }

// A real process to stand for an earlier instance; reaped by a watcher so that, once
// killed, it is really gone (not a zombie that still answers signal 0).
class Sleeper {
 public:
  Sleeper() {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    reaper_ = std::thread([pid = pid_] { waitpid(pid, nullptr, 0); });
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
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
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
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

 private:
  int fd_ = -1;
  int port_ = 0;
};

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
  for (const auto& c : cases) {
    beatforge::test::TempDir dir;
    if (c.pid) write(dir.path() / "server.pid", *c.pid);
    if (c.port) write(dir.path() / "server.port", *c.port);
    int probes = 0;
    const auto reclaimed = reclaim_zombie("127.0.0.1", dir.path(), [&](const std::string&, int) {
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
  const auto reclaimed = reclaim_zombie("127.0.0.1", dir.path(), [&](const std::string&, int port) {
    probed_port = port;
    return true;
  });
  EXPECT_EQ(reclaimed, earlier.pid());
  EXPECT_EQ(probed_port, 18001);
  EXPECT_FALSE(process_alive(earlier.pid()));
  EXPECT_TRUE(files_gone(dir.path()));
}

TEST(PortManager, held_port_is_not_free_and_acquire_falls_back) {
  PortHolder holder;
  EXPECT_FALSE(is_port_free("127.0.0.1", holder.port()));
  beatforge::test::TempDir dir;
  const PortChoice taken = acquire_port("127.0.0.1", holder.port(), dir.path(), [](const std::string&, int) { return false; });
  EXPECT_TRUE(taken.fell_back);
  EXPECT_NE(taken.port, holder.port());
  EXPECT_GT(taken.port, 0);
  EXPECT_FALSE(taken.reclaimed_pid.has_value());

  const int free_port = find_free_port("127.0.0.1");
  EXPECT_TRUE(is_port_free("127.0.0.1", free_port));
  const PortChoice preferred = acquire_port("127.0.0.1", free_port, dir.path(), [](const std::string&, int) { return false; });
  EXPECT_EQ(preferred.port, free_port);
  EXPECT_FALSE(preferred.fell_back);
}

TEST(PortManager, ownership_proof_fails_without_a_listener) {
  const int port = find_free_port("127.0.0.1");
  EXPECT_FALSE(proves_ownership("127.0.0.1", port));
  EXPECT_FALSE(proves_ownership("0.0.0.0", port));
}

}  // namespace
}  // namespace beatforge::web
