/*
 * Backs the first-run welcome: it reports whether this is the first run, opens a macOS privacy
 * pane, and lets startup go on through a callback held in the application context. Opening a pane
 * maps a short name to a fixed URL and passes it to the injected program starter, or to
 * start_detached when there is none. Continuing runs the callback and then clears the first-run
 * flag that the state route reports.
 */
#include "web/api_permissions.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <exception>

#include "runtime/app.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "web/api_helpers.h"

extern char** environ;

namespace beatforge::web::api_permissions {
namespace {

const char* settings_url(const std::string& pane) {
  if (pane == "microphone") return "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
  if (pane == "local_network") return "x-apple.systempreferences:com.apple.preference.security?Privacy_LocalNetwork";
  return nullptr;
}

Response open_settings(const RouteDeps& deps, const Request& request) {
  if (deps.platform != Platform::Darwin) return error_not_ok(400, "macOS only");
  const Json body = read_body_lenient(request);
  std::string pane = "microphone";
  // A missing or null pane keeps "microphone". Other non-string values are turned into their JSON
  // text, so 5 ends in "unknown pane: 5" rather than a type error.
  if (auto it = body.find("pane"); it != body.end() && !it->is_null()) {
    pane = it->is_string() ? it->get<std::string>() : it->dump();
  }
  const char* url = settings_url(pane);
  if (url == nullptr) return error_not_ok(400, "unknown pane: " + pane);
  // Only the two fixed URLs ever reach the command line.
  const std::vector<std::string> argv{"open", url};
  const std::string error = deps.start_program ? deps.start_program(argv) : start_detached(argv);
  if (!error.empty()) return error_not_ok(500, error);
  return Response::json(Json{{"ok", true}});
}

Response continue_first_run(AppContext* context) {
  auto callback = context ? context->permission_continue() : nullptr;
  // With no callback attached there is nothing to continue, so the answer is ok with a noop mark
  // and the flag is left alone.
  if (!callback) return Response::json(Json{{"ok", true}, {"noop", true}});
  Json result;
  try {
    result = callback();
  } catch (const std::exception& e) {
    return error_not_ok(500, e.what());
  }
  // Reached only when the callback did not throw; after a failure the flag stays as it was and the
  // client can try again.
  context->set_first_run_flag(false);
  Json answer{{"ok", true}};
  // The callback's keys are merged last, so its own "ok" replaces the default one.
  if (result.is_object()) answer.update(result);
  return Response::json(answer);
}

}  // namespace

std::string start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return "no program given";
  std::vector<char*> args;
  // The array borrows the strings in argv, which outlive the spawn call; the cast is needed
  // because posix_spawnp takes non-const pointers.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  init_child_spawn_attributes(attr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::strerror(rc);
  // An exited child stays a zombie until it is waited for, and waiting here would hold up the
  // request.
  start_daemon_thread("bf-reap-child", [pid] { ::waitpid(pid, nullptr, 0); });
  return {};
}

void register_routes(Router& router, const RouteDeps& deps) {
  auto context = deps.context;
  const std::string platform(platform_name(deps.platform));
  router.add("GET", "/api/permissions/state", [context, platform](const Request&) {
    return Response::json(Json{{"first_run", context ? context->first_run() : false}, {"platform", platform}});
  });
  router.add("POST", "/api/permissions/open-settings",
             [deps](const Request& request) { return open_settings(deps, request); });
  router.add("POST", "/api/permissions/continue",
             [context](const Request&) { return continue_first_run(context.get()); });
}

}  // namespace beatforge::web::api_permissions
