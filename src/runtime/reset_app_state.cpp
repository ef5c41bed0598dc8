/*
 * Puts the program back to a fresh start: it kills other running instances, removes their pid and
 * port files, wipes the settings folder if asked to, and on macOS clears the web view's data. The
 * killing comes first, so that an instance cannot write its files back after they are removed.
 * Most file operations report through error codes, and a failed one leaves the later steps to run.
 * Progress goes line by line to the given sink.
 */
#include "runtime/reset_app_state.h"

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <system_error>

#include "config/bootstrap.h"
#include "config/config_file.h"
#include "core/text.h"

namespace beatforge {
namespace {

// "/opt/app/beatforge_app" gives "beatforge_app"; a path without a slash is returned whole.
std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes the data directories the system web view made for this program.
int clear_webkit_dirs(const std::filesystem::path& webkit, const std::string& host_name) {
  std::vector<std::string> needles = {"beatforge"};
  // Both sides are lower-cased and matched as substrings, so a folder named "org.Beatforge.view"
  // counts as ours.
  const std::string host = to_lower_ascii(host_name);
  if (!host.empty()) needles.push_back(host);  // an empty needle would match every folder
  int cleared = 0;
  std::error_code ec;
  // If the folder cannot be opened, the error code makes this an empty loop and the count stays 0.
  for (const auto& entry : std::filesystem::directory_iterator(webkit, ec)) {
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) continue;
    const std::string name = to_lower_ascii(entry.path().filename().string());
    bool ours = false;
    for (const auto& needle : needles) ours = ours || name.find(needle) != std::string::npos;
    if (!ours) continue;
    // A code of its own for each folder: one that cannot be removed is left out of the count and
    // the loop goes on.
    std::error_code rm_ec;
    std::filesystem::remove_all(entry.path(), rm_ec);
    if (!rm_ec) ++cleared;
  }
  return cleared;
}

}  // namespace

std::vector<pid_t> select_app_processes(const std::vector<ProcessInfo>& processes, const std::string& self_exe,
                                        pid_t self_pid, pid_t parent_pid, uid_t uid) {
  std::vector<pid_t> out;
  for (const auto& p : processes) {
    if (p.pid == self_pid || p.pid == parent_pid || p.uid != uid) continue;
    // Without the check for empty, an unknown path of our own would match any process whose
    // executable is unknown too.
    const bool same_program = !self_exe.empty() && p.exe == self_exe;
    const bool entry_program = base_name(p.argv0) == APP_ENTRY_NAME;
    if (same_program || entry_program) out.push_back(p.pid);
  }
  return out;
}

int kill_other_app_processes() {
  std::string self_exe;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Linux adds " (deleted)" to this link when the binary was replaced while running. Where /proc
  // is absent the path stays empty, and only the argv[0] name selects processes.
  if (!ec) self_exe = strip_deleted_mark(exe.string());
  int killed = 0;
  for (pid_t pid : select_app_processes(list_processes(), self_exe, getpid(), getppid(), getuid())) {
    if (::kill(pid, SIGKILL) == 0) ++killed;  // gone already or not ours to signal: skipped
  }
  return killed;
}

void reset_app_state(const ResetAppStateOptions& options, const LineSink& out) {
  out("  Resetting Beatforge app state...");
  // An empty hook means that no process is killed and 0 is reported.
  const int killed = options.kill_other_instances ? options.kill_other_instances() : 0;
  out(fmt::format("    Killed {} other beatforge process(es)", killed));

  const auto dir = options.home / ".beatforge";
  for (const char* name : {"server.pid", "server.port"}) {
    const auto path = dir / name;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    // remove() returns false without an error if the file vanished in between, so only a real
    // removal is announced.
    if (std::filesystem::remove(path, ec) && !ec) out(fmt::format("    Removed {}", path.string()));
  }

  if (options.reset_config) {
    std::error_code ec;
    if (std::filesystem::exists(dir, ec)) {
      // Holding the config lock while the folder goes: no writer is half-way through an edit.
      std::optional<ConfigFileLock> lock;
      try {
        // The lock is best effort: if it cannot be taken the exception is dropped and the wipe
        // goes ahead. It is held until the end of this block, past remove_all.
        if (std::filesystem::is_directory(dir, ec)) lock.emplace(dir / CONFIG_FILE_NAME);
      } catch (const std::exception&) {
      }
      std::filesystem::remove_all(dir, ec);
      if (ec) {
        out(fmt::format("    Could not wipe {}: {}", dir.string(), ec.message()));
      } else {
        out(fmt::format("    Wiped {} (--reset-config)", dir.string()));
      }
    }
  }

  if (options.platform == Platform::Darwin) {
    const auto webkit = options.home / "Library" / "WebKit";
    std::error_code ec;
    if (std::filesystem::is_directory(webkit, ec)) {
      const int cleared = clear_webkit_dirs(webkit, options.webview_host_name);
      out(fmt::format("    Cleared {} WKWebView data dir(s) under ~/Library/WebKit/", cleared));
    } else {
      out("    No ~/Library/WebKit/ to clear");
    }
  }

  out("  Done. Re-run beatforge to start fresh.");
}

}  // namespace beatforge
