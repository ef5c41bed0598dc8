/*
 * Turns one mode of a fixture definition into a channel map for the lighting engine, then checks
 * the result by simulation. Each capability is first sorted into a class from its preset, text and
 * channel group, and the per-group converters choose a channel type and range from those classes.
 * The finished map is run through the engine in every role, and each value sent is compared with
 * the capability the source describes at that value. A typed channel that fails is replaced by a
 * fixed-value one and the simulation runs again, until the map holds or the mode is dropped. An
 * accepted channel can then be written out as JSON.
 */
#include "convert.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "core/state.h"
#include "core/text.h"
#include "dmx/universe.h"
#include "fixtures/roles.h"

namespace beatforge::catalog {
namespace {

bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool has_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](auto w) { return has(text, w); });
}

// substr clamps the length, so a text shorter than the prefix simply compares unequal.
bool starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Expects lower-case text. "cw" counts only beside a space or as the whole text, so the two
// letters inside a longer word do not match.
bool is_rotation_text(std::string_view t) {
  return has_any(t, {"rotat", "scroll", "spin", "clockwise", " cw", "ccw", "cw ", "shake", "flow", "rainbow", "swirl"}) ||
         t == "cw";
}

}  // namespace

// The first matching rule wins, so the order of the tests is part of the result. Presets are
// mostly tried before free text, and narrow phrases before the shorter words they contain. Text is
// compared in lower case, while presets and group names must match exactly.
CapClass classify_capability(const QxfChannel& channel, const QxfCapability& cap) {
  const std::string& p = cap.preset;
  const std::string t = to_lower_ascii(cap.text);
  const std::string& group = channel.group;

  // "Closed - open", "LED off to on": a continuous span, not a closed or off setting.
  const bool span = has_any(t, {" to ", "->", " - "});

  if (starts(p, "Reset") || has(t, "reset")) return CapClass::reset;
  // The span test keeps a sliding range from being read as a switch: "Laser off" is lamp_off, but
  // "LED off to on" falls through to the later rules.
  if (p == "LampOff" || (!span && has(t, "off") && has_any(t, {"lamp", "laser", "light", "led", "output", "power"})))
    return CapClass::lamp_off;
  if (p == "LampOn" || (has(t, "lamp") && has(t, "on"))) return CapClass::lamp_on;
  if (starts(p, "Strobe") || starts(p, "Pulse") || starts(p, "Ramp")) return CapClass::strobe;
  if (p == "ShutterOpen") return CapClass::open;
  if (p == "ShutterClose") return CapClass::closed;
  // A colour macro that moves through colours cannot be held as one slot, so it must not reach the
  // slot list that convert_colour builds.
  if (p == "ColorMacro") return is_rotation_text(t) || has(t, "random") ? CapClass::rotation : CapClass::color_slot;
  // Classed as other so that these never count as static slots: plan_gobo ends its row of
  // positions at a shaking gobo, and convert_colour skips double colours.
  if (p == "ColorDoubleMacro" || p == "GoboShakeMacro" || p == "Alias") return CapClass::other;
  if (p == "GoboMacro") return is_rotation_text(t) ? CapClass::rotation : CapClass::gobo_slot;
  if (p == "PrismEffectOn") return CapClass::prism_on;
  if (p == "PrismEffectOff") return CapClass::prism_off;
  // A stopped rotation counts as no_function, which lets it serve as the resting value that
  // converters look for at 0.
  if (starts(p, "Rotation")) return p == "RotationStop" ? CapClass::no_function : CapClass::rotation;

  if (!span && (has_any(t, {"blackout", "black out", "closed", "shutter close"}) || t == "close")) return CapClass::closed;
  if (has_any(t, {"sound", "auto", "music", "program", "demo", "slave"})) return CapClass::auto_program;
  if (group == "Speed" && has_any(t, {"duration", "time", " ms", "speed"})) return CapClass::speed;
  // Intensity ends here, so words such as "strobe" or "open" further down cannot split a dimmer. A
  // "Closed - open" span skips the closed rule above and becomes other, which the dimmer range
  // accepts.
  if (group == "Intensity") return has_any(t, {"no function", "nothing"}) ? CapClass::no_function : CapClass::other;

  if (group == "Gobo") {
    // Tested before the slot words, because "gobo rotation" also contains "gobo". Within this
    // group "open" means the empty slot of the wheel, so it has to be caught before the general
    // rule that reads it as an open shutter.
    if (is_rotation_text(t) || has_any(t, {"speed", "random"})) return CapClass::rotation;
    if (has_any(t, {"gobo", "open"})) return CapClass::gobo_slot;
  }
  if (group == "Prism") {
    // The off words must come first: "no prism" contains "prism", and "no function" contains "on".
    // Rotation follows for the same reason, since "rotation" also ends in "on".
    if (has_any(t, {"off", "open", "no prism", "out", "no function"})) return CapClass::prism_off;
    if (is_rotation_text(t)) return CapClass::rotation;
    if (has_any(t, {"prism", "facet", "on", "in"})) return CapClass::prism_on;
  }
  // Goes before the strobe rule because "no strobe" and "strobe off" contain "strobe" themselves.
  if (has_any(t, {"no strobe", "strobe off", "open"})) return CapClass::open;
  if (has_any(t, {"strobe", "pulse", "flash", "lightning"})) return CapClass::strobe;
  // Goes before the rotation rule below, or "no rotation" would be classed as a rotation.
  if (has_any(t, {"no function", "nothing", "no effect", "unused", "not used", "none", "off", "no rotation", "stop"}))
    return CapClass::no_function;
  // In a colour channel, whatever is left is taken as a fixed colour unless a word hints at
  // movement or a mix. "Red" becomes a slot, "Red/blue split" does not.
  if (group == "Colour" && !is_rotation_text(t) &&
      !has_any(t, {"random", "speed", "split", "half", "effect", "macro", "jump", "fade", "change"}))
    return CapClass::color_slot;
  if (is_rotation_text(t)) return CapClass::rotation;
  if (group == "Speed" || has_any(t, {"fast", "slow", "speed"})) return CapClass::speed;
  if (group == "Effect") return CapClass::effect;
  return CapClass::other;
}

// An empty result tells convert_mode to drop the fixture. A type missing from the table is still
// converted, under "other".
std::optional<std::string> category_for_type(const std::string& type) {
  static const std::map<std::string, std::string> categories = {
      {"Color Changer", "par"},     {"Moving Head", "moving_head"}, {"Scanner", "scanner"},
      {"Flower", "effect"},         {"Laser", "effect"},            {"Strobe", "effect"},
      {"Effect", "effect"},         {"LED Bar (Beams)", "strip"},   {"LED Bar (Pixels)", "strip"},
      {"Dimmer", "stage"},          {"Other", "other"},
  };
  if (type == "Smoke" || type == "Hazer") return std::nullopt;
  const auto it = categories.find(type);
  return it == categories.end() ? std::string("other") : it->second;
}

// A separator is only remembered and written before the next letter or digit, so runs collapse and
// none is left at either end. "PAR 64+RGB" gives "par-64-plus-rgb". Text without letters, digits
// or '+' gives an empty string.
std::string slug(const std::string& text) {
  std::string out;
  bool dash = false;
  // unsigned char is needed because std::isalnum and std::tolower are undefined for negative
  // values, which bytes above 127 can be in a plain char.
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      if (dash && !out.empty()) out += '-';
      out += static_cast<char>(std::tolower(c));
      dash = false;
    } else if (c == '+') {
      // Writes its own dash whether or not one is pending, so "A +" gives "a-plus" with a single
      // dash.
      if (!out.empty()) out += '-';
      out += "plus";
      dash = true;
    } else {
      dash = true;
    }
  }
  return out;
}

namespace {

// Both ends of a capability are inclusive, and the first match in list order wins if two overlap.
// Null means that the definition describes nothing at this value; callers treat that case
// separately. The pointer refers into the channel's own list.
const QxfCapability* capability_at(const QxfChannel& ch, int value) {
  for (const auto& cap : ch.capabilities)
    if (value >= cap.min && value <= cap.max) return &cap;
  return nullptr;
}

// Classes that must not be held as a fixed value. lit_default avoids them and value_fits rejects
// them, so both follow any change made here.
bool unsafe_default(CapClass c) {
  return c == CapClass::closed || c == CapClass::lamp_off || c == CapClass::reset || c == CapClass::auto_program ||
         c == CapClass::strobe;
}

// A channel whose every setting belongs to the built-in programs (their speed, their
// sensitivity) changes nothing while the fixture runs on DMX: any value is harmless.
bool only_programs(const QxfChannel& ch) {
  // all_of is also true for an empty list, so a caller that must tell "no capabilities" apart has
  // to test for that first, as value_fits does.
  return std::all_of(ch.capabilities.begin(), ch.capabilities.end(),
                     [&](const auto& cap) { return classify_capability(ch, cap) == CapClass::auto_program; });
}

// A value for a pass-through channel that leaves the fixture plainly lit: an open
// shutter first, then a DMX-mode or no-function setting, else the lowest harmless one.
int lit_default(const QxfChannel& ch) {
  if (ch.capabilities.empty() || only_programs(ch)) return 0;
  auto first_of = [&](auto pred) -> std::optional<int> {
    for (const auto& cap : ch.capabilities)
      if (pred(cap)) return cap.min;
    return std::nullopt;
  };
  auto cls = [&](const QxfCapability& cap) { return classify_capability(ch, cap); };
  // Value 0 is preferred when it is already open; otherwise the first open range supplies its low
  // end. With 0-7 closed, 8-15 open and 16-255 strobe, the result is 8.
  if (const auto* at0 = capability_at(ch, 0); at0 && cls(*at0) == CapClass::open) return 0;
  if (auto v = first_of([&](const auto& cap) { return cls(cap) == CapClass::open; })) return *v;
  if (auto v = first_of([&](const auto& cap) { return has(to_lower_ascii(cap.text), "dmx") && !unsafe_default(cls(cap)); }))
    return *v;
  // Keeps 0 when nothing is described there or its setting is harmless. The searches below
  // therefore run only when 0 itself is an unsafe setting.
  if (const auto* at0 = capability_at(ch, 0); !at0 || !unsafe_default(cls(*at0))) return 0;
  if (auto v = first_of([&](const auto& cap) { return cls(cap) == CapClass::no_function; })) return *v;
  if (auto v = first_of([&](const auto& cap) { return !unsafe_default(cls(cap)); })) return *v;
  // Reached when every setting is unsafe. value_fits refuses 0 here, so convert_mode drops the
  // mode if that value is sent.
  return 0;
}

// A given value is used as it is and skips lit_default, so callers pass one only where they have
// their own reason for it. The channel number is left for convert_mode to set.
ChannelDef pass_through(const QxfChannel& ch, std::optional<int> value = std::nullopt) {
  ChannelDef def;
  def.type = "function";
  def.default_value = value ? *value : lit_default(ch);
  return def;
}

ChannelDef typed(std::string type, int lo = 0, int hi = 255, bool invert = false) {
  ChannelDef def;
  def.type = std::move(type);
  def.range = {lo, hi};
  def.invert = invert;
  return def;
}

// The widest run of adjacent capabilities of the wanted classes: [lo, hi], or none.
std::optional<ChannelRange> widest_run(const QxfChannel& ch, const std::set<CapClass>& wanted) {
  std::optional<ChannelRange> best, run;
  for (const auto& cap : ch.capabilities) {
    // An unwanted class ends the run, so the result never bridges a setting that the channel type
    // must not send.
    if (!wanted.count(classify_capability(ch, cap))) {
      run.reset();
      continue;
    }
    // Extends the run only when the ranges touch. Wanted ranges 0-9 and 10-127 give [0, 127],
    // while a gap between them would start a new run. This relies on the capabilities being listed
    // in ascending order.
    if (run && cap.min == run->hi + 1)
      run->hi = cap.max;
    else
      run = ChannelRange{cap.min, cap.max};
    // The strict comparison keeps the earliest of equally wide runs.
    if (!best || run->hi - run->lo > best->hi - best->lo) best = run;
  }
  return best;
}

bool has_open(const QxfChannel& ch) {
  return std::any_of(ch.capabilities.begin(), ch.capabilities.end(),
                     [&](const auto& cap) { return classify_capability(ch, cap) == CapClass::open; });
}

// The plain strobe span: the widest strobe capability that is not random or a pulse.
ChannelDef strobe_span(const QxfChannel& ch) {
  const QxfCapability* best = nullptr;
  for (const auto& cap : ch.capabilities) {
    // A capability of a single value has no width to vary the strobe rate over, so it is passed
    // by.
    if (classify_capability(ch, cap) != CapClass::strobe || cap.max <= cap.min) continue;
    const auto t = to_lower_ascii(cap.text);
    const bool plain = !has_any(t, {"random", "pulse", "ramp", "opening", "closing"}) && !starts(cap.preset, "Pulse") &&
                       !starts(cap.preset, "Ramp") && cap.preset.find("Random") == std::string::npos;
    if (plain && (!best || cap.max - cap.min > best->max - best->min)) best = &cap;
  }
  // convert_shutter comes here only when 0 is a usable resting value or when the channel is
  // flash-only, so holding 0 is the fallback.
  if (!best) return pass_through(ch, 0);
  return typed("strobe", best->min, best->max);
}

// What sits at value 0 decides the outcome. With 0-9 open and 10-255 strobe, the channel becomes a
// strobe over 10-255. With 0-7 closed and 8-15 open, it is held at 8 instead, since a resting
// strobe channel would go dark.
ChannelDef convert_shutter(const QxfChannel& ch) {
  if (ch.capabilities.empty()) return typed("strobe");
  const auto* at0 = capability_at(ch, 0);
  // An undescribed 0 counts as other and so ends in a pass-through.
  const auto zero = at0 ? classify_capability(ch, *at0) : CapClass::other;
  if (zero == CapClass::closed && !has_open(ch)) return strobe_span(ch);  // flash-only: dark unless strobing
  if (zero != CapClass::open && zero != CapClass::no_function) return pass_through(ch);  // closed at 0: held open
  return strobe_span(ch);
}

// N positions `step` apart from 0 that hit the most distinct static gobos; every one of
// them must be a static slot. Ties go to fewer positions, then the smaller step.
struct GoboPlan {
  int count = 0;
  int step = 1;
  int distinct = 0;
};

// Tries each step and walks up from 0 until a position leaves the static slots or repeats a label.
// With open 0-7, gobos at 8-15 and 16-23 and rotation from 24, steps 1 to 7 land on open twice and
// score 1, while step 8 hits 0, 8 and 16 and scores 3. Step 9 scores 3 as well but does not
// replace it.
GoboPlan plan_gobo(const QxfChannel& ch) {
  GoboPlan best;
  for (int step = 1; step <= 255; ++step) {
    std::set<std::string> hit;  // by label: a wheel may list its open slot twice
    int count = 0;
    for (int k = 0; k * step <= 255; ++k) {
      const auto* cap = capability_at(ch, k * step);
      // Stops only this step's walk; the positions already counted still compete for the best
      // plan.
      if (!cap || classify_capability(ch, *cap) != CapClass::gobo_slot) break;
      if (!hit.insert(to_lower_ascii(cap->text)).second) break;  // a gobo already used: stop before repeating
      ++count;
    }
    const int distinct = static_cast<int>(hit.size());
    if (distinct > best.distinct || (distinct == best.distinct && distinct > 0 && count < best.count))
      best = {count, step, distinct};
  }
  return best;
}

ChannelDef convert_gobo(const QxfChannel& ch) {
  const auto plan = plan_gobo(ch);
  // With fewer than two gobos there is nothing to switch between, so the channel is held, on an
  // open slot if the wheel names one. A plan also scores 0 when value 0 is not a static slot,
  // because each walk starts there.
  if (plan.distinct < 2) {
    for (const auto& cap : ch.capabilities)
      if (classify_capability(ch, cap) == CapClass::gobo_slot && has(to_lower_ascii(cap.text), "open"))
        return pass_through(ch, cap.min);
    return pass_through(ch);
  }
  ChannelDef def = typed("gobo_wheel");
  def.positions = plan.count;
  def.step = plan.step;
  def.default_value = 0;  // the superbeat sends the default: slot 0, the first static gobo
  return def;
}

ChannelDef convert_colour(const QxfChannel& ch, bool mode_mixes_rgb) {
  if (mode_mixes_rgb) return pass_through(ch);  // a macro channel would override the colour mix
  PositionMap slots;
  // Each slot is keyed by the middle of its range, which keeps the value sent away from the
  // borders: 10-19 is stored as 14.
  for (const auto& cap : ch.capabilities)
    if (classify_capability(ch, cap) == CapClass::color_slot) slots[(cap.min + cap.max) / 2] = cap.text;
  const auto* at0 = capability_at(ch, 0);
  // A wheel needs at least two colours and a colour at 0, because value_fits accepts nothing but
  // colour slots for this type, 0 included.
  if (slots.size() < 2 || !at0 || classify_capability(ch, *at0) != CapClass::color_slot) return pass_through(ch);
  ChannelDef def = typed("color_wheel");
  def.positions = std::move(slots);
  return def;
}

ChannelDef convert_prism(const QxfChannel& ch) {
  const auto* at0 = capability_at(ch, 0);
  const auto zero = at0 ? classify_capability(ch, *at0) : CapClass::other;
  // The prism type rests at 0, so 0 must leave the prism out; any other meaning there makes the
  // channel a pass-through.
  if (zero != CapClass::prism_off && zero != CapClass::no_function && zero != CapClass::open) return pass_through(ch);
  // The first capability that puts the prism in, and the run of prism-in settings after it.
  for (std::size_t i = 0; i < ch.capabilities.size(); ++i) {
    const auto c = classify_capability(ch, ch.capabilities[i]);
    if (c != CapClass::prism_on && c != CapClass::rotation) continue;
    int end = ch.capabilities[i].max;
    // Follows touching prism-in ranges and stops at a gap or another class. With off at 0-9, prism
    // at 10-19 and rotation at 20-255, the loop moves end from 19 to 255, giving an open value of
    // 10 and a rotate start of 255.
    for (std::size_t j = i + 1; j < ch.capabilities.size(); ++j) {
      const auto cj = classify_capability(ch, ch.capabilities[j]);
      if ((cj != CapClass::prism_on && cj != CapClass::rotation) || ch.capabilities[j].min != end + 1) break;
      end = ch.capabilities[j].max;
    }
    ChannelDef def = typed("prism", 0, end);
    def.open_value = ch.capabilities[i].min;
    def.rotate_start = end;
    def.threshold = 0.6;  // engage in the loud passages only
    return def;
  }
  // No setting puts the prism in, and 0 was shown above to leave it out.
  return pass_through(ch, 0);
}

// Without capabilities the whole 0-255 range is taken as usable. Otherwise the type is given only
// the widest wanted run, and a run of one value is too narrow to control anything.
ChannelDef convert_by_capabilities(const QxfChannel& ch, std::set<CapClass> wanted, std::string type,
                                   bool invert = false) {
  if (ch.capabilities.empty()) return typed(std::move(type), 0, 255, invert);
  const auto run = widest_run(ch, wanted);
  if (!run || run->hi <= run->lo) return pass_through(ch);
  return typed(std::move(type), run->lo, run->hi, invert);
}

// Looks only at the channel name and the first capability, and the answer goes into the invert
// flag of a zoom or an iris.
bool reversed_text(const QxfChannel& ch) {
  const auto t = to_lower_ascii(ch.name + " " + (ch.capabilities.empty() ? "" : ch.capabilities.front().text));
  return has_any(t, {"big to small", "big -> small", "wide to narrow", "max to min", "open to close", "open -> close"});
}

ChannelDef convert_beam(const QxfChannel& ch) {
  const auto name = to_lower_ascii(ch.name);
  // A plain span such as "Small to big" matches no specific rule and is classed as other, which is
  // why that class counts as continuous here.
  const std::set<CapClass> continuous = {CapClass::other, CapClass::speed};
  if (has(name, "zoom")) return convert_by_capabilities(ch, continuous, "zoom", reversed_text(ch));
  if (has(name, "focus")) return convert_by_capabilities(ch, continuous, "beam");
  if (has(name, "iris")) return convert_by_capabilities(ch, continuous, "iris", reversed_text(ch));
  if (has(name, "frost")) return convert_by_capabilities(ch, continuous, "frost");
  return pass_through(ch);
}

ChannelDef convert_effect(const QxfChannel& ch) {
  if (ch.capabilities.empty()) return pass_through(ch, 0);
  // One built-in program among the settings is enough to hold the whole channel, since an effect
  // range could otherwise run into it.
  for (const auto& cap : ch.capabilities)
    if (classify_capability(ch, cap) == CapClass::auto_program) return pass_through(ch);
  const auto* at0 = capability_at(ch, 0);
  // An effect channel must be able to rest, so 0 has to do nothing.
  if (!at0 || classify_capability(ch, *at0) != CapClass::no_function) return pass_through(ch);
  const auto run = widest_run(ch, {CapClass::effect, CapClass::rotation, CapClass::other, CapClass::speed});
  if (!run || run->hi <= run->lo) return pass_through(ch);
  return typed("effect", run->lo, run->hi);
}

ChannelDef convert_speed(const QxfChannel& ch) {
  for (const auto& cap : ch.capabilities) {
    const auto t = to_lower_ascii(cap.text);
    const auto fast = t.find("fast"), slow = t.find("slow");
    // The order of the two words gives the direction: "fast to slow" qualifies, "slow to fast"
    // does not. This matches convert_channel, where only the FastSlow presets become speed
    // channels.
    const bool fast_to_slow = cap.preset == "FastToSlow" || (fast != std::string::npos && slow != std::string::npos && fast < slow);
    if (fast_to_slow && cap.max > cap.min && classify_capability(ch, cap) == CapClass::speed)
      return typed("speed", cap.min, cap.max);
  }
  return pass_through(ch);
}

// Accepts a channel made up solely of reset and no-function settings, with no function at 0. With
// 0-239 unused and 240-255 reset, the trigger value is 240. Any other class makes it a
// pass-through.
ChannelDef convert_maintenance(const QxfChannel& ch) {
  std::optional<int> trigger;
  for (const auto& cap : ch.capabilities) {
    const auto c = classify_capability(ch, cap);
    if (c == CapClass::reset) {
      if (!trigger) trigger = cap.min;
    } else if (c != CapClass::no_function) {
      return pass_through(ch);
    }
  }
  const auto* at0 = capability_at(ch, 0);
  if (!trigger || !at0 || classify_capability(ch, *at0) != CapClass::no_function) return pass_through(ch);
  ChannelDef def = typed("reset");
  def.trigger_value = *trigger;
  return def;
}

std::optional<std::string> emitter_for(const std::string& colour_word, const std::string& name) {
  static const std::map<std::string, std::string> types = {
      {"Red", "rgb_r"},           {"Green", "rgb_g"},         {"Blue", "rgb_b"},          {"White", "rgb_w"},
      {"Amber", "color_amber"},   {"UV", "color_uv"},         {"Cyan", "color_cyan"},     {"Magenta", "color_magenta"},
      {"Yellow", "color_yellow"}, {"Lime", "color_lime"},     {"Indigo", "color_indigo"},
  };
  const auto it = types.find(colour_word);
  if (it == types.end()) return std::nullopt;
  // The colour word alone does not tell the kinds of white apart, so the channel name decides
  // between warm, cold and plain.
  if (colour_word == "White") {
    const auto n = to_lower_ascii(name);
    if (has(n, "warm")) return std::string("color_ww");
    if (has_any(n, {"cold", "cool"})) return std::string("color_cw");
  }
  return it->second;
}

// The colour word of an intensity channel: from the preset (IntensityRed ...) or <Colour>.
std::string colour_of(const QxfChannel& ch) {
  // "Intensity" is nine letters long, so IntensityRed yields "Red". IntensityDimmer yields
  // "Dimmer", which is harmless because emitter_for knows no such colour.
  if (starts(ch.preset, "Intensity") && !has(ch.preset, "Fine")) return ch.preset.substr(9);
  if (ch.group == "Intensity" && ch.byte == 0) return ch.colour;
  return {};
}

struct ModeContext {
  bool mixes_rgb = false;      // red, green and blue emitters
  bool has_plain_dimmer = false;  // IntensityDimmer beside a master dimmer
  // Also set by a coarse intensity channel that has neither a colour nor a preset.
  bool has_dimmer = false;
};

// Known presets decide first, then the emitter colour. Any remaining preset is held at 0, so the
// group rules at the end see only coarse channels without a preset. Moving a group rule upwards
// would let it take channels that a preset already describes.
ChannelDef convert_channel(const QxfChannel& ch, const ModeContext& mode) {
  const std::string& p = ch.preset;
  if (p == "PositionPan" || p == "PositionXAxis") return typed("pan");
  if (p == "PositionTilt" || p == "PositionYAxis") return typed("tilt");
  if (p == "PositionPanFine") return typed("pan_fine");
  if (p == "PositionTiltFine") return typed("tilt_fine");
  if (p == "IntensityDimmer") return typed("dimmer");
  // Beside a plain dimmer the master is held at 255, so that only one of the two follows the music
  // and the other does not cut its level.
  if (p == "IntensityMasterDimmer") return mode.has_plain_dimmer ? pass_through(ch, 255) : typed("dimmer");
  if (p == "IntensityValue" || p == "IntensityLightness") return typed("dimmer");  // the brightness of HSV
  // With HSV, zero saturation is white whatever the hue, so the value channel alone controls the
  // light.
  if (p == "IntensityHue" || p == "IntensitySaturation") return pass_through(ch, 0);
  if (p == "NoFunction") return typed("unused");
  if (p == "SpeedPanTiltFastSlow" || p == "SpeedPanFastSlow" || p == "SpeedTiltFastSlow") return typed("speed");
  // These run from slow to fast, so 255 holds the movement at its fastest.
  if (p == "SpeedPanTiltSlowFast" || p == "SpeedPanSlowFast" || p == "SpeedTiltSlowFast") return pass_through(ch, 255);
  if (p == "ShutterStrobeSlowFast" || p == "ShutterStrobeFastSlow") return typed("strobe");
  if (p == "BeamFocusNearFar" || p == "BeamFocusFarNear") return typed("beam");
  if (p == "BeamZoomSmallBig") return typed("zoom");
  if (p == "BeamZoomBigSmall") return typed("zoom", 0, 255, true);
  if (p == "ShutterIrisMinToMax") return typed("iris");
  if (p == "ShutterIrisMaxToMin") return typed("iris", 0, 255, true);
  if (p == "ColorCTOMixer" || p == "ColorCTCMixer") return typed("color_temperature");
  if (const auto colour = colour_of(ch); !colour.empty()) {
    if (auto type = emitter_for(colour, ch.name)) {
      // Red, green and blue keep their own type even when alone. A lone white channel with no
      // dimmer in the mode becomes "dimmer"; beside a dimmer or a full RGB mix it stays a colour.
      const bool lights_alone = !mode.mixes_rgb && !mode.has_dimmer && *type != "rgb_r" && *type != "rgb_g" && *type != "rgb_b";
      return typed(lights_alone ? "dimmer" : *type);  // a white-only or UV-only fixture follows the music
    }
  }
  if (!p.empty()) return pass_through(ch, 0);  // fine bytes, mixers, indices
  if (ch.byte == 1) {
    if (ch.group == "Pan") return typed("pan_fine");
    if (ch.group == "Tilt") return typed("tilt_fine");
    return pass_through(ch, 0);
  }
  const auto& g = ch.group;
  if (g == "Pan") return typed("pan");
  if (g == "Tilt") return typed("tilt");
  if (g == "Nothing") return typed("unused");
  // Closed and no-function settings are included so that the dark end joins the rest: closed at
  // 0-7 and a dimmer at 8-255 form one range, 0-255.
  if (g == "Intensity")
    return convert_by_capabilities(ch, {CapClass::other, CapClass::open, CapClass::closed, CapClass::no_function}, "dimmer");
  if (g == "Shutter") {
    if (has(to_lower_ascii(ch.name), "iris")) return convert_beam(ch);
    return convert_shutter(ch);
  }
  // Must precede the Speed and Effect rules, which would otherwise take a strobe channel filed
  // under those groups.
  if (has(to_lower_ascii(ch.name), "strobe") && (g == "Speed" || g == "Effect")) return convert_shutter(ch);
  if (g == "Colour") return convert_colour(ch, mode.mixes_rgb);
  if (g == "Gobo") return convert_gobo(ch);
  if (g == "Prism") return convert_prism(ch);
  if (g == "Beam") return convert_beam(ch);
  if (g == "Speed") return convert_speed(ch);
  if (g == "Maintenance") return convert_maintenance(ch);
  if (g == "Effect") return convert_effect(ch);
  return pass_through(ch);
}

// Has to see the whole mode before any channel is converted, because the type of one emitter
// depends on which others are present. Null entries stand for empty slots and are skipped.
ModeContext context_of(const std::vector<const QxfChannel*>& channels) {
  ModeContext ctx;
  std::set<std::string> colours;
  for (const auto* ch : channels) {
    if (!ch) continue;
    colours.insert(colour_of(*ch));
    if (ch->preset == "IntensityDimmer") ctx.has_plain_dimmer = true;
    if (ch->preset == "IntensityDimmer" || ch->preset == "IntensityMasterDimmer" ||
        (ch->group == "Intensity" && ch->byte == 0 && ch->colour.empty() && ch->preset.empty()))
      ctx.has_dimmer = true;
  }
  ctx.mixes_rgb = colours.count("Red") && colours.count("Green") && colours.count("Blue");
  return ctx;
}

// Whether the fixture gives light in at least one loud frame: an intensity channel up,
// a shutter open or strobing, or an effect running.
bool emits_light(const std::vector<ChannelDef>& map, const std::vector<const QxfChannel*>& sources,
                 const std::vector<std::vector<int>>& sent) {
  // The map, the sources and the sent values share one index, so the three must stay the same
  // length and order.
  for (std::size_t i = 0; i < map.size(); ++i) {
    const auto kind = channel_kind(map[i].type);
    const bool any_up = std::any_of(sent[i].begin(), sent[i].end(), [](int v) { return v > 0; });
    switch (kind) {
      case ChannelKind::dimmer:
      case ChannelKind::rgb_r:
      case ChannelKind::rgb_g:
      case ChannelKind::rgb_b:
      case ChannelKind::rgb_w:
      case ChannelKind::effect:
        if (any_up) return true;
        break;
      case ChannelKind::strobe:
      case ChannelKind::color_wheel:
      case ChannelKind::gobo_wheel:
      case ChannelKind::color_temperature:
        return true;  // lamp fixtures without a dimmer shine through their wheels
      case ChannelKind::function:
        if (sources[i] && sources[i]->group == "Shutter") {
          // A held shutter gives light if its fixed value is open, or if the definition describes
          // nothing at that value.
          const auto* cap = capability_at(*sources[i], map[i].default_value);
          if (!cap || classify_capability(*sources[i], *cap) == CapClass::open) return true;
        }
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

// Simulates a one-fixture rig at address 1 in every role and collects the distinct values each
// channel receives. The result has one ascending list per channel, in the order of the map.
// Channel numbers must already be set, since they are used to read the universe back.
std::vector<std::vector<int>> values_sent(const std::vector<ChannelDef>& channel_map) {
  FixtureInstance fixture;
  fixture.name = "probe";
  fixture.address = 1;
  fixture.profile.channel_map = channel_map;
  for (const auto& ch : channel_map) fixture.profile.channels = std::max(fixture.profile.channels, ch.number);
  const bool has_gobo = fixture.profile.has_gobo();
  // At least 8, raised to the largest wheel in the map, so that the tick loop at the end covers
  // all positions.
  int gobo_positions = 8;
  for (const auto* ch : fixture.profile.get_channels_by_type("gobo_wheel"))
    if (const auto* n = std::get_if<int>(&ch->positions)) gobo_positions = std::max(gobo_positions, *n);

  std::vector<std::set<int>> seen(channel_map.size());
  for (const auto role : ROLES) {
    fixture.role = std::string(role);
    auto universes = std::make_shared<UniverseManager>();
    // The callback returns its low bound every time, so the values it supplies do not vary between
    // runs of the proof.
    RoleEngine engine({fixture}, universes, [](int lo, int) { return lo; });
    auto run = [&](const FrameState& frame, const DirectorParams& params) {
      engine.process_frame(frame, params);
      for (std::size_t i = 0; i < channel_map.size(); ++i)
        seen[i].insert(universes->get_channel(0, 1, channel_map[i].number));
    };
    auto frame_with = [](double level, double beat, double hue, double lull) {
      auto f = std::make_unique<FrameState>();
      f->smoothed.store({level, level, level});
      f->beat_energy.store({beat, beat, beat});
      f->beat_hue.store({hue, hue, hue});
      f->par_hue.store(hue);
      f->lull_factor.store(lull);
      return f;
    };
    const DirectorParams plain;
    run(*frame_with(0, 0, 0, 0), plain);    // idle
    run(*frame_with(0.1, 0, 0, 1), plain);  // full lull
    for (int k = 0; k < 256; ++k) run(*frame_with(1, 1, k / 256.0, 0), plain);  // every hue, loud
    // The first entry keeps the defaults and each other entry changes one setting. Crossed with
    // six levels and two beat energies, this gives 96 frames per role.
    std::vector<DirectorParams> optics(8);
    optics[1].strobe_multiplier = 2.0;
    optics[2].strobe_multiplier = 0.5;
    optics[3].zoom_pulse_amount = 1.0;
    optics[4].iris_response = 1.0;
    optics[5].frost_amount = 1.0;
    optics[6].cct_warm_cool_bias = -1.0;
    optics[7].cct_warm_cool_bias = 1.0;
    for (const auto& params : optics)
      for (double level : {0.1, 0.25, 0.45, 0.6, 0.8, 1.0})
        for (double beat : {0.0, 0.7}) run(*frame_with(level, beat, 0.2, 0), params);
    auto superbeat = frame_with(1, 1, 0.2, 0);
    superbeat->superbeat_active.store(true);
    run(*superbeat, plain);
    if (role == "bass_mover" && has_gobo) {
      for (double level : {0.8, 1.0}) {
        auto hard = frame_with(level, 1, 0.2, 0);
        // Three times the position count, so 8 positions are run over ticks 0 to 23, once for each
        // of the two levels.
        for (int tick = 0; tick < 3 * gobo_positions; ++tick) {
          hard->tick.store(tick);
          run(*hard, plain);
        }
      }
    }
  }
  std::vector<std::vector<int>> out;
  for (auto& s : seen) out.emplace_back(s.begin(), s.end());
  return out;
}

// Tells whether a value means, on the real channel, what the type intends by it. The rules mirror
// the converters, so a change to what a converter accepts usually needs the same change here.
bool value_fits(const std::string& type, int value, const QxfChannel& source) {
  const auto kind = channel_kind(type);
  if (kind == ChannelKind::unused) return true;
  // With no descriptions there is nothing to contradict, but wheels and prisms depend on known
  // slots and are refused.
  if (source.capabilities.empty())
    return kind != ChannelKind::color_wheel && kind != ChannelKind::gobo_wheel && kind != ChannelKind::prism;
  const auto* cap = capability_at(source, value);
  if (!cap) return kind == ChannelKind::function;  // nothing is described there
  const auto c = classify_capability(source, *cap);
  switch (kind) {
    case ChannelKind::strobe:
      // Any value above 0 must strobe. Value 0 must leave the shutter open or idle, with the same
      // exception for flash-only channels as in convert_shutter.
      if (value != 0) return c == CapClass::strobe;
      return c == CapClass::open || c == CapClass::no_function || (c == CapClass::closed && !has_open(source));
    case ChannelKind::color_wheel:
      return c == CapClass::color_slot;
    case ChannelKind::gobo_wheel:
      return c == CapClass::gobo_slot;
    case ChannelKind::prism:
      return value == 0 ? (c == CapClass::prism_off || c == CapClass::no_function || c == CapClass::open)
                        : (c == CapClass::prism_on || c == CapClass::rotation);
    case ChannelKind::speed:
      return c == CapClass::speed || c == CapClass::other || c == CapClass::no_function;
    case ChannelKind::effect:
      return value == 0 ? c == CapClass::no_function
                        : (c == CapClass::effect || c == CapClass::rotation || c == CapClass::other || c == CapClass::speed);
    // A channel made up only of built-in program settings is accepted although that class is
    // otherwise unsafe, because no better value exists and it has no effect under DMX.
    case ChannelKind::function:
      return !unsafe_default(c) || only_programs(source);
    // Only the resting setting is allowed, so a map whose simulation sends the reset trigger fails
    // the proof.
    case ChannelKind::reset:
      return c == CapClass::no_function;
    // Closed is allowed here, unlike in the default case, because it is the natural dark end of a
    // dimmer.
    case ChannelKind::dimmer:
      return c != CapClass::reset && c != CapClass::lamp_off && c != CapClass::auto_program;
    default:
      return c != CapClass::reset && c != CapClass::lamp_off && c != CapClass::auto_program && c != CapClass::closed;
  }
}

// Returns either a proven mode or the reason for dropping it. Notes about replaced channels travel
// with the mode and are lost if it is dropped.
ModeOutcome convert_mode(const QxfDefinition& def, const QxfMode& mode) {
  ModeOutcome outcome;
  const auto category = category_for_type(def.type);
  if (!category) {
    outcome.dropped_because = "fog machine";
    return outcome;
  }
  if (mode.channels.empty()) {
    outcome.dropped_because = "no channels";
    return outcome;
  }
  std::vector<const QxfChannel*> sources;
  // An unnamed slot still takes up a DMX channel. Keeping a null in its place preserves the
  // numbering, and it becomes an "unused" channel below.
  for (const auto& name : mode.channels) sources.push_back(name.empty() ? nullptr : def.channel(name));
  const auto context = context_of(sources);

  ConvertedMode out;
  out.manufacturer = def.manufacturer;
  out.category = *category;
  out.name = mode.name.empty() ? def.model : def.model + " (" + mode.name + ")";
  out.channels = static_cast<int>(mode.channels.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    ChannelDef ch = sources[i] ? convert_channel(*sources[i], context) : typed("unused");
    ch.number = static_cast<int>(i) + 1;
    out.channel_map.push_back(std::move(ch));
  }

  // Prove: each channel whose sent values do not all fit falls back to a pass-through
  // with a safe default, then the proof runs again (a change can move other values:
  // losing the gobo wheel ends the hard-bass rule).
  for (std::size_t round = 0; round <= out.channel_map.size(); ++round) {
    // Replacements made during a round do not alter these values; their influence on other
    // channels shows only in the next round's simulation.
    const auto sent = values_sent(out.channel_map);
    bool changed = false;
    for (std::size_t i = 0; i < out.channel_map.size(); ++i) {
      auto& ch = out.channel_map[i];
      if (!sources[i]) continue;
      const auto bad = std::find_if(sent[i].begin(), sent[i].end(),
                                    [&](int v) { return !value_fits(ch.type, v, *sources[i]); });
      if (bad == sent[i].end()) continue;
      // A pass-through has no simpler form to fall back to, so one bad value here drops the whole
      // mode.
      if (ch.type == "function") {
        outcome.dropped_because = "channel " + std::to_string(ch.number) + " (" + sources[i]->name +
                                  ") has no setting that leaves the fixture lit";
        return outcome;
      }
      out.notes.push_back("channel " + std::to_string(ch.number) + " (" + sources[i]->name + "): " + ch.type +
                          " would send " + std::to_string(*bad) + "; pass-through instead");
      // pass_through builds a fresh definition without the number, and the next simulation would
      // read the wrong address if it were not restored.
      const int number = ch.number;
      ch = pass_through(*sources[i]);
      ch.number = number;
      changed = true;
    }
    if (!changed) {
      // Nothing changed in this round, so the sent values still describe the final map and can be
      // used for the light check.
      if (!emits_light(out.channel_map, sources, sent)) {
        outcome.dropped_because = "cannot emit light";
        return outcome;
      }
      outcome.mode = std::move(out);
      return outcome;
    }
  }
  outcome.dropped_because = "proof did not settle";
  return outcome;
}

// Fields at their default are left out, so whatever reads this must assume the same defaults, such
// as 1 for the step. A gobo wheel with three positions 8 apart carries "positions": 3 and "step":
// 8, but no "default".
Json channel_to_json(const ChannelDef& ch) {
  Json out = Json::object();
  out["type"] = ch.type;
  if (ch.range != ChannelRange{}) out["range"] = Json::array({ch.range.lo, ch.range.hi});
  if (ch.default_value != 0) out["default"] = ch.default_value;
  if (const auto* count = std::get_if<int>(&ch.positions)) out["positions"] = *count;
  // A colour wheel writes an object instead of a count. JSON keys are strings, so the slot stored
  // at 14 appears under "14".
  if (const auto* map = std::get_if<PositionMap>(&ch.positions)) {
    Json positions = Json::object();
    for (const auto& [value, label] : *map) positions[std::to_string(value)] = label;
    out["positions"] = std::move(positions);
  }
  if (ch.step != 1) out["step"] = ch.step;
  if (ch.threshold != 0.0) out["threshold"] = ch.threshold;
  if (ch.open_value != 0) out["open"] = ch.open_value;
  if (ch.rotate_start != 0) out["rotate_start"] = ch.rotate_start;
  if (ch.trigger_value != 0) out["trigger_value"] = ch.trigger_value;
  if (ch.invert) out["invert"] = true;
  return out;
}

}  // namespace beatforge::catalog
