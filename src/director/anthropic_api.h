#pragma once

#include <string>

#include "platform/http_fetch.h"

namespace beatforge {

inline constexpr const char* ANTHROPIC_VERSION = "2023-06-01";
inline constexpr const char* ANTHROPIC_DEFAULT_BASE_URL = "https://api.anthropic.com";

// The Anthropic API's address: BEATFORGE_ANTHROPIC_BASE_URL when set (tests and proxies),
// else the public one; no trailing slash. http_fetch refuses plain http to another machine.
std::string anthropic_base_url();

// The outcome of one call. `kind` names a failure the way Anthropic's client libraries do
// ("AuthenticationError", "RateLimitError", "APIConnectionError", …), empty on success.
// `message` is the reply's own error.message (≤ 300 characters) or "HTTP {status}"; it never
// holds an HTML page or the key.
struct AnthropicReply {
  bool ok = false;
  int status = 0;
  std::string kind;
  std::string message;
  std::string body;  // the reply on success
};

// The kind for an HTTP status of a failed call.
std::string anthropic_error_kind(int status);

// The failure kind and message of an answered or unanswered request; ok for 2xx.
AnthropicReply read_anthropic_reply(const FetchResult& result);

// The request headers of every call: the key, the API version and JSON.
FetchRequest anthropic_request(const std::string& key, const std::string& method, const std::string& path,
                               double timeout_seconds);

// Lists one model: the cheapest call that proves a key works.
AnthropicReply anthropic_list_models(const std::string& key, double timeout_seconds, FetchCancel* cancel = nullptr);

}  // namespace beatforge
