/*
 * Asks a Claude model for the director's next decision. get_direction wraps the snapshot and
 * system prompt into a Messages request, sends it through the helpers in anthropic_api and leaves
 * reading the reply to decision_from_messages_reply. A failed call becomes a DirectorError
 * carrying the reply's kind and message.
 */
#include "director/claude.h"

#include <cstdlib>

#include "director/anthropic_api.h"
#include "director/decision.h"

namespace beatforge {

std::string claude_backend_name(const std::string& model) {
  const auto first = model.find('-');
  if (first == std::string::npos) return "Claude (" + model + ")";
  const auto second = model.find('-', first + 1);
  // For "claude-haiku-4-5" the dashes are at 6 and 12, so 5 characters from 7 give "haiku". With
  // one dash, everything after it is used.
  return "Claude (" + model.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1) +
         ")";
}

ClaudeBackend::ClaudeBackend(std::string model, std::optional<std::string> key, double timeout_seconds)
    : model_(std::move(model)), key_(std::move(key)), timeout_seconds_(timeout_seconds) {
  if (!key_) {
    if (const char* env = std::getenv("ANTHROPIC_API_KEY"); env != nullptr && *env != '\0') key_ = env;
  }
  // An empty key passed in means no key at all: the environment is only read when none was passed.
  if (key_ && key_->empty()) key_.reset();
}

Json ClaudeBackend::request_body(const Json& snapshot, const std::string& system_prompt) const {
  // The prompt only changes with the personality: marked cacheable, repeated calls cost little.
  return Json{{"model", model_},
              {"max_tokens", CLAUDE_MAX_TOKENS},
              {"system", Json::array({Json{{"type", "text"},
                                           {"text", system_prompt},
                                           {"cache_control", {{"type", "ephemeral"}}}}})},
              {"messages", Json::array({Json{{"role", "user"},
                                             {"content", snapshot.dump(2, ' ', true, Json::error_handler_t::replace)}}})}};
}

Json ClaudeBackend::get_direction(const Json& snapshot, const std::string& system_prompt) {
  // Without a key nothing is sent: the service would only refuse it.
  if (!key_) throw DirectorError("AuthenticationError", NO_API_KEY_MESSAGE);
  FetchRequest request = anthropic_request(*key_, "POST", "/v1/messages", timeout_seconds_);
  // The replace handler turns invalid UTF-8 in the prompt into U+FFFD, where the default handler
  // would throw.
  request.body = request_body(snapshot, system_prompt).dump(-1, ' ', false, Json::error_handler_t::replace);
  request.cancel = &cancel_;
  const AnthropicReply reply = read_anthropic_reply(http_fetch(request));
  if (!reply.ok) throw DirectorError(reply.kind, reply.message);
  return decision_from_messages_reply(reply.body);
}

}  // namespace beatforge
