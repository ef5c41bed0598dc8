/*
 * Turns a model's reply into director parameters the show can use. decision_from_messages_reply
 * takes the text out of the API envelope, parse_json_response removes a code fence and parses the
 * rest, and validate_params, called separately, forces each value into its range or form. A reply
 * that cannot be read as a JSON object throws, while a single bad value only affects its own key.
 */
#include "director/decision.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "core/coerce.h"
#include "core/director_params.h"
#include "core/text.h"

namespace beatforge {
namespace {

// Decides what validate_params does with a value: usable is clamped, not_finite keeps the previous
// decision's value, and unusable leaves the default.
enum class NumberKind { usable, unusable, not_finite };

struct ReadNumber {
  NumberKind kind = NumberKind::unusable;
  double value = 0.0;
};

ReadNumber read_number(const Json& value) {
  if (auto d = finite_number(value)) return {NumberKind::usable, *d};
  if (value.is_number()) return {NumberKind::not_finite, 0.0};
  if (value.is_string()) {
    // Copied into a string because strtod needs a terminating zero, which a view does not promise.
    const std::string text(trim_space(value.get_ref<const std::string&>()));
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    // strtod must consume the whole text: "inf" does and is not_finite, while "fast" stops at the
    // start and is unusable.
    if (!text.empty() && end == text.c_str() + text.size()) return {NumberKind::not_finite, 0.0};
  }
  return {NumberKind::unusable, 0.0};
}

std::string clean_text(const Json& value) {
  std::string text;
  // A value of another type is written out as JSON, so a mood of 5 becomes "5"; null becomes
  // empty.
  if (value.is_string()) text = value.get<std::string>();
  else if (!value.is_null()) text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return strip_control(valid_utf8(text));
}

bool hex_colour(const std::string& text) {
  return text.size() == 7 && text[0] == '#' &&
         std::all_of(text.begin() + 1, text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::string emotion_of(const Json& value) {
  // Only letters are kept, in lower case, so "Happy!" is looked up as "happy". No match gives
  // DEFAULT_EMOTION.
  std::string letters;
  for (unsigned char c : clean_text(value)) {
    if (std::isalpha(c)) letters.push_back(static_cast<char>(std::tolower(c)));
  }
  for (auto word : VEXA_EMOTIONS) {
    if (letters == word) return letters;
  }
  return std::string(DEFAULT_EMOTION);
}

// A number too large for a double (1e999) would fail the whole reply; written as the text
// "inf" instead, it reaches validation as one unusable value and only its key keeps the
// last good decision.
std::string overflowing_numbers_as_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < text.size()) out.push_back(text[++i]);
      else if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    if (c != '-' && !std::isdigit(static_cast<unsigned char>(c))) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    // The scan is loose on purpose of copying: a malformed token such as 1-2 passes through
    // unchanged and is left for the parser to refuse.
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.' ||
                                 text[end] == 'e' || text[end] == 'E' || text[end] == '+' || text[end] == '-')) {
      ++end;
    }
    const std::string token(text.substr(i, end - i));
    // 1e999 reads as infinity and is replaced; 1e-999 does not, so it stays as written.
    if (std::isinf(std::strtod(token.c_str(), nullptr))) {
      out += token[0] == '-' ? "\"-inf\"" : "\"inf\"";
    } else {
      out += token;
    }
    i = end;
  }
  return out;
}

}  // namespace

Json parse_json_response(std::string_view text) {
  std::string_view rest = trim_space(text);
  if (rest.substr(0, 3) == "```") {
    const auto line = rest.find('\n');
    if (line == std::string_view::npos) throw DirectorError("InvalidReply", "code fence without content");
    // Drops the whole opening line, with a language tag such as "json" if there is one.
    rest.remove_prefix(line + 1);
    // Searches from the end, so backticks inside the JSON do not cut it short. Without a closing
    // fence the rest is used as it is.
    const auto close = rest.rfind("```");
    if (close != std::string_view::npos) rest = rest.substr(0, close);
    rest = trim_space(rest);
  }
  try {
    return Json::parse(overflowing_numbers_as_text(rest));
  } catch (const Json::exception& e) {
    // The parser's own position text, without the reply (it may be long or odd).
    throw DirectorError(DirectorError::JSON_PARSE_KIND, truncate_code_points(valid_utf8(e.what()), 200));
  }
}

Json decision_from_messages_reply(const std::string& body) {
  const Json reply = Json::parse(body, nullptr, false);
  const Json content = reply.is_object() ? reply.value("content", Json()) : Json();
  // The order of the tests matters: content[0] needs a non-empty array, and value() throws on
  // anything but an object. Only the first block is looked at.
  if (!content.is_array() || content.empty() || !content[0].is_object() || content[0].value("type", "") != "text" ||
      !content[0].value("text", Json()).is_string()) {
    throw DirectorError("InvalidReply", "the reply has no text block");
  }
  return parse_json_response(content[0]["text"].get_ref<const std::string&>());
}

Json validate_params(const Json& decision, const Json& previous) {
  if (!decision.is_object()) throw DirectorError("InvalidDecision", "the reply is not a JSON object");
  // Starting from the defaults means a key the reply leaves out goes back to its default, not to
  // its previous value.
  Json out = default_director_params();
  for (const auto& spec : DIRECTOR_NUMERIC_PARAMS) {
    const std::string key(spec.key);
    auto it = decision.find(key);
    if (it == decision.end()) continue;
    const ReadNumber n = read_number(*it);
    if (n.kind == NumberKind::usable) {
      // With a range of 0 to 1, a reply of 1.7 is stored as 1.
      out[key] = std::clamp(n.value, spec.lo, spec.hi);
    } else if (n.kind == NumberKind::not_finite) {
      const auto kept = previous.is_object() ? finite_number(previous.value(key, Json())) : std::nullopt;
      // The kept value is clamped too, since previous comes from the caller; without a finite one
      // the default is used.
      out[key] = kept ? std::clamp(*kept, spec.lo, spec.hi) : spec.default_value;
    }
  }
  out["mood"] = truncate_code_points(to_upper_ascii(clean_text(decision.value("mood", Json()))), MOOD_MAX_CHARS);
  out["note"] = truncate_code_points(clean_text(decision.value("note", Json())), NOTE_MAX_CHARS);
  const std::string colour(trim_space(clean_text(decision.value("mood_color", Json()))));
  // Anything but # and six hex digits, such as "blue", becomes an empty string.
  out["mood_color"] = hex_colour(colour) ? colour : "";
  out["emotion"] = emotion_of(decision.value("emotion", Json()));
  return out;
}

}  // namespace beatforge
