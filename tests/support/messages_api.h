#pragma once

// The fake Anthropic Messages API program (tests/support/fake_messages_api.cpp) run for a test:
// its port, the requests it received and commands that change its answers.

#include <csignal>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/child_process.h"
#include "support/shell.h"

namespace beatforge::test {

class FakeMessagesApi {
 public:
  explicit FakeMessagesApi(const std::string& program) : process_({program}, {}, std::nullopt, true) {
    ::signal(SIGPIPE, SIG_IGN);  // a fake that died fails the test instead of killing it
    process_.wait_for_output([](const std::string& out) { return out.find('\n') != std::string::npos; },
                             std::chrono::seconds(10));
    port_ = std::atoi(process_.out().c_str());
    if (port_ <= 0) throw std::runtime_error("the fake Messages API did not start: " + process_.err());
  }
  ~FakeMessagesApi() {
    process_.close_stdin();  // it ends by itself, releasing a stalled request
    process_.wait(std::chrono::seconds(5));
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Sends a command (see the program) and waits until it is in force.
  bool command(const Json& c) {
    if (!process_.write_line(c.dump())) return false;
    const long want = ++commands_;
    return wait_until([&] {
      for (const Json& line : lines()) {
        if (line.value("ack", 0L) == want) return true;
      }
      return false;
    });
  }

  // What it received so far ({method, path, query, headers, body}).
  std::vector<Json> requests() const {
    std::vector<Json> out;
    for (const Json& line : lines()) {
      if (line.contains("request")) out.push_back(line["request"]);
    }
    return out;
  }

 private:
  std::vector<Json> lines() const {
    std::vector<Json> out;
    const std::string text = process_.out();
    std::size_t start = text.find('\n');  // after the port
    while (start != std::string::npos) {
      const std::size_t end = text.find('\n', start + 1);
      if (end == std::string::npos) break;
      const Json line = Json::parse(text.substr(start + 1, end - start - 1), nullptr, false);
      if (line.is_object()) out.push_back(line);
      start = end;
    }
    return out;
  }

  ChildProcess process_;
  int port_ = 0;
  long commands_ = 0;
};

}  // namespace beatforge::test
