/*
 * Builds the panel as an undecorated, resizable GTK window and places it next to the status item's
 * point or centred in the work area; on X11 it moves the window itself each time it is mapped. The
 * status item's point and the content size are kept in the user defaults, the size as a keyed
 * archive of ZRVResizablePopoverContentSize. Heights from growToFit, restoring and dragging all
 * pass through the limits of minHeight() and maxHeight(). resizePlaced() keeps the anchored edge
 * of a placed window. The drag handlers hold only weak references, so events that arrive after the
 * panel is gone do nothing.
 */
#include "app/ui/ZRVResizablePopover.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/ui/ZRVScreen.h"
#include "platform/codecs/keyed_archiver.h"
#include "platform/system/diagnostics.h"

// Last: Xlib's macros (Bool, Status, ...) would break the headers above.
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#endif

void ZRVResizablePopoverContentSize::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeDouble(size_.width, "width");
  coder.encodeDouble(size_.height, "height");
}

bool ZRVResizablePopoverContentSize::initWithCoder(platform::KeyedUnarchiver& coder) {
  // Both keys must be present; otherwise decoding fails and size_ keeps its old value.
  if (!coder.containsValue("width") || !coder.containsValue("height")) return false;
  size_ = {coder.decodeDouble("width"), coder.decodeDouble("height")};
  return true;
}

namespace {

// The default VisibleHeight. It gives nullopt when there is no work area, which maxHeight() turns
// into 0 - 30 = -30.
std::optional<double> firstMonitorVisibleHeight() {
  auto area = ZRVMainScreenVisibleFrame();
  return area ? std::optional<double>(area->size.height) : std::nullopt;
}

// The y of a point of the gesture's widget in its window. The pointer is followed in window
// coordinates: the window's top edge stays where it is while it grows or shrinks downward, so they
// do not move with the corner.
bool pointInWindow(GtkGesture* gesture, double x, double y, double* out) {
  GtkWidget* widget = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
  // False when the widget has no root or the translation fails; every caller then ignores that
  // event.
  GtkWidget* root = GTK_WIDGET(gtk_widget_get_root(widget));
  double wx = 0, wy = 0;
  if (!root || !gtk_widget_translate_coordinates(widget, root, x, y, &wx, &wy)) return false;
  *out = wy;
  return true;
}

}  // namespace

// Null arguments fall back to the standard user defaults and to the first monitor's work area.
ZRVResizablePopoverPtr ZRVResizablePopover::make(platform::UserDefaultsPtr defaults, VisibleHeight visibleHeight) {
  return platform::make<ZRVResizablePopover>(
      defaults ? std::move(defaults) : platform::UserDefaults::standardUserDefaults(),
      visibleHeight ? std::move(visibleHeight) : VisibleHeight(firstMonitorVisibleHeight));
}

ZRVResizablePopover::ZRVResizablePopover(platform::UserDefaultsPtr defaults, VisibleHeight visibleHeight)
    : defaults_(std::move(defaults)), visibleHeight_(std::move(visibleHeight)) {
  GtkWidget* window = gtk_window_new();
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  window_ = platform::View::forWidget(window);
  // Kept out of the taskbar and pager once it has a surface.
  g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
#ifdef GDK_WINDOWING_X11
                     // A surface exists only once the window is realized. The hints are set only
                     // on X11 surfaces; elsewhere the handler does nothing.
                     GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
                     if (GDK_IS_X11_SURFACE(surface)) {
                       gdk_x11_surface_set_skip_taskbar_hint(surface, TRUE);
                       gdk_x11_surface_set_skip_pager_hint(surface, TRUE);
                     }
#else
                     (void)widget;
#endif
                   }),
                   nullptr);
}

ZRVResizablePopover::~ZRVResizablePopover() {
  // The map handler was connected with a raw `this`, so it is disconnected before the window goes.
  if (mapHandler_) g_signal_handler_disconnect(window_->widget(), mapHandler_);
  gtk_window_destroy(GTK_WINDOW(window_->widget()));
}

// Example: point (500, 20), size 300x400, area 0,0 1920x1050. Then x = round(500 - 150) = 350; 20
// < 525 is the upper half, so y = 24. A point (1900, 1040) gives x = 1750, clamped to 1620, and y
// = 1040 - 4 - 400 = 636 (lower half).
platform::Rect ZRVResizablePopover::frameForPoint(platform::Point p, platform::Size size, platform::Rect area) {
  constexpr double kGap = 4;
  double x = std::round(p.x - size.width / 2);
  const bool upperHalf = p.y < area.origin.y + area.size.height / 2;
  double y = upperHalf ? p.y + kGap : p.y - kGap - size.height;
  // max is applied after min, so a panel wider or taller than the area is pinned to the area's
  // origin.
  x = std::max(area.origin.x, std::min(x, area.origin.x + area.size.width - size.width));
  y = std::max(area.origin.y, std::min(y, area.origin.y + area.size.height - size.height));
  return {{x, y}, size};
}

std::optional<platform::Point> ZRVResizablePopover::statusItemPoint() const {
  const platform::Value stored = defaults_->objectForKey(kStatusItemPointKey);
  // Only a two-element array of numbers counts as a stored point.
  if (!stored.isArray() || stored.asArray().size() != 2) return std::nullopt;
  const auto& xy = stored.asArray();
  if (!xy[0].isNumber() || !xy[1].isNumber()) return std::nullopt;
  return platform::Point{xy[0].asDouble(), xy[1].asDouble()};
}

// Example: area 1920x1050, size 300x400 gives (810, 325). std::max keeps only the top-left corner
// inside; a larger panel overflows right and down.
platform::Rect ZRVResizablePopover::centredFrame(platform::Size size, platform::Rect area) {
  const double x = std::round(area.origin.x + (area.size.width - size.width) / 2);
  const double y = std::round(area.origin.y + (area.size.height - size.height) / 2);
  return {{std::max(area.origin.x, x), std::max(area.origin.y, y)}, size};
}

void ZRVResizablePopover::showAtPoint(std::optional<platform::Point> point) {
  // (0, 0) is taken as no point. A failed store only warns, and the panel is still shown.
  if (point && !(point->x == 0 && point->y == 0)) {
    // Where the status item is, for the next opening that comes without a click (the launch).
    const platform::Value xy = platform::Value::array({platform::Value(point->x), platform::Value(point->y)});
    if (!defaults_->setObject(xy, kStatusItemPointKey) || !defaults_->synchronize())
      ZORVEL_DIAGNOSTIC_WARNING("The status item's place could not be stored");
  } else {
    // May be nullopt, in which case show() centres the panel.
    point = statusItemPoint();
  }
  show(point);
}

void ZRVResizablePopover::showCentred() { show(std::nullopt); }

void ZRVResizablePopover::show(std::optional<platform::Point> point) {
  GtkWidget* window = window_->widget();
  GdkDisplay* display = gtk_widget_get_display(window);
#ifdef GDK_WINDOWING_X11
  // Placement happens only on an X11 display with a work area; otherwise the window is just
  // presented.
  if (GDK_IS_X11_DISPLAY(display)) {
    const auto area = ZRVMainScreenVisibleFrame();
    if (area) {
      platform::Size size = contentSize();
      // With no default size and no allocation yet, the natural width is measured first, then the
      // natural height for that width.
      if (size.width <= 0 || size.height <= 0) {
        int minimum = 0, natural = 0;
        gtk_widget_measure(window, GTK_ORIENTATION_HORIZONTAL, -1, &minimum, &natural, nullptr, nullptr);
        size.width = natural;
        gtk_widget_measure(window, GTK_ORIENTATION_VERTICAL, natural, &minimum, &natural, nullptr, nullptr);
        size.height = natural;
      }
      placedFrame_ = point ? frameForPoint(*point, size, *area) : centredFrame(size, *area);
      // True when the bottom edge lies at or above the point. With the lower-half example: 636 +
      // 400 = 1036 <= 1040.
      placedAbove_ = point && placedFrame_->origin.y + size.height <= point->y;
      // Moved when mapped, before its first frame, so nothing visibly jumps.
      if (!mapHandler_) {
        mapHandler_ = g_signal_connect_swapped(
            window, "map", G_CALLBACK(+[](ZRVResizablePopover* self) { self->moveToPlacedFrame(); }), this);
      }
      // An already mapped window gets no new map signal, so it is moved now.
      if (gtk_widget_get_mapped(window)) moveToPlacedFrame();
    }
  }
#else
  (void)display;
  (void)point;
#endif
  gtk_window_present(GTK_WINDOW(window));
}

void ZRVResizablePopover::moveToPlacedFrame() {
#ifdef GDK_WINDOWING_X11
  GtkWidget* window = window_->widget();
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  // Nothing to move before a placement, before realize, or on a non-X11 surface.
  if (!placedFrame_ || !surface || !GDK_IS_X11_SURFACE(surface)) return;
  Display* xdisplay = gdk_x11_display_get_xdisplay(gtk_widget_get_display(window));
  XMoveWindow(xdisplay, gdk_x11_surface_get_xid(surface), static_cast<int>(placedFrame_->origin.x),
              static_cast<int>(placedFrame_->origin.y));
  // Sends the move to the server at once instead of waiting for the next flush.
  XFlush(xdisplay);
#endif
}

void ZRVResizablePopover::setContentView(const platform::ViewPtr& content) {
  // Null content removes the child.
  gtk_window_set_child(GTK_WINDOW(window_->widget()), content ? content->widget() : nullptr);
}

platform::Size ZRVResizablePopover::contentSize() const {
  int width = 0, height = 0;
  // The default size comes first because setContentSize() writes it; an unset or zero dimension
  // falls back to the allocated size.
  gtk_window_get_default_size(GTK_WINDOW(window_->widget()), &width, &height);
  if (width <= 0) width = gtk_widget_get_width(window_->widget());
  if (height <= 0) height = gtk_widget_get_height(window_->widget());
  return {static_cast<double>(width), static_cast<double>(height)};
}

void ZRVResizablePopover::setContentSize(platform::Size size) {
  // Fractions are dropped by the int conversion.
  gtk_window_set_default_size(GTK_WINDOW(window_->widget()), static_cast<int>(size.width),
                              static_cast<int>(size.height));
}

double ZRVResizablePopover::maxHeight() {
  const std::optional<double> visible = visibleHeight_ ? visibleHeight_() : std::nullopt;
  // Without a screen this is -30, and clampedHeight() then yields the minimum.
  return visible.value_or(0) - kScreenMargin;
}

double ZRVResizablePopover::clampedHeight(double height) {
  // The minimum wins over a screen too short for it (or none): the panel never gets a height below
  // its minimum, let alone a negative one.
  return std::max(std::min(height, maxHeight()), minHeight());
}

platform::Size ZRVResizablePopover::archivedContentSize() const {
  const platform::Value stored = defaults_->objectForKey(kContentSizeKey);
  // Only data entries are read. The allowed classes limit the archive's root, and any other root
  // yields 0 x 0.
  if (!stored.isData()) return {};
  platform::AllowedClasses allowed({&ZRVResizablePopoverContentSize::staticClass()});
  const platform::Value root = platform::KeyedUnarchiver::unarchivedObjectOfClasses(allowed, stored.asData());
  auto size = root.isObject() ? std::dynamic_pointer_cast<ZRVResizablePopoverContentSize>(root.asObject()) : nullptr;
  return size ? size->size() : platform::Size{};
}

void ZRVResizablePopover::loadContentSizeFromUserDefaults() {
  platform::Size size = archivedContentSize();
  // Also rejects NaN. The stored width is used as it is.
  if (!(size.height > 0)) return;
  // Too tall for the screen is cut down, too short to use is raised; either way the result is
  // stored again.
  const double height = clampedHeight(size.height);
  if (height != size.height) {
    size.height = height;
    if (!saveContentSize(size)) ZORVEL_DIAGNOSTIC_WARNING("The panel's clamped size could not be stored");
  }
  setContentSize(size);
}

bool ZRVResizablePopover::saveContentSize(platform::Size size) {
  const platform::Bytes data =
      platform::KeyedArchiver::archivedData(platform::Value(platform::make<ZRVResizablePopoverContentSize>(size)));
  if (!defaults_->setObject(platform::Value(data), kContentSizeKey)) return false;
  return defaults_->synchronize();
}

void ZRVResizablePopover::growToFit(double height) {
  // Uses kMinHeight rather than minHeight(), so a later, smaller call can lower the least height.
  // Growing to 600 and then to 400 sets fitHeight_ to 400 but leaves the panel at 600.
  const double fit = std::max(std::min(height, maxHeight()), kMinHeight);
  const platform::Size size = contentSize();
  // Only the first call records the user's size, so repeated calls keep the size from before any
  // growing.
  if (!userSize_) userSize_ = size;
  fitHeight_ = fit;
  if (size.height < fit) resizePlaced(fit);
}

void ZRVResizablePopover::endGrowing() {
  if (!fitHeight_) return;
  fitHeight_.reset();
  // growToFit() sets userSize_ together with fitHeight_, so it holds a value here.
  const platform::Size user = *std::exchange(userSize_, std::nullopt);
  if (contentSize().height != user.height) resizePlaced(user.height);
}

void ZRVResizablePopover::resizePlaced(double height) {
  const platform::Size before = contentSize();
  setContentSize({before.width, height});
#ifdef GDK_WINDOWING_X11
  const auto area = ZRVMainScreenVisibleFrame();
  if (!placedFrame_ || !area) return;
  platform::Rect frame = *placedFrame_;
  // The bottom edge stays put: frame y 636 with height 400 becomes 436 for 600. The result is then
  // kept inside the work area.
  if (placedAbove_) frame.origin.y += frame.size.height - height;
  frame.size.height = height;
  frame.origin.y = std::max(area->origin.y, std::min(frame.origin.y, area->origin.y + area->size.height - height));
  placedFrame_ = frame;
  if (gtk_widget_get_mapped(window_->widget())) moveToPlacedFrame();
#endif
}

void ZRVResizablePopover::didStartResizing() {
  // Animation is off for the whole drag and restored in didEndResizing().
  savedAnimates_ = animates_;
  animates_ = false;
}

void ZRVResizablePopover::didChangedContentSize(platform::Size size) { setContentSize(size); }

void ZRVResizablePopover::didEndResizing() {
  animates_ = savedAnimates_;
  // While grown, a drag that changed nothing leaves the user's size as it was; one that did is
  // the user's new size.
  if (fitHeight_) {
    // While grown, a drag that ends at its starting height changes and stores nothing.
    if (contentSize().height == dragStartHeight_) return;
    userSize_ = contentSize();
  }
  // When not grown, the end of every drag stores the size.
  if (!saveContentSize(contentSize())) ZORVEL_DIAGNOSTIC_WARNING("The panel's size could not be stored");
}

void ZRVResizablePopover::installResizeCorner(GtkWidget* corner) {
  gtk_widget_set_cursor_from_name(corner, "ns-resize");
  GtkGesture* drag = gtk_gesture_drag_new();
  // shared_from_this() requires the panel to be owned by a shared_ptr. Each handler gets its own
  // heap copy of the weak pointer, freed by `destroy` when it is disconnected.
  std::weak_ptr<ZRVResizablePopover> weak = std::static_pointer_cast<ZRVResizablePopover>(shared_from_this());
  using Weak = std::weak_ptr<ZRVResizablePopover>;
  auto destroy = [](gpointer data, GClosure*) { delete static_cast<Weak*>(data); };
  g_signal_connect_data(drag, "drag-begin", G_CALLBACK(+[](GtkGestureDrag* gesture, double x, double y, gpointer data) {
                          auto self = static_cast<Weak*>(data)->lock();
                          // Records the pointer's start y in window coordinates and the height at
                          // the start of the drag.
                          if (!self || !pointInWindow(GTK_GESTURE(gesture), x, y, &self->dragStartY_)) return;
                          self->dragStartHeight_ = self->contentSize().height;
                          self->didStartResizing();
                        }),
                        new Weak(weak), destroy, GConnectFlags(0));
  g_signal_connect_data(drag, "drag-update",
                        G_CALLBACK(+[](GtkGestureDrag* gesture, double dx, double dy, gpointer data) {
                          auto self = static_cast<Weak*>(data)->lock();
                          if (!self) return;
                          double startX = 0;
                          double startY = 0;
                          double y = 0;
                          gtk_gesture_drag_get_start_point(gesture, &startX, &startY);
                          if (!pointInWindow(GTK_GESTURE(gesture), startX + dx, startY + dy, &y)) return;
                          // Example: start height 400, start y 390, pointer now at 450 gives 460,
                          // then clamped.
                          const double height = self->clampedHeight(self->dragStartHeight_ + (y - self->dragStartY_));
                          self->didChangedContentSize({self->contentSize().width, height});
                        }),
                        new Weak(weak), destroy, GConnectFlags(0));
  g_signal_connect_data(drag, "drag-end", G_CALLBACK(+[](GtkGestureDrag*, double, double, gpointer data) {
                          if (auto self = static_cast<Weak*>(data)->lock()) self->didEndResizing();
                        }),
                        new Weak(weak), destroy, GConnectFlags(0));
  // The controller is given to the corner widget.
  gtk_widget_add_controller(corner, GTK_EVENT_CONTROLLER(drag));
}
