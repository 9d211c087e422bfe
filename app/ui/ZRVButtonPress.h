#pragma once

// A button's press, told before the button itself hears of it. A button acts on its click, at the
// release of the press, and GTK can hand the window keys typed right after the click before the
// press and the release: whoever opens something on a button's click and is owed the keys typed
// from the press on hears of the press with its time (the window system's, in milliseconds), and of
// its end once the click, if one came, has been emitted (the press may end off the button, without
// one).
//
// Failure: none; a button that goes takes the watch with it.
// Threads: main thread only.

#include <gtk/gtk.h>

#include <functional>

// Tells `pressed` of each press of the primary button on `button`, and `ended` of its end after the
// click. The callbacks hold whatever they act on weakly.
void ZRVWatchButtonPress(GtkWidget* button, std::function<void(guint32 time)> pressed, std::function<void()> ended);
