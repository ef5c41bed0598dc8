/*
 * Loads the window module at run time and bridges its plain C callbacks to the program's C++
 * objects. open_module_window waits for the server, fills a call struct and hands it to the
 * module's run function. While that function runs, the module calls back through the glue
 * functions, which recover the Glue object from the opaque user pointer. A WindowModule must come
 * from a successful load_window_module, since its pointers are called unchecked.
 */
#include "shell/window_module.h"

#include <dlfcn.h>

#include <cstdlib>

#include "platform/console.h"

namespace beatforge {
namespace {

// Borrows the callback and the event from open_module_window's caller; only the URL is owned, and
// it backs the call's url pointer.
struct Glue {
  std::string url;
  const std::function<void()>* on_closing = nullptr;
  const Event* shutdown = nullptr;
};

void glue_on_closing(void* user) {
  const auto* glue = static_cast<Glue*>(user);
  if (*glue->on_closing) (*glue->on_closing)();
}

int glue_shutdown_set(void* user) { return static_cast<Glue*>(user)->shutdown->is_set() ? 1 : 0; }

int glue_allow_navigation(void* user, const char* uri, int new_window) {
  const auto* glue = static_cast<Glue*>(user);
  const std::string target = uri != nullptr ? uri : "";
  switch (decide_navigation(glue->url, target, new_window != 0)) {
    case Navigation::stay:
      return 1;
    case Navigation::open_outside:
      // The link goes to the desktop, and the zero returned next keeps the view from loading it
      // too.
      open_outside(target);
      return 0;
    case Navigation::refuse:
      return 0;
  }
  return 0;
}

bool named(const char* variable) {
  const char* value = std::getenv(variable);
  // A variable set to the empty string counts as unset.
  return value != nullptr && *value != '\0';
}

}  // namespace

std::filesystem::path window_module_path(const std::filesystem::path& executable) {
  // The first parent_path drops the program name and the second its directory, so
  // prefix/bin/program leads to prefix/lib/beatforge.
  return executable.parent_path().parent_path() / "lib" / "beatforge" / "beatforge-window.so";
}

bool display_named() { return named("DISPLAY") || named("WAYLAND_DISPLAY"); }

std::optional<WindowModule> load_window_module(const std::filesystem::path& path, std::string& error) {
  if (!std::filesystem::is_regular_file(path)) {
    error = "No window module at " + path.string();
    return std::nullopt;
  }
  // RTLD_NOW resolves function symbols during loading, so an unresolved one fails here with a
  // message and not later, while the window is open.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message when read and may return null, so it is called once and its
    // result tested.
    const char* why = ::dlerror();
    error = "The window module could not be loaded (" + std::string(why != nullptr ? why : path.string()) + ")";
    return std::nullopt;
  }
  WindowModule module;
  module.available = reinterpret_cast<BeatforgeWindowAvailable>(::dlsym(handle, "beatforge_window_available"));
  module.run = reinterpret_cast<BeatforgeWindowRun>(::dlsym(handle, "beatforge_window_run"));
  // Both entry points are required; a library lacking either one is closed again.
  if (module.available == nullptr || module.run == nullptr) {
    ::dlclose(handle);
    error = "The window module at " + path.string() + " is not this program's";
    return std::nullopt;
  }
  return module;  // never closed: GTK and WebKit do not unload
}

bool open_module_window(const WindowModule& module, const WindowOptions& options, const std::function<void()>& on_closing,
                        const Event& shutdown) {
  if (!wait_for_server(options.host, options.port, options.server_wait_seconds)) {
    console_line(server_wait_failure_line(options.host, options.port, options.server_wait_seconds));
    return false;
  }
  Glue glue;
  glue.url = window_url(options.host, options.port);
  glue.on_closing = &on_closing;
  glue.shutdown = &shutdown;
  BeatforgeWindowCall call{};
  // The module compares this number first and returns zero on a mismatch, which becomes false
  // below.
  call.abi = BEATFORGE_WINDOW_ABI;
  call.url = glue.url.c_str();
  call.title = options.title.c_str();
  call.width = options.width;
  call.height = options.height;
  call.min_width = options.min_width;
  call.min_height = options.min_height;
  call.user = &glue;
  call.on_closing = glue_on_closing;
  call.shutdown_set = glue_shutdown_set;
  call.allow_navigation = glue_allow_navigation;
  // The struct holds raw pointers to locals and to the caller's options; they stay valid because
  // the run function returns only after its window is gone.
  return module.run(&call) != 0;
}

}  // namespace beatforge
