/*
 * Takes a snapshot of the running processes from /proc. Each numeric directory becomes one
 * ProcessInfo, filled from its owner, its stat and cmdline files and its exe link. Processes can
 * end during the scan, so a detail that cannot be read keeps its default.
 */
#include "platform/process_finder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace beatforge {
namespace {

// Reads to the end of the stream, because files in /proc generally report a size of 0.
bool read_file(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// The parent pid is the fourth field of /proc/PID/stat; the second field (the command
// name, in parentheses) may itself contain spaces and parentheses, so parse after the last ')'.
pid_t parent_from_stat(const std::string& stat) {
  // "42 (a) b) S 1" leaves " S 1" after the last parenthesis, so the state is S and the parent 1.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  rest >> state >> ppid;
  return static_cast<pid_t>(ppid);
}

}  // namespace

std::string strip_deleted_mark(const std::string& exe) {
  static const std::string mark = " (deleted)";
  if (exe.size() > mark.size() && exe.compare(exe.size() - mark.size(), mark.size(), mark) == 0) {
    return exe.substr(0, exe.size() - mark.size());
  }
  return exe;
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return out;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // Other entries in /proc, such as "self", are not process numbers.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessInfo info;
    info.pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) continue;  // already gone
    info.uid = st.st_uid;
    std::string text;
    if (read_file(entry.path() / "stat", text)) info.ppid = parent_from_stat(text);
    // The arguments are separated by null bytes, so the first one ends at the first null.
    if (read_file(entry.path() / "cmdline", text)) info.argv0 = text.substr(0, text.find('\0'));
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (!ec) info.exe = strip_deleted_mark(exe.string());
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace beatforge
