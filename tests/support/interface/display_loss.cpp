#include "support/interface/display_loss.h"

#include <errno.h>  // program_invocation_short_name
#include <sys/socket.h>

#include <cstdio>

// Last: Xlib's macros (Bool, Status, ...) would break the headers above.
#include <gdk/x11/gdkx.h>

namespace zorvel::test {

namespace {

XIOErrorHandler gdkHandler = nullptr;

int displayLost(Display* display) {
  // (errno says nothing here: a connection the server closed reads as its end, which sets none.)
  std::fprintf(stderr,
               "%s: lost its connection to the X display %s (the server ended or closed it): GDK ends the program "
               "with status 1\n",
               program_invocation_short_name, display ? DisplayString(display) : "(unknown)");
  std::fflush(stderr);
  // GDK's handler ends the process; without one, Xlib does when this returns.
  return gdkHandler ? gdkHandler(display) : 0;
}

Display* defaultXDisplay() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_xdisplay(display) : nullptr;
}

}  // namespace

void sayWhenTheDisplayIsLost() {
  if (!defaultXDisplay()) return;
  const XIOErrorHandler previous = XSetIOErrorHandler(displayLost);
  if (previous != displayLost) gdkHandler = previous;
}

void breakDisplayConnection() {
  if (Display* display = defaultXDisplay()) shutdown(ConnectionNumber(display), SHUT_RDWR);
}

}  // namespace zorvel::test
