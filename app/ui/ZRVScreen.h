#pragma once

// The main screen as the interface's windows see it: its visible frame (the work area of the
// display's first monitor, without the panels and docks that reserve space) and placing a window
// on it. On X11 GTK 4 has no call to move a window, so the window's surface is moved with Xlib;
// elsewhere the compositor places windows and nothing is moved.
//
// Failure: no display or no monitor gives no frame. Xvfb has no work area, so there the frame is
// the whole monitor.
// Threads: main thread only.

#include <gtk/gtk.h>

#include <optional>

#include "platform/runtime/geometry.h"

// The work area of the display's first monitor on X11, its geometry elsewhere; none without one.
std::optional<platform::Rect> ZRVMainScreenVisibleFrame();

// `size` centred in `area`, on whole pixels; a size larger than the area keeps its origin inside
// the area (its top-left corner stays visible).
platform::Rect ZRVCentredFrame(platform::Size size, platform::Rect area);

// Moves the realized window's surface so that its top-left corner stands at `origin` (screen
// coordinates). False where windows cannot be moved (not X11, or not realized yet).
[[nodiscard]] bool ZRVMoveWindowTo(GtkWindow* window, platform::Point origin);
