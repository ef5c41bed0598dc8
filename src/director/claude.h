#pragma once

#include <optional>
#include <string>

#include "director/backend.h"
#include "platform/http_fetch.h"

namespace beatforge {

inline constexpr const char* CLAUDE_DEFAULT_MODEL = "claude-haiku-4-5-20251001";
inline constexpr int CLAUDE_MAX_TOKENS = 300;
// The failure message of a call made without a key: nothing is sent.
inline constexpr const char* NO_API_KEY_MESSAGE = "no API key";

// "Claude (haiku)" for "claude-haiku-4-5-20251001": the second dash-separated part, or the
// whole id when it has no dash.
std::string claude_backend_name(const std::string& model);

// The director's decisions from a Claude model through the Anthropic Messages API
// (BEATFORGE_ANTHROPIC_BASE_URL). The key and model are fixed for the backend's life: a
// reload builds a new one.
class ClaudeBackend final : public DirectorBackend {
 public:
  explicit ClaudeBackend(std::string model = CLAUDE_DEFAULT_MODEL, std::optional<std::string> key = std::nullopt,
                         double timeout_seconds = 20.0);

  Json get_direction(const Json& snapshot, const std::string& system_prompt) override;
  std::string name() const override { return claude_backend_name(model_); }
  void cancel() override { cancel_.cancel(); }

  const std::string& model() const { return model_; }
  // The Messages request body for one call.
  Json request_body(const Json& snapshot, const std::string& system_prompt) const;

 private:
  std::string model_;
  std::optional<std::string> key_;
  double timeout_seconds_;
  FetchCancel cancel_;
};

}  // namespace beatforge
