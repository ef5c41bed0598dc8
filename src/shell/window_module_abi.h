#pragma once

// What the program and its window module (beatforge-window.so, GTK 3 + WebKitGTK) pass each
// other. The module is loaded only when a window is wanted, so a headless show never maps
// WebKit; it links nothing of ours, and everything it needs comes through this plain C struct.

extern "C" {

#define BEATFORGE_WINDOW_ABI 1

struct BeatforgeWindowCall {
  int abi;  // BEATFORGE_WINDOW_ABI
  const char* url;
  const char* title;
  int width, height, min_width, min_height;
  void* user;
  // The window's close request (runs before it goes).
  void (*on_closing)(void* user);
  // Polled on the window's main loop: non-zero closes the window.
  int (*shutdown_set)(void* user);
  // A navigation or new-window request: non-zero lets the view load it.
  int (*allow_navigation)(void* user, const char* uri, int new_window);
};

// Initialises GTK on the calling thread (the main thread): zero when there is no display.
typedef int (*BeatforgeWindowAvailable)(void);
// Shows the page until the window is closed or shutdown_set answers non-zero. Zero when the
// call's abi is not the module's.
typedef int (*BeatforgeWindowRun)(const struct BeatforgeWindowCall* call);

}
