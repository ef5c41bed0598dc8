#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace beatforge {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  uid_t uid = 0;
  std::string exe;    // resolved executable path; empty when it cannot be read
  std::string argv0;  // first word of the command line as the process set it
};

// Every process visible in /proc. Empty on systems without /proc.
std::vector<ProcessInfo> list_processes();

// An executable path as /proc reports it, without the " (deleted)" mark that a
// replaced binary gets, so an instance started before a rebuild is still recognised.
std::string strip_deleted_mark(const std::string& exe);

}  // namespace beatforge
