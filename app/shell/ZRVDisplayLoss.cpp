#include "app/shell/ZRVDisplayLoss.h"

#include <utility>

// Last: Xlib's macros (Bool, Status, ...) would break the headers above.
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace {

std::function<void()>& displayLossHandler() {
  static auto* handler = new std::function<void()>();
  return *handler;
}

#ifdef GDK_WINDOWING_X11
XIOErrorHandler gdkIOErrorHandler = nullptr;

int displayLost(Display* display) {
  // Once: a handler that meets the loss again on its way does not start over.
  static bool ran = false;
  if (!ran) {
    ran = true;
    if (const auto& handler = displayLossHandler()) handler();
  }
  // GDK's own handler ends the process; without one, Xlib does when this returns.
  return gdkIOErrorHandler ? gdkIOErrorHandler(display) : 0;
}
#endif

}  // namespace

void ZRVWatchDisplayLoss(GdkDisplay* display, std::function<void()> handler) {
#ifdef GDK_WINDOWING_X11
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  displayLossHandler() = std::move(handler);
  XIOErrorHandler previous = XSetIOErrorHandler(displayLost);
  if (previous != displayLost) gdkIOErrorHandler = previous;
#else
  static_cast<void>(display);
  static_cast<void>(handler);
#endif
}
