#pragma once

#include <functional>

#include "platform/event.h"
#include "shell/window.h"

namespace beatforge {

// The window on Linux: GTK 3 and WebKitGTK, built when the build finds them.

// Initialises GTK on the calling thread, which must be the main thread; false when there is
// no display to open.
bool gtk_window_available();

// Waits for the server (false and the "[Window] " line when it never answers), then shows
// the dashboard until the user closes the window (`on_closing` runs first) or `shutdown` is
// set, whoever set it. Returns true once the window is gone. Main thread only.
bool open_gtk_window(const WindowOptions& options, const std::function<void()>& on_closing, const Event& shutdown);

}  // namespace beatforge
