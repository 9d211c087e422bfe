/*
 * Sets GTK up for tests and shows widgets in undecorated windows that are waited on until mapped
 * and painted. initGtk works once per process, and showInWindow and TestWindow call it first.
 * TestWindow holds a root View in its window and counts the after-paint signals of the window's
 * frame clock in painted_; layout() waits for that count to grow, and frame() gives a view's
 * bounds relative to the root.
 */
#include "support/interface/test_window.h"

#include <gtest/gtest.h>

#include "platform/dispatch/run_loop.h"
#include "support/interface/display_loss.h"

namespace zorvel::test {

bool initGtk() {
  // A function-local static: the lambda runs once, so a failed start stays failed and the settings
  // are set only once.
  static const bool ready = [] {
    if (!gtk_init_check()) return false;
    // Needs the display gtk_init_check has just opened.
    sayWhenTheDisplayIsLost();
    // Still pictures: no animations, no blinking cursor, one pinned font.
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, "gtk-cursor-blink", FALSE, "gtk-font-name",
                 "DejaVu Sans 10", nullptr);
    return true;
  }();
  return ready;
}

bool nextFrame(GtkWidget* widget) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
  if (!clock) return false;
  int painted = 0;
  const gulong handler =
      g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](int* count) { ++*count; }), &painted);
  // A resize rather than a plain redraw, so the frame waited for also lays the widget out again.
  gtk_widget_queue_resize(widget);
  // The handler is disconnected either way; false after 10 seconds with no paint.
  const bool done = platform::runMainLoopUntil([&] { return painted > 0; }, 10);
  g_signal_handler_disconnect(clock, handler);
  return done;
}

GtkWidget* showInWindow(GtkWidget* child, int width, int height) {
  if (!initGtk()) {
    ADD_FAILURE() << "GTK cannot open a display";
    return nullptr;
  }
  GtkWidget* window = gtk_window_new();
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_child(GTK_WINDOW(window), child);
  gtk_window_present(GTK_WINDOW(window));
  // Failures are reported to the test, but the window is still returned.
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_mapped(window); }, 10));
  EXPECT_TRUE(nextFrame(window));
  return window;
}

TestWindow::TestWindow(int width, int height) {
  if (!initGtk()) {
    ADD_FAILURE() << "GTK cannot open a display";
    return;
  }
  window_ = gtk_window_new();
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  root_ = platform::View::make();
  gtk_window_set_child(GTK_WINDOW(window_), root_->widget());
  gtk_window_present(GTK_WINDOW(window_));
  // The clock is referenced so the destructor can still disconnect from it; every paint of the
  // window raises painted_.
  clock_ = GDK_FRAME_CLOCK(g_object_ref(gtk_widget_get_frame_clock(window_)));
  handler_ =
      g_signal_connect_swapped(clock_, "after-paint", G_CALLBACK(+[](TestWindow* self) { ++self->painted_; }), this);
  EXPECT_TRUE(platform::runMainLoopUntil([this] { return gtk_widget_get_mapped(window_) && painted_ > 0; }, 10));
}

TestWindow::~TestWindow() {
  // When initGtk failed nothing was made, so there is nothing to undo.
  if (!window_) return;
  // The handler goes first, so no paint during the teardown below reaches this object.
  g_signal_handler_disconnect(clock_, handler_);
  g_object_unref(clock_);
  root_.reset();
  gtk_window_destroy(GTK_WINDOW(window_));
}

platform::ViewPtr TestWindow::addView(const platform::ViewPtr& parent) {
  platform::ViewPtr view = platform::View::make();
  (parent ? parent : root_)->addSubview(view);
  return view;
}

bool TestWindow::layout() {
  // Compared against the count taken now, so a paint that had already happened does not end the
  // wait.
  const int before = painted_;
  gtk_widget_queue_resize(root_->widget());
  return platform::runMainLoopUntil([&] { return painted_ > before; }, 10);
}

platform::Rect TestWindow::frame(const platform::ViewPtr& view) const {
  graphene_rect_t bounds;
  // A zero Rect when GTK cannot compute the bounds.
  if (!gtk_widget_compute_bounds(view->widget(), root_->widget(), &bounds)) return {};
  return {{bounds.origin.x, bounds.origin.y}, {bounds.size.width, bounds.size.height}};
}

}  // namespace zorvel::test
