/*
 * Supplies the built-in personality records and remembers which one is active. The records are
 * built in the constructor and stay unchanged, so lookups read them without locking; the mutex
 * guards the active id alone. Activation stores an id, not a pointer, and asking for the active
 * record copies that id under the lock and then searches the list again.
 */
#include "director/personalities.h"

namespace beatforge {
namespace {

// Eight doubles in a row: the compiler cannot catch two swapped values, so callers must keep this
// order. For "hype" the fourth number, 0.15, becomes restraint.
std::vector<std::pair<std::string, double>> traits(double strobe, double movement, double color_shifts,
                                                   double restraint, double zoom, double iris, double frost,
                                                   double warmth) {
  return {{"strobe", strobe}, {"movement", movement}, {"color_shifts", color_shifts}, {"restraint", restraint},
          {"zoom", zoom},     {"iris", iris},         {"frost", frost},               {"warmth", warmth}};
}

// Each entry fills Personality by position, and the first six fields are strings, so reordering
// the struct would shift texts without a compile error. An entry with id "default" must stay,
// because the manager starts with that id active.
std::vector<Personality> builtin_personalities() {
  return {
      {"default", "Default", "\u2726", "#00e5c8", "Reading the room. Adapting. No agenda.", "",
       traits(0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.3, 0.5)},
      {"hype", "Hype", "\u26a1", "#ff44a8", "Pushing every drop hard. Hunting for peaks.",
       "This is a high-energy peak-time set. Push every drop hard: big white flashes on the biggest "
       "moments, aggressive strobes on buildups, a magenta and red palette. Do not hold back during peaks; "
       "the room came to dance. Mood words trend toward HYPE, WILD, ECSTATIC, PEAK, PUSH.",
       traits(0.9, 0.85, 0.85, 0.15, 0.85, 0.85, 0.1, 0.6)},
      {"chill", "Chill", "\u263e", "#7cc8ff", "Letting the music breathe. Long washes, low strobes.",
       "This is a lounge, after-hours or dinner set. Let the music breathe: slow colour washes, low strobe "
       "intensity, gentle movement, long release. Lean cyan and warm amber. Do not crowd quiet moments with "
       "motion. Mood words trend toward CHILL, GROOVE, JOYFUL, MELLOW, FLOAT, DRIFT.",
       traits(0.2, 0.3, 0.4, 0.85, 0.2, 0.4, 0.7, 0.75)},
      {"underground", "Underground", "\u2b22", "#7048a8", "Sparse and moody. Save the strobes for one moment.",
       "This is a deep underground, techno or dark-room set. Be sparse and moody: long stretches of "
       "restraint, then one big moment per song. Use deep colour shifts, contemplative voids and dramatic "
       "blackness; deep purple, indigo and the occasional cold white slash. Less is more: the absence of "
       "light is the loudest tool. Mood words trend toward DARK, VOID, HYPNOTIC, MYSTERIOUS, BUILDUP, "
       "SURGICAL.",
       traits(0.3, 0.4, 0.6, 0.8, 0.55, 0.25, 0.15, 0.2)},
  };
}

}  // namespace

Json Personality::to_dict() const {
  Json traits_map = Json::object();
  for (const auto& [trait, value] : fingerprint) traits_map[trait] = value;
  return Json{{"id", id}, {"name", name}, {"glyph", glyph}, {"accent", accent}, {"voice", voice},
              {"fingerprint", std::move(traits_map)}};
}

PersonalityManager::PersonalityManager() : personalities_(builtin_personalities()) {}

// The pointer refers into personalities_, so it is valid as long as the manager lives.
const Personality* PersonalityManager::get(std::string_view id) const {
  for (const auto& p : personalities_) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

Json PersonalityManager::list_all() const {
  Json out = Json::array();
  for (const auto& p : personalities_) out.push_back(p.to_dict());  // "default" is defined first
  return out;
}

const Personality* PersonalityManager::activate(std::string_view id) {
  // Looked up before locking, since the list is fixed; an unknown id leaves the choice untouched.
  const Personality* p = get(id);
  if (p != nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    active_id_ = p->id;
  }
  return p;
}

const Personality* PersonalityManager::active() const { return get(active_id()); }

// Returns a copy, because another thread may assign active_id_ once the lock is released.
std::string PersonalityManager::active_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_id_;
}

}  // namespace beatforge
