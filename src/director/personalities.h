#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace beatforge {

// A named style for the director persona: the addendum spliced into the system prompt,
// and what the dashboard shows of it (never the addendum).
struct Personality {
  std::string id;
  std::string name;
  std::string glyph;
  std::string accent;
  std::string voice;
  std::string prompt;  // empty: no directive line
  // Display-only tendencies, 0..1, in this order: strobe, movement, color_shifts,
  // restraint, zoom, iris, frost, warmth.
  std::vector<std::pair<std::string, double>> fingerprint;

  // {id, name, glyph, accent, voice, fingerprint}: the public form, without the prompt.
  Json to_dict() const;
};

// The fixed list of personalities and the active choice (initially "default"). The list never
// changes, so the records it hands out stay valid; the choice is guarded for the routes.
class PersonalityManager {
 public:
  PersonalityManager();

  const Personality* get(std::string_view id) const;
  // Public maps, "default" first.
  Json list_all() const;
  // Makes the id active; none and no change when unknown. Ids are matched exactly.
  const Personality* activate(std::string_view id);
  const Personality* active() const;
  std::string active_id() const;

 private:
  std::vector<Personality> personalities_;
  mutable std::mutex mutex_;
  std::string active_id_ = "default";
};

}  // namespace beatforge
