// A local stand-in for the Anthropic Messages API, for the process and browser tests and for
// trying the director by hand (BEATFORGE_ANTHROPIC_BASE_URL=http://127.0.0.1:PORT):
//
//   fake_messages_api
//
// Listens on 127.0.0.1 (a free port) and prints the port as its first line. POST /v1/messages is
// checked as the real service checks it (the key, the version header, a JSON body with model,
// max_tokens and messages; the error envelopes are the service's) and answered with a message
// whose text is the current decision in a ```json fence; the default decisions take turns.
// Every request is printed as one JSON line {"request": {method, path, query, headers, body}}.
// Each JSON line on stdin is a command, acknowledged with {"ack": n} once in force (after the
// records of the requests received before it):
//   {"decision": {...}}             answer with this decision from now on
//   {"status": 529, "body": ...}    answer with this status and body (text as is, else JSON)
//   {"stall": true}                 take requests and answer none until the next command
//   {}                              nothing (a way to wait for the records so far)
// It ends when stdin closes, releasing any stalled request.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using Json = nlohmann::json;

const Json DEFAULT_DECISIONS = Json::parse(R"([
  {"mood": "CRUISING", "note": "A teal drift while the groove settles.", "mood_color": "#2ecfbf",
   "emotion": "groove", "hue_offset_mids": 0.08, "movement_multiplier": 1.0},
  {"mood": "FIRE", "note": "Warm and fast: the floor is up.", "mood_color": "#ff4a1a", "emotion": "hype",
   "hue_offset_bass": 0.1, "strobe_multiplier": 1.5, "movement_multiplier": 1.4},
  {"mood": "DEEP", "note": "Slow blue, let it breathe.", "mood_color": "#3050ff", "emotion": "calm",
   "strobe_multiplier": 0.4, "par_wash_speed": 0.0005}
])");

std::mutex out_mutex;

void say(const Json& line) {
  std::lock_guard<std::mutex> lock(out_mutex);
  std::printf("%s\n", line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

Json api_error(const std::string& type, const std::string& message) {
  return Json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  long generation = 0;  // bumped by every command: a stalled request waits for the next one
  bool ending = false;
  bool stall = false;
  std::optional<Json> decision;
  std::optional<std::pair<int, Json>> failure;
  long calls = 0;
};

// What the real service answers a request it refuses before the model runs, if anything.
std::optional<std::pair<int, Json>> refusal(const httplib::Request& req) {
  if (req.get_header_value("x-api-key").empty()) {
    return std::make_pair(401, api_error("authentication_error", "x-api-key header is required"));
  }
  if (req.get_header_value("anthropic-version").empty()) {
    return std::make_pair(400, api_error("invalid_request_error", "anthropic-version: header is required"));
  }
  if (req.get_header_value("content-type").rfind("application/json", 0) != 0) {
    return std::make_pair(400, api_error("invalid_request_error", "content-type must be application/json"));
  }
  const Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object()) return std::make_pair(400, api_error("invalid_request_error", "The body is not JSON"));
  for (const char* field : {"model", "max_tokens", "messages"}) {
    if (!body.contains(field)) {
      return std::make_pair(400, api_error("invalid_request_error", std::string(field) + ": Field required"));
    }
  }
  return std::nullopt;
}

Json message(const Json& body, const Json& decision, long call) {
  return Json{{"id", "msg_fake_" + std::to_string(call)},
              {"type", "message"},
              {"role", "assistant"},
              {"model", body.value("model", "")},
              {"content", Json::array({Json{{"type", "text"}, {"text", "```json\n" + decision.dump(2) + "\n```"}}})},
              {"stop_reason", "end_turn"},
              {"stop_sequence", nullptr},
              {"usage", {{"input_tokens", 900}, {"output_tokens", 120}}}};
}

void serve(Script& script, const httplib::Request& req, httplib::Response& res) {
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) headers[name] = value;
  std::string query;
  for (const auto& [name, value] : req.params) query += (query.empty() ? "?" : "&") + name + "=" + value;
  say(Json{{"request",
            {{"method", req.method}, {"path", req.path}, {"query", query}, {"headers", headers}, {"body", req.body}}}});

  const auto send = [&res](int status, const Json& body) {
    res.status = status;
    res.set_content(body.is_string() ? body.get<std::string>() : body.dump(), "application/json");
  };
  if (req.method != "POST" || req.path != "/v1/messages") {
    return send(404, api_error("not_found_error", "Not found"));
  }
  if (const auto refused = refusal(req)) return send(refused->first, refused->second);

  std::unique_lock<std::mutex> lock(script.mutex);
  if (script.stall) {
    const long at = script.generation;
    script.changed.wait(lock, [&] { return script.ending || script.generation != at; });
    if (script.ending) return send(529, api_error("overloaded_error", "Overloaded"));
  }
  if (script.failure) return send(script.failure->first, script.failure->second);
  const long call = script.calls++;
  const Json decision = script.decision ? *script.decision : DEFAULT_DECISIONS[call % DEFAULT_DECISIONS.size()];
  send(200, message(Json::parse(req.body), decision, call + 1));
}

void apply(Script& script, const Json& command) {
  std::lock_guard<std::mutex> lock(script.mutex);
  ++script.generation;
  if (command.contains("decision")) {
    script.decision = command["decision"];
    script.failure.reset();
    script.stall = false;
  } else if (command.contains("status")) {
    script.failure = std::make_pair(command["status"].get<int>(), command.value("body", Json::object()));
    script.stall = false;
  } else if (command.value("stall", false)) {
    script.stall = true;
  }
}

}  // namespace

int main() {
  Script script;
  httplib::Server server;
  const auto handle = [&script](const httplib::Request& req, httplib::Response& res) { serve(script, req, res); };
  server.Get(".*", handle);
  server.Post(".*", handle);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "fake_messages_api: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::thread listener([&server] { server.listen_after_bind(); });
  {
    std::lock_guard<std::mutex> lock(out_mutex);
    std::printf("%d\n", port);
    std::fflush(stdout);
  }
  long commands = 0;
  for (std::string line; std::getline(std::cin, line);) {
    const Json command = Json::parse(line, nullptr, false);
    if (!command.is_object()) {
      std::fprintf(stderr, "fake_messages_api: not a command: %s\n", line.c_str());
      continue;
    }
    apply(script, command);
    script.changed.notify_all();
    say(Json{{"ack", ++commands}});
  }
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    script.ending = true;
  }
  script.changed.notify_all();
  server.stop();
  listener.join();
  return 0;
}
