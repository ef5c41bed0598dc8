#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"

namespace beatforge {

// OS2L speaks JSON objects back to back on a TCP stream, with no delimiter between them.
// This cuts the stream into objects as bytes arrive, in whatever pieces they come.
class Os2lStream {
 public:
  static constexpr std::size_t MAX_OBJECT = 4096;

  // The complete objects `bytes` finished, parsed. Bytes outside an object, an object over
  // MAX_OBJECT bytes and an object that is not valid JSON are skipped up to the next '{'.
  std::vector<Json> feed(std::string_view bytes);
  // True once anything was skipped (the connection's one log line asks it).
  bool skipped_any() const { return skipped_any_; }

 private:
  void skip();

  std::string object_;  // the object being read, from its '{'
  int depth_ = 0;
  bool in_text_ = false;
  bool escaped_ = false;
  bool skipped_any_ = false;
};

struct Os2lBeat {
  bool change = false;  // the first beat after a track or tempo change
  long long pos = 0;    // the beat's number in the track
  double bpm = 0.0;
  double strength = 1.0;
};
struct Os2lButton {
  std::string name;
  bool on = false;
  std::string page;
};
struct Os2lCommand {
  long long id = 0;
  double param = 0.0;  // 0-100 %
};
using Os2lMessage = std::variant<Os2lBeat, Os2lButton, Os2lCommand>;

// A message as the protocol defines it; none for another event or a malformed one.
std::optional<Os2lMessage> decode_os2l(const Json& object);

// The momentary action a button's name stands for (any case): blackout, full_flash,
// engine_play, engine_pause, engine_stop, vexa_toggle; none for another name.
std::optional<std::string> os2l_button_action(std::string_view name);

// {"evt":"feedback","name":…,"state":"on"|"off"} as sent to every client.
std::string os2l_feedback(std::string_view name, bool on);

}  // namespace beatforge
