/*
 * Turns the MIDI mapping into JSON and back, and keeps it in one file per folder. Loading runs the
 * file through read_mapping_file, then mapping_from_json, which drops entries it cannot use
 * instead of failing. Saving goes the other way through mapping_json. Threads that change a
 * mapping share one MappingWriter per folder: they take a ticket with the change and pass it to
 * write, which uses it to put the saves in order.
 */
#include "midi/mapping.h"

#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "config/config_file.h"
#include "core/state.h"

namespace beatforge {
namespace fs = std::filesystem;

namespace {

// At most three digits get through, so stoi cannot overflow: "127" gives 127, "128" and "-1" give
// none. Leading zeros are accepted, so "036" is also 36.
std::optional<int> midi_number(const std::string& key) {
  if (key.empty() || key.size() > 3) return std::nullopt;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const int n = std::stoi(key);
  if (n > 127) return std::nullopt;
  return n;
}

std::map<int, std::string> read_side(const Json& side) {
  std::map<int, std::string> out;
  if (!side.is_object()) return out;
  for (const auto& [key, value] : side.items()) {
    const auto number = midi_number(key);
    // One bad entry is skipped and the rest of the side still loads. If two keys mean the same
    // number, such as "36" and "036", the later one read wins.
    if (!number || !value.is_string() || find_action(value.get<std::string>()) == nullptr) continue;
    out[*number] = value.get<std::string>();
  }
  return out;
}

Json write_side(const std::map<int, std::string>& side) {
  Json out = Json::object();
  for (const auto& [number, action] : side) out[std::to_string(number)] = action;
  return out;
}

enum class FileState { missing, unreadable, damaged, ok };

// Fills `out` with usable data only for FileState::ok. An error while checking that the file
// exists counts as missing.
FileState read_mapping_file(const fs::path& file, Json& out) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return FileState::missing;
  std::string text;
  try {
    text = read_text_file(file);
  } catch (const std::exception&) {
    return FileState::unreadable;
  }
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line reports as damaged.
  out = Json::parse(text, nullptr, false);
  return out.is_discarded() || !out.is_object() ? FileState::damaged : FileState::ok;
}

}  // namespace

const MidiAction* find_action(std::string_view id) {
  for (const auto& action : ACTION_CATALOG) {
    if (action.id == id) return &action;
  }
  return nullptr;
}

Json action_catalog_json() {
  Json out = Json::object();
  for (const auto& a : ACTION_CATALOG) {
    out[std::string(a.id)] = Json{{"label", a.label}, {"kind", a.kind}, {"tooltip", a.tooltip}};
  }
  return out;
}

MidiMapping default_midi_map() {
  return MidiMapping{{{36, "blackout"}, {37, "full_flash"}, {39, "engine_stop"}},
                     {{1, "strobe_multiplier"}, {2, "movement_multiplier"}}};
}

Json mapping_json(const MidiMapping& mapping) {
  return Json{{"notes", write_side(mapping.notes)}, {"cc", write_side(mapping.cc)}};
}

MidiMapping mapping_from_json(const Json& value) {
  MidiMapping m;
  if (!value.is_object()) return m;
  // A missing "notes" or "cc" becomes null, which read_side turns into an empty map.
  m.notes = read_side(value.value("notes", Json()));
  m.cc = read_side(value.value("cc", Json()));
  return m;
}

void remove_action(MidiMapping& mapping, std::string_view action) {
  std::erase_if(mapping.notes, [&](const auto& entry) { return entry.second == action; });
  std::erase_if(mapping.cc, [&](const auto& entry) { return entry.second == action; });
}

std::optional<MidiMapping> load_mapping(const fs::path& dir) {
  Json data;
  if (read_mapping_file(dir / MIDI_MAP_FILE, data) != FileState::ok) return std::nullopt;
  return mapping_from_json(data);
}

std::optional<MidiMapping> load_mapping_keeping_damaged(const fs::path& dir, ShowState* state) {
  const fs::path file = dir / MIDI_MAP_FILE;
  Json data;
  switch (read_mapping_file(file, data)) {
    case FileState::ok:
      return mapping_from_json(data);
    case FileState::damaged: {
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
      fs::path kept = dir / fmt::format("{}.bad-{}", MIDI_MAP_FILE, stamp);
      // The stamp only resolves seconds, so a second damaged file within the same second gets
      // "-2", the next "-3"; an earlier kept copy is not replaced.
      for (int n = 2; fs::exists(kept); ++n) kept = dir / fmt::format("{}.bad-{}-{}", MIDI_MAP_FILE, stamp, n);
      std::error_code ec;
      fs::rename(file, kept, ec);
      // The warning is logged only after the rename worked, since it names the kept file.
      if (!ec && state != nullptr) {
        state->log_event(fmt::format("MIDI mapping {} is not a JSON object: kept as {}, using the defaults",
                                     file.string(), kept.filename().string()),
                         LOG_WARN);
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

bool save_mapping(const MidiMapping& mapping, const fs::path& dir) {
  try {
    ensure_private_dir(dir);
    atomic_write_file(dir / MIDI_MAP_FILE, dump_json(mapping_json(mapping), 2) + "\n", 0666, std::nullopt,
                      ".midi_map.");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool clear_mapping(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / MIDI_MAP_FILE, ec);
  return !ec;
}

std::uint64_t MappingWriter::ticket() {
  std::lock_guard<std::mutex> lock(ticket_mutex_);
  return next_ticket_++;
}

bool MappingWriter::write(std::uint64_t ticket, const std::optional<MidiMapping>& mapping) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  // If ticket 5 is written before ticket 4, the call with 4 returns true without touching the
  // file.
  if (ticket < last_written_) return true;  // a newer change is already on disk
  last_written_ = ticket;
  return mapping ? save_mapping(*mapping, dir_) : clear_mapping(dir_);
}

std::shared_ptr<MappingWriter> mapping_writer_for(const fs::path& dir) {
  static std::mutex mutex;
  // Writers stay in the map until the process exits, so a folder's ticket numbers never start over
  // while it runs.
  static std::map<fs::path, std::shared_ptr<MappingWriter>> writers;
  std::lock_guard<std::mutex> lock(mutex);
  auto& writer = writers[dir];
  if (!writer) writer = std::make_shared<MappingWriter>(dir);
  return writer;
}

}  // namespace beatforge
