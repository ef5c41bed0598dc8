#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/event.h"
#include "shell/window.h"
#include "shell/window_module_abi.h"

namespace beatforge {

// The window module's two entry points, once loaded (it stays loaded for the process).
struct WindowModule {
  BeatforgeWindowAvailable available = nullptr;
  BeatforgeWindowRun run = nullptr;
};

// Where the module sits for a program at `executable`: <bin>/../lib/beatforge/beatforge-window.so,
// in the build tree as in the installed package.
std::filesystem::path window_module_path(const std::filesystem::path& executable);

// True when the environment names a display (DISPLAY or WAYLAND_DISPLAY): without one the
// module is not even loaded.
bool display_named();

// Loads the module; nullopt with `error` saying why (missing file, not a module, an entry
// point missing).
std::optional<WindowModule> load_window_module(const std::filesystem::path& path, std::string& error);

// Waits for the server (false and the "[Window] " line when it never answers), then shows the
// dashboard in the module's window until the user closes it (`on_closing` runs first) or
// `shutdown` is set. Links leave through decide_navigation and open_outside. Main thread only.
bool open_module_window(const WindowModule& module, const WindowOptions& options, const std::function<void()>& on_closing,
                        const Event& shutdown);

}  // namespace beatforge
