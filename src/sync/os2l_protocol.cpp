/*
 * Turns the bytes of an OS2L connection into typed messages and builds the feedback text.
 * Os2lStream::feed cuts out whole JSON objects by counting braces and keeps a half-read one
 * between calls, so each connection needs its own stream. decode_os2l then checks one object and
 * gives a message or none.
 */
#include "sync/os2l_protocol.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "core/coerce.h"

namespace beatforge {

// Clears the text flags along with the depth, since feed expects both to be false whenever depth_
// is 0.
void Os2lStream::skip() {
  object_.clear();
  depth_ = 0;
  in_text_ = false;
  escaped_ = false;
  skipped_any_ = true;
}

std::vector<Json> Os2lStream::feed(std::string_view bytes) {
  std::vector<Json> out;
  for (const char c : bytes) {
    if (depth_ == 0) {
      if (c == '{') {
        object_.assign(1, c);
        depth_ = 1;
      } else if (!std::isspace(static_cast<unsigned char>(c))) {
        skipped_any_ = true;
      }
      continue;
    }
    // Tested before the byte is added, so 4096 bytes still fit and the next one drops the object.
    // Reading resumes at any later '{', even one nested in the dropped object.
    if (object_.size() >= MAX_OBJECT) {
      skip();  // the rest of it is junk up to the next '{'
      if (c == '{') {
        object_.assign(1, c);
        depth_ = 1;
      }
      continue;
    }
    object_.push_back(c);
    // Braces inside a string do not count: in {"a":"}"} the first } comes while in_text_ is set,
    // and only the second brings depth_ to 0.
    if (in_text_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_text_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_text_ = true;
    } else if (c == '{') {
      ++depth_;
    } else if (c == '}' && --depth_ == 0) {
      // The false turns exceptions off, so bad JSON comes back as a discarded value.
      Json parsed = Json::parse(object_, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) {
        skip();
      } else {
        out.push_back(std::move(parsed));
      }
      object_.clear();
    }
  }
  return out;
}

std::optional<Os2lMessage> decode_os2l(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  const std::string evt = trimmed_text(object, "evt");
  if (evt == "beat") {
    Os2lBeat beat;
    const auto bpm = finite_number(object.value("bpm", Json()));
    if (!bpm || *bpm <= 0.0) return std::nullopt;
    beat.bpm = *bpm;
    beat.change = flag_value(object.value("change", Json(false)));
    beat.pos = whole_number(object.value("pos", Json(0))).value_or(0);
    if (const auto strength = finite_number(object.value("strength", Json()))) {
      beat.strength = std::clamp(*strength, 0.0, 1.0);
    }
    return beat;
  }
  if (evt == "btn") {
    Os2lButton button;
    button.name = trimmed_text(object, "name");
    const std::string state = trimmed_text(object, "state");
    if (button.name.empty() || (state != "on" && state != "off")) return std::nullopt;
    button.on = state == "on";
    button.page = trimmed_text(object, "page");
    return button;
  }
  if (evt == "cmd") {
    Os2lCommand command;
    const auto id = whole_number(object.value("id", Json()));
    const auto param = finite_number(object.value("param", Json()));
    // Both numbers are required and have no default; a param of 130 becomes 100.
    if (!id || !param) return std::nullopt;
    command.id = *id;
    command.param = std::clamp(*param, 0.0, 100.0);
    return command;
  }
  return std::nullopt;
}

std::optional<std::string> os2l_button_action(std::string_view name) {
  static constexpr std::array<std::string_view, 6> ACTIONS = {"blackout",     "full_flash",  "engine_play",
                                                              "engine_pause", "engine_stop", "vexa_toggle"};
  std::string lower(name);
  // tolower is undefined for negative values, hence the unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string_view action : ACTIONS) {
    if (lower == action) return std::string(action);
  }
  return std::nullopt;
}

std::string os2l_feedback(std::string_view name, bool on) {
  return Json{{"evt", "feedback"}, {"name", std::string(name)}, {"state", on ? "on" : "off"}}.dump();
}

}  // namespace beatforge
