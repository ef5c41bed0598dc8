/*
 * Blocks the calling thread in a GTK main loop that shows the dashboard page in a WebKit view. One
 * WindowRun on the stack of open_gtk_window is handed to every signal handler and to the shutdown
 * timer. A user's close request passes through on_delete and then on_destroy, while a set shutdown
 * event makes the timer destroy the window, which reaches on_destroy without on_delete. Either way
 * on_destroy ends the main loop, so control returns to open_gtk_window.
 */
#include "shell/gtk_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/console.h"

namespace beatforge {
namespace {

constexpr guint SHUTDOWN_CHECK_MS = 100;

struct WindowRun {
  std::string url;
  std::function<void()> on_closing;
  const Event* shutdown = nullptr;
  GtkWidget* window = nullptr;
  guint shutdown_watch = 0;
};

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  if (run->on_closing) run->on_closing();
  return FALSE;  // let the window go
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  // A timer left running would call watch_shutdown with a pointer to a WindowRun that dies when
  // open_gtk_window returns.
  if (run->shutdown_watch != 0) g_source_remove(run->shutdown_watch);
  run->shutdown_watch = 0;
  run->window = nullptr;
  gtk_main_quit();
}

// Quit from the page, SIGTERM or SIGINT set the event on another thread: the window follows.
gboolean watch_shutdown(gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  if (!run->shutdown->is_set()) return G_SOURCE_CONTINUE;
  // Clear the id before destroying the window: on_destroy runs inside gtk_widget_destroy and would
  // otherwise remove the source now being dispatched, which G_SOURCE_REMOVE below already ends.
  run->shutdown_watch = 0;
  if (run->window != nullptr) gtk_widget_destroy(run->window);
  return G_SOURCE_REMOVE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // FALSE leaves responses to WebKit's default handling; only navigations and new-window requests
  // carry the navigation action read below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* run = static_cast<WindowRun*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A null URI becomes an empty string, which has no scheme, so decide_navigation refuses it.
  const std::string target = uri != nullptr ? uri : "";
  switch (decide_navigation(run->url, target, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
    case Navigation::stay:
      webkit_policy_decision_use(decision);
      break;
    case Navigation::open_outside:
      open_outside(target);
      webkit_policy_decision_ignore(decision);
      break;
    case Navigation::refuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  // TRUE tells WebKit that the decision was made here; each branch above has already used or
  // ignored it.
  return TRUE;
}

}  // namespace

// Unlike gtk_init, gtk_init_check reports a missing display instead of ending the process.
bool gtk_window_available() { return gtk_init_check(nullptr, nullptr) == TRUE; }

bool open_gtk_window(const WindowOptions& options, const std::function<void()>& on_closing, const Event& shutdown) {
  if (!wait_for_server(options.host, options.port, options.server_wait_seconds)) {
    console_line(server_wait_failure_line(options.host, options.port, options.server_wait_seconds));
    return false;
  }
  // The handlers keep a raw pointer to this object, so it must outlive the main loop and the event
  // draining after it.
  WindowRun run;
  run.url = window_url(options.host, options.port);
  run.on_closing = on_closing;
  run.shutdown = &shutdown;

  run.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(run.window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  gtk_window_set_resizable(window, TRUE);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);

  // Nothing kept between runs: no cookies, cache or storage on disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = webkit_web_view_new_with_context(context);
  // The view holds its own reference to the context, so dropping ours leaves the view as its
  // owner.
  g_object_unref(context);
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &run);
  gtk_container_add(GTK_CONTAINER(window), view);

  g_signal_connect(run.window, "delete-event", G_CALLBACK(on_delete), &run);
  g_signal_connect(run.window, "destroy", G_CALLBACK(on_destroy), &run);
  run.shutdown_watch = g_timeout_add(SHUTDOWN_CHECK_MS, watch_shutdown, &run);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), run.url.c_str());
  gtk_widget_show_all(run.window);
  gtk_main();  // a stop that came while we waited closes the window at the first check
  // Let GTK and WebKit finish tearing the view down before the caller's shutdown steps.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return true;
}

}  // namespace beatforge
