/*
 * Sorts audio inputs into kinds by words in their names and picks the one most likely to carry
 * what the computer is playing. The name tests feed two results: a JSON list for display, with one
 * entry marked as recommended, and the device that a backend selector resolves to. Names are
 * matched by lower-cased substring, so the order of the tests decides when a name fits several
 * kinds. The rules work on a device list passed in and keep no state; the overloads at the end
 * take that list from the host.
 */
#include "audio/devices.h"

#include <array>
#include <functional>
#include <initializer_list>

#include "core/text.h"

namespace beatforge {
namespace {

// Compares exactly, so the caller lowers the text first and the words must be written in lower
// case.
bool contains_any(std::string_view lower, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (lower.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool is_input(const AudioDeviceInfo& d) { return d.max_input_channels > 0; }

std::string trim(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  // Blank text has to leave here, because substr at npos would throw.
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Takes the first match in list order. The channel check comes before the predicate, so predicates
// need not test for inputs themselves.
std::optional<int> first_input(const std::vector<AudioDeviceInfo>& devices,
                               const std::function<bool(const AudioDeviceInfo&)>& pred) {
  for (const auto& d : devices) {
    if (is_input(d) && pred(d)) return d.index;
  }
  return std::nullopt;
}

// A lower rank is a better source of system audio; -1 (line in, other) keeps a kind from being
// recommended at all.
int kind_rank(std::string_view kind) {
  if (kind == KIND_WASAPI_LOOPBACK) return 0;
  if (kind == KIND_BLACKHOLE) return 1;
  if (kind == KIND_PIPEWIRE_MONITOR) return 2;
  if (kind == KIND_LOOPBACK) return 3;
  if (kind == KIND_MICROPHONE) return 4;
  return -1;
}

}  // namespace

bool is_microphone(std::string_view name) {
  const std::string n = to_lower_ascii(name);
  // The playback words win over the microphone words: "Monitor of USB Headset" contains "headset"
  // but records what is played, so it must give false.
  if (contains_any(n, {"monitor", "loopback", "stereo mix", "what u hear", "virtual", "blackhole", "soundflower",
                       "jack"})) {
    return false;
  }
  return contains_any(n, {"mic", "microphone", "webcam", "camera", "headset"});
}

bool is_loopback_device(std::string_view name) {
  const std::string n = to_lower_ascii(name);
  return contains_any(n, {"loopback", "monitor", "stereo mix", "what u hear", "virtual", "blackhole", "soundflower"});
}

// The first matching group decides. "Monitor of Loopback Device" fits two groups and becomes a
// PipeWire monitor because that test comes before the loopback one.
std::string_view device_kind(std::string_view name) {
  const std::string n = to_lower_ascii(name);
  if (contains_any(n, {"blackhole", "soundflower"})) return KIND_BLACKHOLE;
  if (contains_any(n, {".monitor", "monitor of "})) return KIND_PIPEWIRE_MONITOR;
  if (contains_any(n, {"loopback", "stereo mix", "what u hear"})) return KIND_LOOPBACK;
  if (contains_any(n, {"line in", "line-in", "line input"})) return KIND_LINE_IN;
  if (is_microphone(name)) return KIND_MICROPHONE;
  return KIND_OTHER;
}

std::string friendly_name(std::string_view kind, std::string_view name) {
  const std::string raw = trim(name);
  if (kind == KIND_BLACKHOLE) return "System audio (" + raw + ")";
  if (kind == KIND_PIPEWIRE_MONITOR) {
    // "alsa_output.usb.analog-stereo.monitor" loses ".monitor" (8 characters), then everything up
    // to the last dot, and ends as "PipeWire monitor: analog-stereo". If nothing remains, the raw
    // name is returned.
    std::string result = raw;
    for (auto pos = result.find(".monitor"); pos != std::string::npos; pos = result.find(".monitor")) {
      result.erase(pos, 8);
    }
    const auto dot = result.rfind('.');
    if (dot != std::string::npos) result = result.substr(dot + 1);
    return result.empty() ? raw : "PipeWire monitor: " + result;
  }
  if (kind == KIND_LOOPBACK) return "Loopback: " + raw;
  if (kind == KIND_MICROPHONE) return "Microphone: " + raw;
  if (kind == KIND_LINE_IN) return "Line in: " + raw;
  return raw;
}

Json list_devices(Platform platform, const std::vector<AudioDeviceInfo>& devices) {
  Json out = Json::array();
  if (platform == Platform::Win32) {
    // This entry stands for no device in the library's list, hence the null index; resolve_device
    // recognises it by its label or its backend name.
    out.push_back(Json{{"index", nullptr},
                       {"name", WASAPI_LOOPBACK_LABEL},
                       {"channels", 2},
                       {"sample_rate", 0},
                       {"hostapi", "WASAPI (loopback)"},
                       {"synthetic", true},
                       {"backend", WASAPI_LOOPBACK},
                       {"kind", KIND_WASAPI_LOOPBACK},
                       {"friendly_name", "System audio (Windows loopback)"},
                       {"recommended", false}});
  }
  for (const auto& d : devices) {
    if (!is_input(d)) continue;
    // Cleaned once here, so that the kind and the friendly name are derived from the same text the
    // entry shows.
    const std::string name = valid_utf8(d.name);
    const std::string_view kind = device_kind(name);
    out.push_back(Json{{"index", d.index},
                       {"name", name},
                       {"channels", d.max_input_channels},
                       {"sample_rate", d.default_sample_rate},
                       {"hostapi", valid_utf8(d.hostapi)},
                       {"kind", kind},
                       {"friendly_name", friendly_name(kind, name)},
                       {"recommended", false}});
  }
  int best = -1;
  int best_rank = 1000;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int rank = kind_rank(out[i]["kind"].get<std::string>());
    // The strict comparison keeps the earliest entry on a tie: of two microphones, both rank 4,
    // the first is recommended.
    if (rank >= 0 && rank < best_rank) {
      best_rank = rank;
      best = static_cast<int>(i);
    }
  }
  if (best >= 0) out[static_cast<std::size_t>(best)]["recommended"] = true;
  return out;
}

std::optional<int> find_loopback_device(Platform platform, const std::vector<AudioDeviceInfo>& devices) {
  static const std::array<std::initializer_list<std::string_view>, 3> passes = {
      std::initializer_list<std::string_view>{"loopback", "monitor"},
      std::initializer_list<std::string_view>{"stereo mix", "what u hear"},
      std::initializer_list<std::string_view>{"virtual", "blackhole", "soundflower"}};
  // One word group is tried on the whole list before the next, so a "monitor" late in the list
  // beats a "stereo mix" at its start.
  for (const auto& words : passes) {
    std::vector<const AudioDeviceInfo*> matches;
    for (const auto& d : devices) {
      if (is_input(d) && contains_any(to_lower_ascii(d.name), words)) matches.push_back(&d);
    }
    if (matches.empty()) continue;
    // Windows can list one device under several host APIs; the WASAPI one is preferred, but only
    // among the matches of this group.
    if (platform == Platform::Win32) {
      for (const auto* m : matches) {
        if (to_lower_ascii(m->hostapi).find("wasapi") != std::string::npos) return m->index;
      }
    }
    return matches.front()->index;
  }
  return std::nullopt;
}

// Matches part of a name. An empty name is contained in any other, so it gives the first input.
std::optional<int> find_device_by_name(const std::vector<AudioDeviceInfo>& devices, std::string_view name) {
  const std::string wanted = to_lower_ascii(name);
  return first_input(devices, [&](const AudioDeviceInfo& d) {
    return to_lower_ascii(d.name).find(wanted) != std::string::npos;
  });
}

ResolvedDevice resolve_device(Platform platform, const std::vector<AudioDeviceInfo>& devices,
                              std::string_view selector) {
  constexpr std::string_view DEVICE_PREFIX = "device:";
  if (selector == "auto") {
    if (platform == Platform::Win32) return {std::nullopt, true};
    // No match leaves the index empty, which means the system default input.
    return {find_loopback_device(platform, devices), false};
  }
  if (selector == WASAPI_LOOPBACK) return {std::nullopt, true};
  if (selector.substr(0, DEVICE_PREFIX.size()) == DEVICE_PREFIX) {
    const std::string_view name = selector.substr(DEVICE_PREFIX.size());
    // The label from the device list names no real device, so it must be caught before the search
    // by name.
    if (name == WASAPI_LOOPBACK_LABEL) return {std::nullopt, true};
    return {find_device_by_name(devices, name), false};
  }
  if (selector == "wasapi" || selector == "pulseaudio" || selector == "jack") {
    const std::string word(selector);
    auto on_api = [&](const AudioDeviceInfo& d) { return to_lower_ascii(d.hostapi).find(word) != std::string::npos; };
    // Two passes over the same host API: first an input named as loopback or monitor, then
    // whatever input that API lists first.
    if (auto idx = first_input(devices, [&](const AudioDeviceInfo& d) {
          return on_api(d) && contains_any(to_lower_ascii(d.name), {"loopback", "monitor"});
        })) {
      return {idx, false};
    }
    return {first_input(devices, on_api), false};
  }
  // Any other selector is taken as part of a device name.
  return {find_device_by_name(devices, selector), false};
}

Json list_devices(AudioHost& host, Platform platform) { return list_devices(platform, host.devices()); }

ResolvedDevice resolve_device(AudioHost& host, std::string_view selector, Platform platform) {
  // Answered before the host is asked, so this selector works without reading the device list.
  if (selector == WASAPI_LOOPBACK) return {std::nullopt, true};
  return resolve_device(platform, host.devices(), selector);
}

}  // namespace beatforge
