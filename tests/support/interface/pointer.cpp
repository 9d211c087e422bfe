/*
 * Drives real X input for tests. sendPointer turns a point in a widget into a point in the
 * widget's X window, runs xdotool to move the pointer there (and to press and release button 1
 * when asked), then hands over to takeInput. takeInput makes a round trip to the X server, runs
 * the main loop until GDK has read every queued event, then has each mapped toplevel paint once
 * through paintOnce. giveKeys sets the X input focus itself and waits until GTK reports the window
 * active.
 */
#include "support/interface/pointer.h"

#include <gdk/x11/gdkx.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/dispatch/run_loop.h"

namespace zorvel::test {

namespace {

bool sendPointer(GtkWidget* widget, double x, double y, bool press) {
  GtkNative* native = gtk_widget_get_native(widget);
  if (!native || !gtk_widget_get_mapped(widget)) return false;
  GdkSurface* surface = gtk_native_get_surface(native);
  if (!surface || !GDK_IS_X11_SURFACE(surface)) return false;
  graphene_point_t point;
  const graphene_point_t local = GRAPHENE_POINT_INIT(static_cast<float>(x), static_cast<float>(y));
  // The point is first taken into the native widget's coordinates; the surface transform then adds
  // that widget's offset inside its surface. For example, widget point (5, 5) at native point (20,
  // 30) with a transform of (10, 10) is sent as (30, 40).
  if (!gtk_widget_compute_point(widget, GTK_WIDGET(native), &local, &point)) return false;
  double offsetX = 0, offsetY = 0;
  gtk_native_get_surface_transform(native, &offsetX, &offsetY);
  const std::string window = std::to_string(gdk_x11_surface_get_xid(surface));
  const std::string px = std::to_string(std::lround(point.x + offsetX));
  const std::string py = std::to_string(std::lround(point.y + offsetY));
  std::vector<std::string> args = {"xdotool", "mousemove", "--window", window, px, py};
  // One xdotool run both moves the pointer and clicks, so the press lands where the move put it.
  if (press) args.insert(args.end(), {"click", "1"});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  gint status = -1;
  // g_spawn_sync waits for xdotool to end; failing to start it, for example when it is not on
  // PATH, returns false here.
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                    nullptr)) {
    return false;
  }
  // A failed exit status returns false without waiting for input; takeInput only runs after
  // xdotool ended well.
  return g_spawn_check_wait_status(status, nullptr) && takeInput();
}

// Runs the main loop until the window has painted once more, or is no longer shown.
bool paintOnce(GtkWidget* window) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
  if (!clock) return true;
  g_object_ref(clock);  // the window may go while the loop runs, and its surface's clock with it
  int painted = 0;
  const gulong handler =
      g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](int* count) { ++*count; }), &painted);
  gtk_widget_queue_draw(window);
  // The wait also ends when the window is unmapped, since an unmapped window never paints and the
  // wait would run out.
  const bool done = platform::runMainLoopUntil([&] { return painted > 0 || !gtk_widget_get_mapped(window); }, 10);
  g_signal_handler_disconnect(clock, handler);
  g_object_unref(clock);
  return done;
}

}  // namespace

bool takeInput() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return true;
  Display* x = gdk_x11_display_get_xdisplay(display);
  // The round trip guarantees that every event the server made before it is in the connection's
  // queue when XSync returns.
  XSync(x, False);
  if (!platform::runMainLoopUntil([x] { return XPending(x) == 0; }, 10)) return false;
  GListModel* toplevels = gtk_window_get_toplevels();
  std::vector<GtkWidget*> shown;
  for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    // Unmapped windows drop their reference at once; mapped ones keep it until they have painted,
    // so a window closed during the loop below stays valid.
    auto* window = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));  // a reference
    if (gtk_widget_get_mapped(window))
      shown.push_back(window);
    else
      g_object_unref(window);
  }
  bool done = true;
  for (GtkWidget* window : shown) {
    // paintOnce is called before `&& done`, so every shown window still paints even after an
    // earlier one timed out.
    done = paintOnce(window) && done;
    g_object_unref(window);
  }
  return done;
}

bool giveKeys(GtkWidget* window) {
  GdkDisplay* display = gdk_display_get_default();
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (!display || !GDK_IS_X11_DISPLAY(display) || !surface || !GDK_IS_X11_SURFACE(surface)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  // XFlush only sends the request; whether it took effect is learned by polling GTK's active state
  // below.
  XSetInputFocus(x, gdk_x11_surface_get_xid(surface), RevertToNone, CurrentTime);
  XFlush(x);
  return platform::runMainLoopUntil([window] { return gtk_window_is_active(GTK_WINDOW(window)); }, 5);
}

bool movePointer(GtkWidget* widget, double x, double y) { return sendPointer(widget, x, y, false); }

bool click(GtkWidget* widget, double x, double y) { return sendPointer(widget, x, y, true); }

}  // namespace zorvel::test
