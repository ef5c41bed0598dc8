#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "platform/paths.h"

namespace beatforge {

class ShowState;

inline constexpr const char* MIDI_MAP_FILE = "midi_map.json";

struct MidiAction {
  std::string_view id;
  std::string_view label;
  std::string_view kind;  // "momentary" or "continuous"
  std::string_view tooltip;
  double lo = 0.0;  // fader range of a continuous action
  double hi = 0.0;
};

inline constexpr std::array<MidiAction, 12> ACTION_CATALOG = {{
    {"blackout", "Blackout (panic)", "momentary", "Instantly black out all output. Tap again to release."},
    {"full_flash", "Manual full flash", "momentary", "Fire one superbeat strobe punch."},
    {"engine_play", "Engine: Play", "momentary", "Resume reactive output (counterpart to Pause)."},
    {"engine_pause", "Engine: Pause", "momentary", "Pause reactive output. The director keeps thinking."},
    {"engine_stop", "Engine: Stop", "momentary", "Hard stop \u2014 blackout and freeze all output."},
    {"vexa_toggle", "Toggle Vexa (AI Director)", "momentary", "Toggle the AI Director on/off live, no restart."},
    {"strobe_multiplier", "Strobe multiplier", "continuous", "Live fader: scale strobe intensity 0\u20132x.", 0.0,
     2.0},
    {"movement_multiplier", "Movement multiplier", "continuous",
     "Live fader: scale moving-head/spider movement 0.3\u20132.5x.", 0.3, 2.5},
    {"zoom_pulse_amount", "Zoom pulse amount", "continuous",
     "Live fader: how aggressively zoom-capable beams tighten on bass beats (0\u20131).", 0.0, 1.0},
    {"iris_response", "Iris response", "continuous",
     "Live fader: how much iris-capable fixtures open with intensity (0=closed, 1=full open at peak).", 0.0, 1.0},
    {"frost_amount", "Frost amount", "continuous",
     "Live fader: diffusion frost on supporting fixtures (0=sharp beams, 1=soft during ambient).", 0.0, 1.0},
    {"cct_warm_cool_bias", "Color temperature", "continuous",
     "Live fader: warm/cool white bias for CCT-capable fixtures (-1=cool, 0=neutral, +1=warm).", -1.0, 1.0},
}};

// The catalog entry of an action id, or null.
const MidiAction* find_action(std::string_view id);
// The catalog as the dashboard reads it: {id: {"label", "kind", "tooltip"}} in catalog order.
Json action_catalog_json();

// Note and controller numbers (0-127) to action ids.
struct MidiMapping {
  std::map<int, std::string> notes;
  std::map<int, std::string> cc;
  bool operator==(const MidiMapping&) const = default;
};

MidiMapping default_midi_map();
// {"notes": {"36": "blackout", ...}, "cc": {...}}, numbers as decimal text in ascending order.
Json mapping_json(const MidiMapping& mapping);
// Reads a mapping object: keys that are not numbers 0-127 and unknown action ids are dropped.
MidiMapping mapping_from_json(const Json& value);
// Removes every binding of an action from both maps.
void remove_action(MidiMapping& mapping, std::string_view action);

// The file's mapping, or none when it does not exist, cannot be read, or is not a JSON object.
std::optional<MidiMapping> load_mapping(const std::filesystem::path& dir = user_dir());

// As load_mapping, but a file that exists and is not a JSON object is the user's hand edit
// gone wrong: it is renamed to "midi_map.json.bad-<time>" (one warning in the event log, when
// a state is given) instead of being overwritten by the next learn.
std::optional<MidiMapping> load_mapping_keeping_damaged(const std::filesystem::path& dir = user_dir(),
                                                        ShowState* state = nullptr);

// Writes through a ".midi_map.*.tmp" temporary and a rename; false on any file-system error.
bool save_mapping(const MidiMapping& mapping, const std::filesystem::path& dir = user_dir());
// Deletes the file; false on a file-system error (a missing file is fine).
bool clear_mapping(const std::filesystem::path& dir = user_dir());

// Saves in the order the changes were made. Each writer copies its mapping and takes a ticket
// under its own lock, then writes outside it: a write older than the last one written is
// skipped, so two threads can never leave an older mapping on disk over a newer one.
class MappingWriter {
 public:
  explicit MappingWriter(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::uint64_t ticket();
  // Saves `mapping`, or deletes the file when it is none. False when the write failed.
  bool write(std::uint64_t ticket, const std::optional<MidiMapping>& mapping);
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::mutex ticket_mutex_;
  std::uint64_t next_ticket_ = 1;
  std::mutex write_mutex_;
  std::uint64_t last_written_ = 0;
};

// The one writer of a folder's midi_map.json, shared by the listener and the routes.
std::shared_ptr<MappingWriter> mapping_writer_for(const std::filesystem::path& dir = user_dir());

}  // namespace beatforge
