/*
 * Builds requests to the Anthropic API and turns whatever comes back into one AnthropicReply.
 * anthropic_request sets the address, headers and time limits; its caller adds a body or cancel
 * handle, sends it with http_fetch and hands the result to read_anthropic_reply. Failed calls come
 * back as a kind and a message, so callers must test ok before using body.
 */
#include "director/anthropic_api.h"

#include <algorithm>
#include <cstdlib>

#include "core/json.h"
#include "core/text.h"

namespace beatforge {

namespace {
constexpr std::size_t MESSAGE_LIMIT = 300;
}

std::string anthropic_base_url() {
  const char* env = std::getenv("BEATFORGE_ANTHROPIC_BASE_URL");
  // An empty variable counts as unset. Trailing slashes go because the paths appended later bring
  // their own.
  std::string base = (env != nullptr && *env != '\0') ? env : ANTHROPIC_DEFAULT_BASE_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string anthropic_error_kind(int status) {
  switch (status) {
    case 400: return "BadRequestError";
    case 401: return "AuthenticationError";
    case 403: return "PermissionDeniedError";
    case 404: return "NotFoundError";
    case 429: return "RateLimitError";
    default: return status >= 500 ? "InternalServerError" : "APIStatusError";
  }
}

AnthropicReply read_anthropic_reply(const FetchResult& result) {
  AnthropicReply reply;
  if (!result.answered()) {
    reply.kind = result.failure == FetchFailure::timeout ? "APITimeoutError" : "APIConnectionError";
    reply.message = std::string(fetch_failure_name(result.failure));
    return reply;
  }
  reply.status = result.status;
  if (result.success()) {
    reply.ok = true;
    reply.body = result.body;
    return reply;
  }
  reply.kind = anthropic_error_kind(result.status);
  // The fallback, kept when the body is not JSON or has no non-empty error.message string.
  reply.message = "HTTP " + std::to_string(result.status);
  // Only the API's own JSON error text is kept: an HTML error page from a proxy is not.
  const Json parsed = Json::parse(result.body, nullptr, false);
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_object()) {
    const Json& text = parsed["error"].value("message", Json());
    if (text.is_string() && !text.get<std::string>().empty()) {
      // The order matters: truncate_code_points needs valid UTF-8, so the repair comes first, and
      // stripping before the cut keeps removed characters from using up the limit.
      reply.message = truncate_code_points(strip_control(valid_utf8(text.get<std::string>())), MESSAGE_LIMIT);
    }
  }
  return reply;
}

FetchRequest anthropic_request(const std::string& key, const std::string& method, const std::string& path,
                               double timeout_seconds) {
  FetchRequest request;
  request.method = method;
  request.url = anthropic_base_url() + path;
  request.headers = {{"x-api-key", key}, {"anthropic-version", ANTHROPIC_VERSION}, {"content-type", "application/json"}};
  request.total_timeout_seconds = timeout_seconds;
  // Connecting gets at most 5 seconds and no more than the whole call: 20 gives 5, 3 gives 3.
  request.connect_timeout_seconds = std::min(5.0, timeout_seconds);
  return request;
}

AnthropicReply anthropic_list_models(const std::string& key, double timeout_seconds, FetchCancel* cancel) {
  FetchRequest request = anthropic_request(key, "GET", "/v1/models?limit=1", timeout_seconds);
  request.cancel = cancel;
  return read_anthropic_reply(http_fetch(request));
}

}  // namespace beatforge
