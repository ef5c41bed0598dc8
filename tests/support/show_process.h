#pragma once

// The real beatforge binary with its dashboard, for process tests that run inside a private
// network namespace (the dashboard has its usual port there and nothing leaves the machine).

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/http_fetch.h"
#include "support/child_process.h"

namespace beatforge::test {

// Starts the program headless without DMX, MIDI or Govee, with HOME (and the runtime folder)
// at `home`, and waits for its dashboard line.
inline std::unique_ptr<ChildProcess> start_show(const std::string& home, std::vector<std::string> extra_args,
                                                std::map<std::string, std::string> env) {
  std::vector<std::string> args{BEATFORGE_BIN, "--no-dmx", "--no-window", "--no-midi", "--no-govee"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  env["HOME"] = home;
  env["XDG_RUNTIME_DIR"] = home;
  auto process = std::make_unique<ChildProcess>(args, env);
  EXPECT_TRUE(process->wait_for_output(
      [](const std::string& out) { return out.find("Dashboard: http://localhost:17873") != std::string::npos; },
      std::chrono::seconds(30)))
      << process->out() << process->err();
  return process;
}

// One request to the dashboard's API.
inline FetchResult dashboard_call(const std::string& method, const std::string& path, const Json& body = nullptr) {
  FetchRequest request;
  request.method = method;
  request.url = "http://127.0.0.1:17873" + path;
  if (!body.is_null()) {
    request.headers = {{"content-type", "application/json"}};
    request.body = body.dump();
  }
  return http_fetch(request);
}

// The messages of the event log's entries as /api/log answers them (empty for anything else).
inline std::vector<std::string> log_messages(const Json& entries) {
  std::vector<std::string> lines;
  if (!entries.is_array()) return lines;
  for (const Json& e : entries) lines.push_back(e.value("message", ""));
  return lines;
}

// How long a shutdown step took, from its "  [shutdown] {label}: …" line; none without one.
inline std::optional<double> shutdown_step_seconds(const std::string& out, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("\\[shutdown\\] " + label + ": ([0-9.]+)(s|ms)"))) return std::nullopt;
  return std::stod(m[1]) / (m[2] == "ms" ? 1000.0 : 1.0);
}

}  // namespace beatforge::test
