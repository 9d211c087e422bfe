#include "app/ui/ZRVWorkspaceWatch.h"

#include <utility>

// Last: Xlib's macros (Bool, Status, ...) would break the headers above.
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

// What the signal handler reaches: the handler and what it listens for. The queued call holds it
// weakly, so a watch destroyed meanwhile calls nothing.
struct ZRVWorkspaceWatch::Listener {
  std::function<void()> changed;
  unsigned long root = 0;
  unsigned long currentDesktop = 0;
  bool queued = false;
};

std::unique_ptr<ZRVWorkspaceWatch> ZRVWorkspaceWatch::start(GdkDisplay* display, std::function<void()> changed) {
  std::unique_ptr<ZRVWorkspaceWatch> watch(new ZRVWorkspaceWatch);
  watch->listener_ = std::make_shared<Listener>();
  watch->listener_->changed = std::move(changed);
#ifdef GDK_WINDOWING_X11
  if (!display || !GDK_IS_X11_DISPLAY(display)) return watch;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const Window root = gdk_x11_display_get_xrootwindow(display);
  // Added to what GDK already asks of the root window, which it keeps asking.
  XWindowAttributes attributes = {};
  if (!XGetWindowAttributes(x, root, &attributes)) return watch;
  if (!(attributes.your_event_mask & PropertyChangeMask))
    XSelectInput(x, root, attributes.your_event_mask | PropertyChangeMask);
  watch->listener_->root = root;
  watch->listener_->currentDesktop = gdk_x11_get_xatom_by_name_for_display(display, "_NET_CURRENT_DESKTOP");
  watch->display_ = GDK_DISPLAY(g_object_ref(display));
  using Holder = std::weak_ptr<Listener>;
  watch->handler_ = g_signal_connect_data(
      display, "xevent", G_CALLBACK(+[](GdkX11Display*, gpointer event, gpointer data) -> gboolean {
        const auto* x = static_cast<const XEvent*>(event);
        std::shared_ptr<Listener> listener = static_cast<Holder*>(data)->lock();
        if (!listener || x->type != PropertyNotify || x->xproperty.window != listener->root ||
            x->xproperty.atom != listener->currentDesktop || listener->queued)
          return GDK_EVENT_PROPAGATE;
        // After GDK has handled the event (and what came with it), not from within it.
        listener->queued = true;
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
              if (std::shared_ptr<Listener> listener = static_cast<Holder*>(data)->lock()) {
                listener->queued = false;
                if (listener->changed) listener->changed();
              }
              return G_SOURCE_REMOVE;
            },
            new Holder(listener), [](gpointer data) { delete static_cast<Holder*>(data); });
        return GDK_EVENT_PROPAGATE;
      }),
      new Holder(watch->listener_), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); },
      GConnectFlags(0));
#else
  (void)display;
#endif
  return watch;
}

ZRVWorkspaceWatch::~ZRVWorkspaceWatch() {
  if (display_) {
    if (handler_) g_signal_handler_disconnect(display_, handler_);
    g_object_unref(display_);
  }
}
