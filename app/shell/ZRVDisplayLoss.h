#pragma once

// The last moment before the end that losing the display brings. GDK ends the process at once
// (_exit) when its connection to the X server breaks (the server ended, the client killed with
// xkill or by the window manager), and none of the application's shutdown runs. ZRVWatchDisplayLoss
// runs `handler` first, on the way to that end, for what must outlive the run (the open editor's
// draft); GDK then ends the process as before. The handler must not touch the display (its
// connection is gone), nor return to the main loop.
//
// Only an X11 display is watched; on another there is no such moment (the editor keeps its draft as
// it is typed anyway). One handler for the process: a second call replaces the first.
//
// Failure: none; a display that is not X11's is left alone.
// Threads: call on the main thread; the handler runs on the thread that met the loss (GDK's, the
// main thread).

#include <gdk/gdk.h>

#include <functional>

void ZRVWatchDisplayLoss(GdkDisplay* display, std::function<void()> handler);
