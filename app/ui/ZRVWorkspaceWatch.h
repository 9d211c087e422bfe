#pragma once

// Hears the window manager show another workspace: the root window's current desktop
// (_NET_CURRENT_DESKTOP) changed, whoever changed it (the person, a pager, a program that activated
// a window elsewhere).
//
// The panel's pop-ups (a drop-down list, the options menu) are windows the window manager does not
// keep: when the panel's workspace is left while one is open, it stays on the screen over the
// workspace shown now, and holds the pointer and the keys, so the next click anywhere (the status
// icon's too) only closes it. The owner closes them as soon as the panel is left behind.
//
// Failure: without an X11 display the watch hears nothing; start() still returns a watch.
// Threads: main thread only: made, called and destroyed there. The handler runs on the main loop,
// never from within the event GDK is handling.

#include <gtk/gtk.h>

#include <functional>
#include <memory>

class ZRVWorkspaceWatch {
 public:
  // Starts hearing the workspace change on `display`; `changed` runs once for each change heard.
  static std::unique_ptr<ZRVWorkspaceWatch> start(GdkDisplay* display, std::function<void()> changed);
  ~ZRVWorkspaceWatch();
  ZRVWorkspaceWatch(const ZRVWorkspaceWatch&) = delete;
  ZRVWorkspaceWatch& operator=(const ZRVWorkspaceWatch&) = delete;

 private:
  struct Listener;
  ZRVWorkspaceWatch() = default;
  GdkDisplay* display_ = nullptr;
  gulong handler_ = 0;
  std::shared_ptr<Listener> listener_;
};
