/*
 * Finds the visible frame of the first monitor, centres a size inside a frame, and on X11 moves a
 * realized window with Xlib.
 */
#include "app/ui/ZRVScreen.h"

#include <algorithm>
#include <cmath>

// Last: Xlib's macros (Bool, Status, ...) would break the headers above.
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#endif

std::optional<platform::Rect> ZRVMainScreenVisibleFrame() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GListModel* monitors = gdk_display_get_monitors(display);
  if (g_list_model_get_n_items(monitors) == 0) return std::nullopt;
  // The item comes back with its own reference, which is released once the area has been read.
  auto* monitor = static_cast<GdkMonitor*>(g_list_model_get_item(monitors, 0));
  GdkRectangle area{};
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_MONITOR(monitor))
    gdk_x11_monitor_get_workarea(monitor, &area);
  else
#endif
    gdk_monitor_get_geometry(monitor, &area);
  g_object_unref(monitor);
  return platform::Rect{{static_cast<double>(area.x), static_cast<double>(area.y)},
                        {static_cast<double>(area.width), static_cast<double>(area.height)}};
}

platform::Rect ZRVCentredFrame(platform::Size size, platform::Rect area) {
  // For an area at (0,0) of size 1920×1080 and a size of 800×600, this gives x = 560 and y = 240.
  const double x = std::round(area.origin.x + (area.size.width - size.width) / 2);
  const double y = std::round(area.origin.y + (area.size.height - size.height) / 2);
  // A size wider than its area gives a negative offset, for example (1920−2000)/2 = −40, which is
  // raised to the area's origin.
  return {{std::max(area.origin.x, x), std::max(area.origin.y, y)}, size};
}

bool ZRVMoveWindowTo(GtkWindow* window, platform::Point origin) {
#ifdef GDK_WINDOWING_X11
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  // A window that is not yet realized, or that has a non-X11 surface, cannot be moved.
  if (!surface || !GDK_IS_X11_SURFACE(surface)) return false;
  Display* xdisplay = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  XMoveWindow(xdisplay, gdk_x11_surface_get_xid(surface), static_cast<int>(origin.x), static_cast<int>(origin.y));
  // Flushed so the move is sent now rather than waiting for later traffic.
  XFlush(xdisplay);
  return true;
#else
  (void)window;
  (void)origin;
  return false;
#endif
}
