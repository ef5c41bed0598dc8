/*
 * Loads the YAML configuration, checks it, and serves its values with defaults filled in. The
 * document is an immutable JSON value behind a shared pointer: readers take a snapshot under the
 * mutex and work on it unlocked, while writers install a whole new document. load_permissive
 * parses, fills in and validates before it swaps, and returns the errors it found; load turns the
 * first of them into an exception. The getters fall back to config_defaults() for missing values,
 * and the API key is looked up in several sources in turn.
 */
#include "config/config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "config/secrets.h"
#include "config/yaml.h"
#include "config/config_file.h"
#include "core/coerce.h"
#include "platform/console.h"

namespace beatforge {
namespace fs = std::filesystem;

namespace {

// Missing or empty counts as 0 (the overlap check's rule).
std::optional<long long> whole_or_zero(const Json& entry, const char* key) {
  // A value that whole_number refuses comes back as nothing, so the caller can tell it apart from
  // a missing one, which is 0.
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) return 0;
  return whole_number(*it);
}

// An explicit null counts as missing, so "name:" with nothing after it is reported like no name at
// all.
bool has(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && !it->is_null();
}

// A name that is not a string is shown as its JSON text: the number 12 becomes "12".
std::string label_of(const Json& entry) {
  auto it = entry.find("name");
  if (it == entry.end() || it->is_null()) return "unnamed";
  return it->is_string() ? it->get<std::string>() : dump_json(*it);
}

// The channels one fixture occupies, both ends included, with its zero-based place in the list;
// messages show that place plus one.
struct Span {
  long long start;
  long long end;
  std::size_t index;
  std::string label;
};

// Works in two passes: first the missing fields of each fixture in list order, then the address
// overlaps within each universe. Problems are collected in errors, except for a universe that is
// not a whole number, which throws because the fixture cannot be put into any group.
void fixture_errors(const Json& fixtures, std::vector<ConfigValidationError>& errors) {
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    const Json& entry = fixtures[i];
    const std::size_t n = i + 1;
    const auto index = static_cast<long long>(i);
    if (!entry.is_object()) {
      errors.push_back({"fixture", fmt::format("Fixture #{} is not a map", n), index, "unnamed", std::nullopt});
      continue;
    }
    const std::string label = label_of(entry);
    auto add = [&](std::string message, const char* field) {
      errors.push_back({"fixture", std::move(message), index, label, std::string(field)});
    };
    // The key alone is enough here, even with a null value. The field checks are skipped for such
    // an entry so that it gives one message instead of several.
    if (entry.contains("profile")) {
      add(fmt::format("Fixture #{} ('{}') uses legacy 'profile:' reference. Re-add the fixture from the Fixtures tab.",
                      n, label),
          "profile");
      continue;
    }
    if (!has(entry, "name")) add(fmt::format("Fixture #{} missing 'name' field", n), "name");
    if (!has(entry, "address")) add(fmt::format("Fixture #{} ('{}') missing 'address' field", n, label), "address");
    if (!has(entry, "channel_map")) {
      add(fmt::format("Fixture #{} ('{}') missing 'channel_map' field", n, label), "channel_map");
    }
    if (!has(entry, "role")) add(fmt::format("Fixture #{} ('{}') missing 'role' field", n, label), "role");
  }

  std::vector<long long> universe_order;
  std::map<long long, std::vector<Span>> groups;
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    const Json& entry = fixtures[i];
    if (!entry.is_object()) continue;
    const auto address = whole_or_zero(entry, "address");
    const auto channels = whole_or_zero(entry, "channels");
    // Without a positive address and channel count there is no range to compare. A missing address
    // reads as 0 and drops out here, having been reported in the first pass.
    if (!address || !channels || *address < 1 || *channels < 1) continue;
    const auto universe = whole_or_zero(entry, "universe");
    if (!universe) {
      // Reading the key from the const entry requires that it exists. It does, since a missing
      // universe would have given 0 and not reached this line.
      throw ConfigLoadError(fmt::format("Fixture #{} ('{}') universe {} is not a whole number", i + 1, label_of(entry),
                                        dump_json(entry["universe"])));
    }
    // The map sorts by number, so the order of first appearance is kept apart to report universes
    // in the order of the fixture list.
    if (!groups.count(*universe)) universe_order.push_back(*universe);
    // The end is inclusive: address 10 with 4 channels covers 10 to 13, and a fixture at 14 does
    // not overlap it.
    groups[*universe].push_back({*address, *address + *channels - 1, i, label_of(entry)});
  }
  for (long long universe : universe_order) {
    std::vector<Span>& spans = groups[universe];
    // Stable, so fixtures with the same start address stay in list order.
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    for (std::size_t a = 0; a < spans.size(); ++a) {
      // Sorting by start lets the inner loop stop at the first span that begins past the end of
      // this one. With 1-10, 5-6 and 8-12, the first span meets both others, while 5-6 stops at 8.
      for (std::size_t b = a + 1; b < spans.size() && spans[b].start <= spans[a].end; ++b) {
        auto sentence = [&](const Span& x, const Span& y) {
          return fmt::format("Fixture #{} ('{}') addr {}-{} overlaps #{} ('{}') addr {}-{} on universe {}",
                             x.index + 1, x.label, x.start, x.end, y.index + 1, y.label, y.start, y.end, universe);
        };
        // Each overlap is reported twice, once from each side, so both fixtures have an error
        // under their own index and name.
        errors.push_back({"fixture", sentence(spans[a], spans[b]), static_cast<long long>(spans[a].index),
                          spans[a].label, std::string("address")});
        errors.push_back({"fixture", sentence(spans[b], spans[a]), static_cast<long long>(spans[b].index),
                          spans[b].label, std::string("address")});
      }
    }
  }
}

// Damaged sections read as defaults; say so once per load.
void report_damaged_sections(const Json& document) {
  for (const char* name : {"audio", "dmx", "govee", "director", "midi"}) {
    auto it = document.find(name);
    // A null section, such as "midi:" with nothing below it, is treated as absent and not reported
    // as damaged.
    if (it != document.end() && !it->is_null() && !it->is_object()) {
      console_line(fmt::format("  [Config] '{}' is not a map; using its defaults.", name));
    }
  }
  auto it = document.find("fixtures");
  if (it != document.end() && !it->is_null() && !it->is_array()) {
    console_line("  [Config] 'fixtures' is not a list; using an empty fixture list.");
  }
}

}  // namespace

Json ConfigValidationError::to_dict() const {
  Json out = Json::object();
  out["stage"] = stage;
  out["message"] = message;
  // Absent parts are written as null, so the result has the same five keys for every error.
  out["index"] = index ? Json(*index) : Json(nullptr);
  out["name"] = name ? Json(*name) : Json(nullptr);
  out["field"] = field ? Json(*field) : Json(nullptr);
  return out;
}

const Json& config_defaults() {
  // Built on the first call and shared from then on; initialisation of a function-local static is
  // thread-safe. Callers get a reference to it, so they copy before changing anything.
  static const Json defaults = [] {
    Json d = Json::object();
    d["audio"] = {{"backend", "auto"}};
    d["dmx"] = {{"enabled", "auto"}, {"protocol", "artnet"}, {"nodes", Json::array()}};
    d["fixtures"] = Json::array();
    d["govee"] = {{"enabled", false}, {"devices", Json::array()}};
    d["director"] = {{"enabled", true},
                     {"backend", "claude"},
                     {"model", DEFAULT_DIRECTOR_MODEL},
                     {"api_key_env", DEFAULT_API_KEY_ENV}};
    d["midi"] = {{"enabled", false}, {"input_port", "auto"}, {"output_port", "auto"}};
    d["autoplay"] = true;
    d["setup_completed"] = false;
    return d;
  }();
  return defaults;
}

std::vector<ConfigValidationError> validate_config_document(const Json& document) {
  std::vector<ConfigValidationError> errors;
  // A top level that is not a map has nothing to check here; load_permissive rejects it before
  // calling this.
  if (!document.is_object()) return errors;
  auto fixtures = document.find("fixtures");
  if (fixtures != document.end() && fixtures->is_array()) fixture_errors(*fixtures, errors);
  auto dmx = document.find("dmx");
  if (dmx != document.end() && dmx->is_object()) {
    auto nodes = dmx->find("nodes");
    if (nodes != dmx->end() && nodes->is_array()) {
      for (std::size_t i = 0; i < nodes->size(); ++i) {
        const Json& node = (*nodes)[i];
        // An entry that is not a map gets the same message as a map without an address, because
        // neither has an ip to read.
        if (!node.is_object() || !has(node, "ip")) {
          errors.push_back({"dmx", fmt::format("DMX node #{} missing 'ip' field", i + 1), static_cast<long long>(i),
                            std::nullopt, std::string("ip")});
        }
      }
    }
  }
  return errors;
}

BeatforgeConfig::BeatforgeConfig(const fs::path& path) {
  config_path_ = path;
  load(path);
}

// Parsing and validation, which can throw, come before any member changes, so a file that cannot
// be read leaves the current document in use. Validation errors do not stop the swap; they are
// returned for the caller to judge. config_path_ is not changed here.
std::vector<ConfigValidationError> BeatforgeConfig::load_permissive(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw ConfigNotFoundError(path);
  check_config_size(path);
  Json document = load_yaml_file(path);
  // An empty file parses as null and is taken as an empty map, which means defaults throughout.
  if (document.is_null()) document = Json::object();
  if (!document.is_object()) throw ConfigLoadError("the configuration's top level is not a map");
  report_damaged_sections(document);
  auto fixtures = document.find("fixtures");
  if (fixtures != document.end() && fixtures->is_array()) {
    for (Json& entry : *fixtures) {
      // Filled in only in memory. An explicit null is left as it is, and the overlap check reads
      // it as 0 too.
      if (entry.is_object() && !entry.contains("profile") && !entry.contains("universe")) entry["universe"] = 0;
    }
  }
  std::vector<ConfigValidationError> errors = validate_config_document(document);
  {
    // The inner scope releases the mutex before swap_in, which locks it again; std::mutex is not
    // recursive, so holding it across that call would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    profiles_dir_ = path.parent_path() / "fixtures";
  }
  swap_in(std::move(document));
  return errors;
}

void BeatforgeConfig::load(const fs::path& path) {
  const auto errors = load_permissive(path);
  // Only the first error's message travels in the exception. The document has already been swapped
  // in by this point.
  if (!errors.empty()) throw ConfigLoadError(errors.front().message);
}

std::optional<fs::path> BeatforgeConfig::config_path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_path_;
}

void BeatforgeConfig::set_config_path(std::optional<fs::path> path) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_path_ = std::move(path);
}

fs::path BeatforgeConfig::profiles_dir() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return profiles_dir_;
}

// The lock covers only the copy of the pointer. The caller's copy keeps that document alive and
// unchanged, even if a writer swaps in another one meanwhile.
std::shared_ptr<const Json> BeatforgeConfig::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return document_;
}

void BeatforgeConfig::swap_in(Json document) {
  // Allocated before the lock is taken, so readers wait only for the pointer assignment.
  auto fresh = std::make_shared<const Json>(std::move(document));
  std::lock_guard<std::mutex> lock(mutex_);
  document_ = std::move(fresh);
}

Json BeatforgeConfig::document() const { return *snapshot(); }

Json BeatforgeConfig::section(const std::string& name) const {
  // The snapshot must stay in a local variable, since the iterators below point into it.
  const auto doc = snapshot();
  const Json& defaults = config_defaults();
  Json out = defaults.contains(name) && defaults[name].is_object() ? defaults[name] : Json::object();
  auto it = doc->find(name);
  if (it != doc->end() && it->is_object()) {
    // The merge is one level deep: a key from the file replaces the default whole, null included.
    // With midi set to {enabled: true}, the result has enabled true and both ports still "auto".
    for (auto kv = it->begin(); kv != it->end(); ++kv) out[kv.key()] = kv.value();
  }
  return out;
}

Json BeatforgeConfig::fixtures() const {
  const auto doc = snapshot();
  auto it = doc->find("fixtures");
  return it != doc->end() && it->is_array() ? *it : Json::array();
}

bool BeatforgeConfig::autoplay() const {
  const auto doc = snapshot();
  auto it = doc->find("autoplay");
  // Missing or null means on here, while setup_completed takes the same cases as off.
  return it == doc->end() || it->is_null() ? true : flag_value(*it);
}

std::string BeatforgeConfig::audio_backend() const {
  const Json audio = section("audio");
  auto it = audio.find("backend");
  // A backend set to null or a number overrides the default in the merge, so the type is checked
  // again here.
  return it != audio.end() && it->is_string() ? it->get<std::string>() : std::string("auto");
}

bool BeatforgeConfig::setup_completed() const {
  const auto doc = snapshot();
  auto it = doc->find("setup_completed");
  return it == doc->end() || it->is_null() ? false : flag_value(*it);
}

Json BeatforgeConfig::get(const std::string& section) const {
  const auto doc = snapshot();
  auto it = doc->find(section);
  // Unlike section(), this returns the file's value as it stands, without merging defaults into
  // it, and it need not be a map.
  if (it != doc->end() && !it->is_null()) return *it;
  const Json& defaults = config_defaults();
  return defaults.contains(section) ? defaults[section] : Json::object();
}

Json BeatforgeConfig::get(const std::string& section, const std::string& key, const Json& default_value) const {
  const Json data = get(section);
  // A section of another type, such as "midi: true", goes straight to the caller's default and
  // skips the built-in ones.
  if (!data.is_object()) return default_value;
  // A key that is present wins even when it is null; the built-in default and then default_value
  // are used only when the key is absent.
  if (auto it = data.find(key); it != data.end()) return *it;
  const Json& defaults = config_defaults();
  if (auto s = defaults.find(section); s != defaults.end() && s->is_object()) {
    if (auto it = s->find(key); it != s->end()) return *it;
  }
  return default_value;
}

std::optional<std::pair<std::string, std::string>> BeatforgeConfig::resolve_api_key(
    const std::optional<std::string>& env) const {
  // A key with control characters would end up in an HTTP header: it is not used.
  auto usable = [](const std::string& key, const char* source) {
    // An empty key is passed over without a message, as it just means that this source is not set.
    if (key.empty()) return false;
    if (is_clean_secret(key)) return true;
    console_line(fmt::format("  [Config] Ignoring the API key from {}: it contains control characters.", source));
    return false;
  };
  // The variable's name comes from the argument, then from director.api_key_env, then from the
  // default; empty names are skipped.
  std::string variable = DEFAULT_API_KEY_ENV;
  if (env && !env->empty()) {
    variable = *env;
  } else if (const Json v = get("director", "api_key_env"); v.is_string() && !v.get_ref<const std::string&>().empty()) {
    variable = v.get<std::string>();
  }
  // The order is environment, config.yaml, stored secret. A source whose key is refused does not
  // end the search, so the next one still gets its turn.
  if (const char* value = std::getenv(variable.c_str()); value && usable(value, "the environment")) {
    return std::make_pair(std::string(value), std::string("env"));
  }
  if (const Json key = get("director", "api_key"); key.is_string() && usable(key.get<std::string>(), "config.yaml")) {
    return std::make_pair(key.get<std::string>(), std::string("config"));
  }
  if (auto secret = read_secret(ANTHROPIC_API_KEY_SECRET); secret && usable(*secret, "secrets.json")) {
    return std::make_pair(*secret, std::string("secrets"));
  }
  return std::nullopt;
}

std::optional<std::string> BeatforgeConfig::get_api_key(const std::optional<std::string>& env_name) const {
  auto found = resolve_api_key(env_name);
  return found ? std::optional<std::string>(found->first) : std::nullopt;
}

std::optional<std::string> BeatforgeConfig::get_api_key_source(const std::optional<std::string>& env_name) const {
  auto found = resolve_api_key(env_name);
  // Gives "env", "config" or "secrets", so the origin of the key can be shown without the key
  // itself.
  return found ? std::optional<std::string>(found->second) : std::nullopt;
}

std::vector<ConfigValidationError> BeatforgeConfig::collect_validation_errors() const {
  return validate_config_document(*snapshot());
}

Json BeatforgeConfig::to_dict() const {
  // Holds the values in effect, defaults included, for these eight keys; other top-level keys of
  // the document are left out.
  Json out = Json::object();
  out["audio"] = audio();
  out["dmx"] = dmx();
  out["fixtures"] = fixtures();
  out["govee"] = govee();
  out["director"] = director();
  out["midi"] = midi();
  out["autoplay"] = autoplay();
  out["setup_completed"] = setup_completed();
  return out;
}

void BeatforgeConfig::replace_document(const BeatforgeConfig& other) {
  if (&other == this) return;
  // Taken before this object's lock, so the two mutexes are never held together and two objects
  // copying from each other cannot deadlock. The immutable document is shared, not copied, and
  // this object's own paths stay as they are.
  auto doc = other.snapshot();
  std::lock_guard<std::mutex> lock(mutex_);
  document_ = std::move(doc);
}

void BeatforgeConfig::set_section_value(const std::string& section, const std::string& key, const Json& value) {
  // Held over the copy, the change and the swap, because two writers starting from the same
  // document would otherwise lose one of the changes. Snapshots already handed out keep the old
  // values, and nothing is written to disk.
  std::lock_guard<std::mutex> lock(mutex_);
  Json doc = *document_;
  // Indexing a missing section creates it as null, so this line covers both an absent section and
  // one of the wrong type; the latter's old value is dropped.
  if (!doc[section].is_object()) doc[section] = Json::object();
  doc[section][key] = value;
  document_ = std::make_shared<const Json>(std::move(doc));
}

void BeatforgeConfig::set_top_level_value(const std::string& key, const Json& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  Json doc = *document_;
  doc[key] = value;
  document_ = std::make_shared<const Json>(std::move(doc));
}

}  // namespace beatforge
