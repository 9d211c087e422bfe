#include "app/ui/ZRVFocus.h"

// Last: Xlib's macros (Bool, Status, ...) would break the headers above.
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace {

// The widget itself, or for one inside a pop-up (however deep) the widget the outermost pop-up
// belongs to.
GtkWidget* outsidePopups(GtkWidget* widget, GtkWindow* window) {
  while (widget) {
    GtkWidget* native = GTK_WIDGET(gtk_widget_get_native(widget));
    if (!native || native == GTK_WIDGET(window) || !GTK_IS_POPOVER(native)) break;
    widget = gtk_widget_get_parent(native);
  }
  return widget;
}

std::weak_ptr<platform::View> weakView(GtkWidget* widget) {
  if (!widget) return {};
  return platform::View::forWidget(widget);
}

// Whether the widget is in `window`, drawn, sensitive and able to take the focus.
bool canTakeFocusIn(GtkWidget* widget, GtkWindow* window) {
  if (!widget || !window || gtk_widget_get_root(widget) != GTK_ROOT(window)) return false;
  if (!gtk_widget_is_drawable(widget) || !gtk_widget_is_sensitive(widget) || !gtk_widget_get_focusable(widget))
    return false;
  // Not inside something that takes no focus (a dimmed item).
  for (GtkWidget* w = widget; w && w != GTK_WIDGET(window); w = gtk_widget_get_parent(w))
    if (!gtk_widget_get_can_focus(w)) return false;
  return true;
}

}  // namespace

ZRVFocusReturn::ZRVFocusReturn(GtkWindow* window, GtkWidget* fallback)
    : window_(weakView(window ? GTK_WIDGET(window) : nullptr)),
      focused_(weakView(window ? outsidePopups(gtk_window_get_focus(window), window) : nullptr)),
      fallback_(weakView(fallback)) {}

void ZRVFocusReturn::restore() const {
  auto windowView = window_.lock();
  if (!windowView) return;
  GtkWindow* window = GTK_WINDOW(windowView->widget());
  if (!gtk_widget_get_visible(GTK_WIDGET(window))) return;
  // Asked for now: the time of the user's last input (GTK's choice) may lie before the second
  // window took the focus (closed by the window manager, or by a program), and a request older than
  // the last change of focus is ignored.
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window)); surface && GDK_IS_X11_SURFACE(surface))
    time = gdk_x11_get_server_time(surface);
#endif
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_present_with_time(window, time);
  G_GNUC_END_IGNORE_DEPRECATIONS
  GtkWidget* target = nullptr;
  for (const auto& candidate : {focused_, fallback_}) {
    auto view = candidate.lock();
    if (view && canTakeFocusIn(view->widget(), window)) {
      target = view->widget();
      break;
    }
  }
  // The window keeps its focus while another is active: only a focus that went is given anew. A
  // text field takes it without selecting its text, which the next key would replace.
  if (!target || gtk_window_get_focus(window) == target) return;
  if (GTK_IS_TEXT(target))
    gtk_text_grab_focus_without_selecting(GTK_TEXT(target));
  else
    gtk_widget_grab_focus(target);
}
