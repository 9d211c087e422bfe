#pragma once

// ZRVPointerLook: whether the pointer rests on a widget GTK tells nothing of it. GTK tells a widget
// of the pointer only as the pointer crosses into it or out of it, so a widget shown under a still
// pointer (a panel opened under it, a list row given a new item) hears of it from nobody.
//
// afterLayout() answers, once the widget's window has laid it out (its frame clock's layout
// phase), whether the pointer rests on it. Asking the display where the pointer is costs a round
// trip to the X server: however many widgets of a frame ask (every row a list maps in a batch or a
// reload), it is asked once per window and frame, and the window picked at that point once.
//
// Failure: where the display cannot tell (no pointer, the pointer on another screen, the widget
// not in a window), the pointer rests on no widget.
// Threads: main thread only.

#include <gtk/gtk.h>

#include <functional>

class ZRVPointerLook {
 public:
  // Called with whether the pointer rests on the widget (on it or on a descendant).
  using Answer = std::function<void(bool over)>;

  // Answers after the next layout of the widget's window (a layout is asked for). Not answered
  // where the widget goes first or has no frame clock (it is not in a shown window). The answer
  // must hold what it acts on weakly.
  static void afterLayout(GtkWidget* widget, Answer answer);

  // Whether the pointer is over the widget now: asks the display (a round trip).
  static bool isOver(GtkWidget* widget);

  // Whether the point (x, y) of `window` (a native widget's own coordinates) lies on the widget
  // (on it or on a descendant, as GTK picks it).
  static bool isAt(GtkWidget* widget, GtkWidget* window, double x, double y);
};
