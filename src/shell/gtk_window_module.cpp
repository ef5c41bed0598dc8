// The desktop window on Linux: GTK 3 and WebKitGTK, built as the module the program loads
// when it opens a window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/window_module_abi.h"

namespace {

constexpr guint SHUTDOWN_CHECK_MS = 100;

struct WindowRun {
  const BeatforgeWindowCall* call = nullptr;
  GtkWidget* window = nullptr;
  guint shutdown_watch = 0;
};

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  const auto* call = static_cast<WindowRun*>(data)->call;
  call->on_closing(call->user);
  return FALSE;  // let the window go
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  if (run->shutdown_watch != 0) g_source_remove(run->shutdown_watch);
  run->shutdown_watch = 0;
  run->window = nullptr;
  gtk_main_quit();
}

// Quit from the page, SIGTERM or SIGINT set the event on another thread: the window follows.
gboolean watch_shutdown(gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  if (run->call->shutdown_set(run->call->user) == 0) return G_SOURCE_CONTINUE;
  run->shutdown_watch = 0;
  if (run->window != nullptr) gtk_widget_destroy(run->window);
  return G_SOURCE_REMOVE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  const auto* call = static_cast<WindowRun*>(data)->call;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const int new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? 1 : 0;
  if (call->allow_navigation(call->user, uri != nullptr ? uri : "", new_window) != 0) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int beatforge_window_available(void) {
  return gtk_init_check(nullptr, nullptr) == TRUE ? 1 : 0;
}

__attribute__((visibility("default"))) int beatforge_window_run(const BeatforgeWindowCall* call) {
  if (call == nullptr || call->abi != BEATFORGE_WINDOW_ABI) return 0;
  WindowRun run;
  run.call = call;

  run.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(run.window);
  gtk_window_set_title(window, call->title);
  gtk_window_set_default_size(window, call->width, call->height);
  gtk_window_set_resizable(window, TRUE);
  GdkGeometry hints{};
  hints.min_width = call->min_width;
  hints.min_height = call->min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);

  // Nothing kept between runs: no cookies, cache or storage on disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &run);
  gtk_container_add(GTK_CONTAINER(window), view);

  g_signal_connect(run.window, "delete-event", G_CALLBACK(on_delete), &run);
  g_signal_connect(run.window, "destroy", G_CALLBACK(on_destroy), &run);
  run.shutdown_watch = g_timeout_add(SHUTDOWN_CHECK_MS, watch_shutdown, &run);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), call->url);
  gtk_widget_show_all(run.window);
  gtk_main();  // a stop that came while the server was awaited closes the window at the first check
  // Let GTK and WebKit finish tearing the view down before the caller's shutdown steps.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return 1;
}

}  // extern "C"
