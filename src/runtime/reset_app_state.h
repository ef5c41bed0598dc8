#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/platform.h"
#include "platform/process_finder.h"

namespace beatforge {

// The thin entry program of the packaged desktop build.
inline constexpr const char* APP_ENTRY_NAME = "beatforge_app";

// Other running instances of this program: processes of the same user whose executable
// is ours, or whose argv[0] base name is exactly the entry program's name. Never this
// process or its parent, and never a process that merely mentions the name.
std::vector<pid_t> select_app_processes(const std::vector<ProcessInfo>& processes, const std::string& self_exe,
                                        pid_t self_pid, pid_t parent_pid, uid_t uid);

// Sends SIGKILL to every other instance; returns how many were signalled.
int kill_other_app_processes();

struct ResetAppStateOptions {
  bool reset_config = false;
  Platform platform = current_platform();
  std::filesystem::path home;          // the user's home directory
  std::string webview_host_name;       // executable that hosts the web view (macOS data dirs)
  std::function<int()> kill_other_instances = kill_other_app_processes;
};

// The --reset-app-state maintenance mode: prints each line as it goes.
void reset_app_state(const ResetAppStateOptions& options, const LineSink& out);

}  // namespace beatforge
