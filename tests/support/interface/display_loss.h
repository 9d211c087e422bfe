#pragma once

// A test program that loses its display says so. GDK ends a program at once, with status 1 and not
// a word, when its connection to the X server breaks (the server ended or was killed, or it closed
// the connection); a test program on the display would then fail without saying why.
// sayWhenTheDisplayIsLost() has the program write one line on standard error first, naming the
// display, and then leaves the end to GDK as before.
//
// Threads: main thread, once GTK has opened its display (initGtk() calls it).

#include <gtk/gtk.h>

namespace zorvel::test {

// For the default display when it is an X11 one; any other is left alone. A second call changes
// nothing.
void sayWhenTheDisplayIsLost();

// Shuts this program's connection to the X server down, as a server that ends does: the next
// request that waits for the server meets the loss. For the display harness's own test.
void breakDisplayConnection();

}  // namespace zorvel::test
