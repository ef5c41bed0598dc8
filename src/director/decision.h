#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.h"

namespace beatforge {

// The persona's 23 illustrated faces, in this order.
inline constexpr std::array<std::string_view, 23> VEXA_EMOTIONS = {
    "buildup", "chill",    "contemplative", "dark",    "default",  "defiant",  "ecstatic", "focused",
    "glitchy", "groove",   "hype",          "hypnotic", "joyful",  "mysterious", "nostalgic", "playful",
    "protective", "surgical", "triumphant", "unhinged", "void",   "warning",  "wild"};

inline constexpr std::size_t MOOD_MAX_CHARS = 12;
inline constexpr std::size_t NOTE_MAX_CHARS = 600;

// A failed director call: `kind` names it the way the log shows it ("AuthenticationError",
// "JSONDecodeError", …); the message never holds the key or a reply page.
class DirectorError : public std::runtime_error {
 public:
  DirectorError(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }
  bool is_json_parse() const { return kind_ == JSON_PARSE_KIND; }
  static constexpr const char* JSON_PARSE_KIND = "JSONDecodeError";

 private:
  std::string kind_;
};

// The reply text as JSON: trimmed, a Markdown code fence removed. Throws DirectorError
// (JSON-parse kind when the rest is not JSON; "InvalidReply" for a fence without a line).
Json parse_json_response(std::string_view text);

// The decision in a Messages API reply body: the first content block's text, parsed as
// above. Throws DirectorError ("InvalidReply" when there is no text block).
Json decision_from_messages_reply(const std::string& body);

// The decision as a complete, clamped parameters map (16 keys in order). A missing or
// unusable numeric value takes its default; a value that reads as NaN or infinite keeps the
// key's value in `previous` (the last good decision), since it says nothing usable. Texts are
// made valid UTF-8 and control characters removed. Throws DirectorError "InvalidDecision"
// when the decision is not a JSON object.
Json validate_params(const Json& decision, const Json& previous);

}  // namespace beatforge
