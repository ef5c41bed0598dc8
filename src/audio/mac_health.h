#pragma once

// Which loopback onboarding state the dashboard shows on macOS (read-only).

#include <optional>
#include <string>
#include <vector>

#include "audio/audio_host.h"
#include "core/json.h"
#include "platform/platform.h"

namespace beatforge {

class AudioEngine;

bool is_macos(Platform platform = current_platform());

struct LoopbackDevice {
  int index = 0;
  std::string name;
};

// Every input that passes the loopback-name test.
std::vector<LoopbackDevice> find_loopback_devices(const std::vector<AudioDeviceInfo>& devices);

// What the health check needs to know about the running engine.
struct EngineSignalState {
  double started_ts = 0.0;
  double last_signal_ts = 0.0;
};
EngineSignalState signal_state_of(const AudioEngine& engine);

// The health map for a platform, the device list, the engine (none: no engine) and the
// backend selector, at wall-clock time `now`.
Json check_health(Platform platform, const std::vector<AudioDeviceInfo>& devices,
                  const std::optional<EngineSignalState>& engine, const std::string& backend = "auto",
                  double warmup_seconds = 5.0, std::optional<double> now = std::nullopt);

// The same over the live device list; a failing device query gives no loopbacks.
Json check_health(AudioHost& host, const AudioEngine* engine, const std::string& backend = "auto",
                  double warmup_seconds = 5.0);

}  // namespace beatforge
