#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_host.h"
#include "core/json.h"
#include "platform/platform.h"

namespace beatforge {

inline constexpr std::string_view WASAPI_LOOPBACK = "wasapi-loopback";
inline constexpr std::string_view WASAPI_LOOPBACK_LABEL = "System audio (loopback)";

inline constexpr std::string_view KIND_WASAPI_LOOPBACK = "wasapi_loopback";
inline constexpr std::string_view KIND_BLACKHOLE = "blackhole";
inline constexpr std::string_view KIND_PIPEWIRE_MONITOR = "pipewire_monitor";
inline constexpr std::string_view KIND_LOOPBACK = "loopback";
inline constexpr std::string_view KIND_MICROPHONE = "microphone";
inline constexpr std::string_view KIND_LINE_IN = "line_in";
inline constexpr std::string_view KIND_OTHER = "other";

// Name tests on a device name (case does not matter).
bool is_microphone(std::string_view name);
bool is_loopback_device(std::string_view name);
std::string_view device_kind(std::string_view name);
std::string friendly_name(std::string_view kind, std::string_view name);

// What a backend selector resolves to: a device index, the Windows loopback marker, or the
// system default input (neither).
struct ResolvedDevice {
  std::optional<int> index;
  bool wasapi_loopback = false;
  bool operator==(const ResolvedDevice&) const = default;
};

// The rules as pure functions of the platform and the library's device list; devices
// without input channels are ignored everywhere.
Json list_devices(Platform platform, const std::vector<AudioDeviceInfo>& devices);
std::optional<int> find_loopback_device(Platform platform, const std::vector<AudioDeviceInfo>& devices);
std::optional<int> find_device_by_name(const std::vector<AudioDeviceInfo>& devices, std::string_view name);
ResolvedDevice resolve_device(Platform platform, const std::vector<AudioDeviceInfo>& devices,
                              std::string_view selector);

// The same over the live device list, read afresh on every call.
Json list_devices(AudioHost& host, Platform platform = current_platform());
ResolvedDevice resolve_device(AudioHost& host, std::string_view selector, Platform platform = current_platform());

}  // namespace beatforge
