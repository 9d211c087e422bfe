#include "app/ui/ZRVPointerLook.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

// A widget waiting for its window's layout, held weakly.
struct Waiter {
  explicit Waiter(GtkWidget* widget, ZRVPointerLook::Answer answer) : answer(std::move(answer)) {
    g_weak_ref_init(&this->widget, widget);
  }
  ~Waiter() { g_weak_ref_clear(&widget); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  GWeakRef widget;
  ZRVPointerLook::Answer answer;
};

// The widgets of one frame clock waiting for its next layout.
struct Look {
  GdkFrameClock* clock = nullptr;  // a reference
  gulong handler = 0;
  std::vector<std::unique_ptr<Waiter>> waiters;

  ~Look() {
    if (clock) {
      g_signal_handler_disconnect(clock, handler);
      g_object_unref(clock);
    }
  }
};

// The looks waiting, one per frame clock (main thread only).
std::vector<std::unique_ptr<Look>>& pendingLooks() {
  static auto* looks = new std::vector<std::unique_ptr<Look>>();
  return *looks;
}

bool lookHasWidgets(Look& look) {
  return std::any_of(look.waiters.begin(), look.waiters.end(), [](const std::unique_ptr<Waiter>& waiter) {
    GObject* widget = G_OBJECT(g_weak_ref_get(&waiter->widget));
    if (widget) g_object_unref(widget);
    return widget != nullptr;
  });
}

bool holds(GtkWidget* widget, GtkWidget* under) {
  return under && (under == widget || gtk_widget_is_ancestor(under, widget));
}

// The widget under the pointer in the native's window (null where the pointer is elsewhere): one
// round trip to the display.
GtkWidget* widgetUnderPointer(GtkNative* native) {
  GdkSurface* surface = gtk_native_get_surface(native);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(native)));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  double x = 0, y = 0;
  if (!surface || !pointer || !gdk_surface_get_device_position(surface, pointer, &x, &y, nullptr)) return nullptr;
  // From the surface's coordinates to the window's.
  double dx = 0, dy = 0;
  gtk_native_get_surface_transform(native, &dx, &dy);
  return gtk_widget_pick(GTK_WIDGET(native), x - dx, y - dy, GTK_PICK_DEFAULT);
}

void layoutDone(GdkFrameClock* clock, gpointer) {
  auto& looks = pendingLooks();
  auto found = std::find_if(looks.begin(), looks.end(), [&](const auto& look) { return look->clock == clock; });
  if (found == looks.end()) return;
  const std::unique_ptr<Look> look = std::move(*found);
  looks.erase(found);
  // Each window asked once (the windows of one frame clock: a popover's shares its parent's); the
  // answers once every widget has been looked at, since they may change the widgets.
  std::vector<std::pair<GtkNative*, GtkWidget*>> under;
  std::vector<std::pair<ZRVPointerLook::Answer, bool>> answers;
  for (const auto& waiter : look->waiters) {
    auto* widget = static_cast<GtkWidget*>(g_weak_ref_get(&waiter->widget));
    if (!widget) continue;
    bool over = false;
    if (GtkNative* native = gtk_widget_get_mapped(widget) ? gtk_widget_get_native(widget) : nullptr) {
      auto known = std::find_if(under.begin(), under.end(), [&](const auto& seen) { return seen.first == native; });
      if (known == under.end()) known = under.insert(under.end(), {native, widgetUnderPointer(native)});
      over = holds(widget, known->second);
    }
    g_object_unref(widget);
    answers.emplace_back(std::move(waiter->answer), over);
  }
  for (auto& [answer, over] : answers) answer(over);
}

}  // namespace

void ZRVPointerLook::afterLayout(GtkWidget* widget, Answer answer) {
  GdkFrameClock* clock = widget ? gtk_widget_get_frame_clock(widget) : nullptr;
  if (!clock || !answer) return;
  auto& looks = pendingLooks();
  // Those whose widgets all went (their window closed before it laid them out) are let go.
  std::erase_if(looks,
                [&](const std::unique_ptr<Look>& look) { return look->clock != clock && !lookHasWidgets(*look); });
  auto found = std::find_if(looks.begin(), looks.end(), [&](const auto& look) { return look->clock == clock; });
  if (found == looks.end()) {
    auto look = std::make_unique<Look>();
    look->clock = GDK_FRAME_CLOCK(g_object_ref(clock));
    // After the window's own handler, which allocates the widgets: each is where it is drawn.
    look->handler = g_signal_connect_after(clock, "layout", G_CALLBACK(layoutDone), nullptr);
    found = looks.insert(looks.end(), std::move(look));
  }
  (*found)->waiters.push_back(std::make_unique<Waiter>(widget, std::move(answer)));
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
}

bool ZRVPointerLook::isOver(GtkWidget* widget) {
  GtkNative* native = widget && gtk_widget_get_mapped(widget) ? gtk_widget_get_native(widget) : nullptr;
  return native && holds(widget, widgetUnderPointer(native));
}

bool ZRVPointerLook::isAt(GtkWidget* widget, GtkWidget* window, double x, double y) {
  return widget && window && holds(widget, gtk_widget_pick(window, x, y, GTK_PICK_DEFAULT));
}
