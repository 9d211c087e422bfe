#include "app/ui/ZRVFocus.h"

#include <algorithm>

// Last: Xlib's macros (Bool, Status, ...) would break the headers above.
#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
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

// The widget that takes a field's keys: an entry's (or spin button's) text, else the widget itself.
GtkWidget* keysWidget(GtkWidget* widget) {
  if (widget && GTK_IS_EDITABLE(widget) && !GTK_IS_TEXT(widget))
    if (GtkEditable* delegate = gtk_editable_get_delegate(GTK_EDITABLE(widget)); delegate && GTK_IS_TEXT(delegate))
      return GTK_WIDGET(delegate);
  return widget;
}

// Gives a control the keys; a text field takes them without selecting its text, which the next key
// would replace.
void giveKeys(GtkWidget* target) {
  if (GTK_IS_TEXT(target))
    gtk_text_grab_focus_without_selecting(GTK_TEXT(target));
  else
    gtk_widget_grab_focus(target);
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

void ZRVFocusFieldOnClick(GtkEntry* field, bool selectAll) {
  // Seen before the field's text sees the press (which places the caret where it is on the text).
  GtkGesture* click = gtk_gesture_click_new();
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(click), GTK_PHASE_CAPTURE);
  g_signal_connect(click, "pressed",
                   G_CALLBACK(+[](GtkGestureClick* gesture, int, double x, double, gpointer selectAll) {
                     GtkWidget* entry = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
                     GtkEditable* delegate = gtk_editable_get_delegate(GTK_EDITABLE(entry));
                     if (!delegate || !GTK_IS_TEXT(delegate) || gtk_widget_has_focus(GTK_WIDGET(delegate))) return;
                     GtkWidget* text = GTK_WIDGET(delegate);
                     gtk_text_grab_focus_without_selecting(GTK_TEXT(text));
                     if (selectAll) {
                       gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
                       // The text does not see this press, which would put the caret at it.
                       gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
                       return;
                     }
                     graphene_rect_t bounds;
                     if (!gtk_widget_compute_bounds(text, entry, &bounds)) return;
                     if (x < bounds.origin.x) gtk_editable_set_position(GTK_EDITABLE(entry), 0);
                     if (x >= bounds.origin.x + bounds.size.width) gtk_editable_set_position(GTK_EDITABLE(entry), -1);
                   }),
                   GINT_TO_POINTER(selectAll ? 1 : 0));
  gtk_widget_add_controller(GTK_WIDGET(field), GTK_EVENT_CONTROLLER(click));
}

void ZRVSetSensitiveKeepingKeys(GtkWidget* control, bool sensitive, std::initializer_list<GtkWidget*> neighbours) {
  if (!control) return;
  GtkRoot* root = gtk_widget_get_root(control);
  GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
  const bool hadKeys = !sensitive && focus && (focus == control || gtk_widget_is_ancestor(focus, control));
  gtk_widget_set_sensitive(control, sensitive);
  if (!hadKeys || !GTK_IS_WINDOW(root)) return;
  for (GtkWidget* neighbour : neighbours) {
    GtkWidget* target = keysWidget(neighbour);
    if (canTakeFocusIn(target, GTK_WINDOW(root))) {
      giveKeys(target);
      // The keys were on the control, however they came there (a click on it too): the control that
      // has them now shows it, as after a Tab. (A text field shows its caret.)
      if (!GTK_IS_TEXT(target)) gtk_window_set_focus_visible(GTK_WINDOW(root), TRUE);
      return;
    }
  }
}

void ZRVPresentNow(GtkWindow* window) {
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window)); surface && GDK_IS_X11_SURFACE(surface))
    time = gdk_x11_get_server_time(surface);
#endif
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_present_with_time(window, time);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

bool ZRVIsOnAnotherDesktop(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkSurface* surface = window ? gtk_native_get_surface(GTK_NATIVE(window)) : nullptr;
  if (!surface || !GDK_IS_X11_SURFACE(surface) || !gtk_widget_get_visible(GTK_WIDGET(window))) return false;
  GdkDisplay* display = gdk_surface_get_display(surface);
  if (!GDK_IS_X11_DISPLAY(display)) return false;
  GdkX11Screen* screen = gdk_x11_display_get_screen(display);
  // Sticky windows stand on every workspace (0xFFFFFFFF); without workspaces the desktop is 0.
  constexpr guint32 kOnAll = 0xFFFFFFFF;
  const guint32 on = gdk_x11_surface_get_desktop(surface);
  return on != kOnAll && on != gdk_x11_screen_get_current_desktop(screen) &&
         gdk_x11_screen_get_number_of_desktops(screen) > 1;
#else
  (void)window;
  return false;
#endif
}

bool ZRVNoWindowActive(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int read = XGetWindowProperty(x, gdk_x11_display_get_xrootwindow(display),
                                      gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW"), 0, 1, False,
                                      XA_WINDOW, &type, &format, &count, &after, &data);
  const bool none = read == Success && type == XA_WINDOW && format == 32 && count == 1 && data &&
                    *reinterpret_cast<const unsigned long*>(data) == 0;
  if (data) XFree(data);
  return none;
#else
  (void)display;
  return false;
#endif
}

bool ZRVBringToCurrentDesktop(GtkWindow* window) {
  if (!ZRVIsOnAnotherDesktop(window)) return false;
#ifdef GDK_WINDOWING_X11
  gdk_x11_surface_move_to_current_desktop(gtk_native_get_surface(GTK_NATIVE(window)));
#endif
  return true;
}

ZRVFocusReturn::ZRVFocusReturn(GtkWindow* window, GtkWidget* fallback)
    : window_(weakView(window ? GTK_WIDGET(window) : nullptr)), fallback_(weakView(keysWidget(fallback))) {
  GtkWidget* focused = window ? outsidePopups(gtk_window_get_focus(window), window) : nullptr;
  focused_ = weakView(focused);
  if (focused && GTK_IS_TEXT(focused)) {
    int start = 0, end = 0;
    caret_ = gtk_editable_get_position(GTK_EDITABLE(focused));
    anchor_ = gtk_editable_get_selection_bounds(GTK_EDITABLE(focused), &start, &end) ? (caret_ == start ? end : start)
                                                                                     : caret_;
  }
}

ZRVFocusReturn ZRVFocusReturn::to(GtkWidget* control) {
  GtkRoot* root = control ? gtk_widget_get_root(control) : nullptr;
  ZRVFocusReturn focusReturn;
  if (!root || !GTK_IS_WINDOW(root)) return focusReturn;
  focusReturn.window_ = weakView(GTK_WIDGET(root));
  focusReturn.focused_ = weakView(keysWidget(control));
  return focusReturn;
}

void ZRVFocusReturn::restore(bool present) const {
  auto windowView = window_.lock();
  if (!windowView) return;
  GtkWindow* window = GTK_WINDOW(windowView->widget());
  if (!gtk_widget_get_visible(GTK_WIDGET(window))) return;
  if (present) ZRVPresentNow(window);
  GtkWidget* target = nullptr;
  for (const auto& candidate : {focused_, fallback_}) {
    auto view = candidate.lock();
    if (view && canTakeFocusIn(view->widget(), window)) {
      target = view->widget();
      break;
    }
  }
  if (!target) return;
  // The window keeps its focus while another is active: only a focus that went is given anew. A
  // text field takes it without selecting its text, which the next key would replace.
  if (gtk_window_get_focus(window) != target) giveKeys(target);
  // The remembered field's caret and selection as they were (GTK may have selected its whole text
  // on its way there), within the text it holds now.
  auto remembered = focused_.lock();
  if (GTK_IS_TEXT(target) && caret_ >= 0 && remembered && remembered->widget() == target) {
    const int length = gtk_text_get_text_length(GTK_TEXT(target));
    gtk_editable_select_region(GTK_EDITABLE(target), std::min(anchor_, length), std::min(caret_, length));
  }
}

std::string ZRVTypedText(guint keyval, GdkModifierType state) {
  if (keyval == GDK_KEY_BackSpace) return "\b";
  const gunichar character = gdk_keyval_to_unicode(keyval);
  if (!character || !g_unichar_isprint(character) || (state & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK)))
    return {};
  char bytes[8] = {};
  return std::string(bytes, g_unichar_to_utf8(character, bytes));
}
