#pragma once

// Real pointer input for interface tests: moves the X server's pointer with xdotool (XTEST), so
// GTK sees the same crossing and motion events a user's mouse gives; and the keys given to a window
// through the X server's input focus.
//
// Threads: main thread only.

#include <gtk/gtk.h>

#include <string>

namespace zorvel::test {

// Moves the pointer to (x, y) in the widget's coordinates; the widget must be mapped. Returns
// false when the move could not be made (no X11 surface, xdotool missing or failing).
[[nodiscard]] bool movePointer(GtkWidget* widget, double x, double y);

// Presses and releases button 1 at (x, y) in the widget's coordinates.
[[nodiscard]] bool click(GtkWidget* widget, double x, double y);

// Runs xdotool with `arguments` (its command line after the program's name), failing the test
// when it fails, then takes the input in (takeInput).
void xdotool(const std::string& arguments);

// Runs the main loop until this process has taken in the input the X server made for it so far,
// however busy the machine: a round trip on GDK's connection puts every event the server made
// before it in the connection's queue (xdotool ends with a round trip of its own, so its input is
// made by then), the loop runs until GDK has read them all, and each shown window paints once more
// (GTK hands pointer motion over at the start of a frame). movePointer(), click() and xdotool() end
// with it. False on time-out (10 seconds); true at once where GDK has no X display.
bool takeInput();

// Gives the keys to a shown window: makes it the X server's input focus, as a window manager does
// when the user picks a window (there is none in most tests), and runs the main loop until GTK has
// the window active. False when it is not active within 5 seconds.
[[nodiscard]] bool giveKeys(GtkWidget* window);

// The point (x, y) of the widget in its window's coordinates, as xdotool takes it ("X Y"); "0 0"
// when it cannot be computed. With no window manager a window sits at the screen's origin, so
// this is also the point on the screen.
std::string screenPoint(GtkWidget* widget, double x, double y);

}  // namespace zorvel::test
