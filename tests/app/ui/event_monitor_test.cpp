// The event monitors on a real X server: outside clicks seen through raw presses (and not the
// clicks inside our own windows), the lasting loss of focus, key-downs in a window, start and stop;
// and the panel's outside-click rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/ZRVEventMonitor.h"
#include "platform/dispatch/run_loop.h"
#include "support/interface/pointer.h"
#include "support/interface/test_window.h"

// Xlib's macros stay below every other header.
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>

namespace zorvel::test {
namespace {

// Runs the main loop for a while, so that anything that was going to arrive has arrived.
void settle(double seconds = 0.3) {
  platform::runMainLoopUntil([] { return false; }, seconds);
}

::Window xidOf(GtkWidget* window) { return gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window))); }

// Moves the X input focus, as a window manager would.
void focusWindow(::Window xid) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XSetInputFocus(display, xid, RevertToNone, CurrentTime);
  XFlush(display);
}

class EventMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(initGtk()) << "no display";
    // Without a window manager the undecorated window sits at the top-left corner of the screen.
    window = std::make_unique<TestWindow>(200, 150);
    ASSERT_TRUE(window->layout());
  }

  ZRVEventMonitor::Ptr globalMonitor(std::uint64_t mask, GtkWindow* focus = nullptr) {
    return ZRVEventMonitor::initGlobal(
        mask, [this](const ZRVMonitoredEvent& event) { events.push_back(event); }, focus);
  }
  bool waitForEvents(std::size_t count) {
    return platform::runMainLoopUntil([&] { return events.size() >= count; }, 5);
  }

  std::unique_ptr<TestWindow> window;
  std::vector<ZRVMonitoredEvent> events;
};

TEST_F(EventMonitorTest, DeliversOutsidePressesOfTheMaskOnlyWhileStarted) {
  auto monitor = globalMonitor(ZRVEventMaskLeftMouseDown | ZRVEventMaskRightMouseDown);
  monitor->stop();  // never started: nothing happens
  EXPECT_FALSE(monitor->isStarted());
  xdotool("mousemove 600 500 click 1");
  settle();
  EXPECT_TRUE(events.empty()) << "a monitor that was never started delivers nothing";

  monitor->start();
  ASSERT_TRUE(monitor->isStarted());
  struct Click {
    const char* label;
    int x, y, button;
    bool delivered;
    ZRVEventType type;
  };
  const Click clicks[] = {
      {"left click inside our window", 50, 50, 1, false, ZRVEventType::LeftMouseDown},
      {"left click on the desktop", 600, 500, 1, true, ZRVEventType::LeftMouseDown},
      {"right click on the desktop", 900, 300, 3, true, ZRVEventType::RightMouseDown},
      {"middle click on the desktop", 700, 700, 2, false, ZRVEventType::LeftMouseDown},
      {"right click inside our window", 150, 100, 3, false, ZRVEventType::RightMouseDown},
  };
  for (const Click& click : clicks) {
    SCOPED_TRACE(click.label);
    events.clear();
    xdotool("mousemove " + std::to_string(click.x) + " " + std::to_string(click.y) + " click " +
            std::to_string(click.button));
    if (click.delivered) {
      ASSERT_TRUE(waitForEvents(1));
      EXPECT_EQ(events[0].type, click.type);
      EXPECT_EQ(events[0].x, click.x);
      EXPECT_EQ(events[0].y, click.y);
    } else {
      settle();
    }
    EXPECT_EQ(events.size(), click.delivered ? 1u : 0u);
  }

  monitor->stop();
  events.clear();
  xdotool("mousemove 600 500 click 1");
  settle();
  EXPECT_TRUE(events.empty()) << "a stopped monitor delivers nothing";

  // Started again, it installs a new watch.
  monitor->start();
  monitor->start();  // a second start replaces the first: one delivery per press
  xdotool("mousemove 600 500 click 1");
  ASSERT_TRUE(waitForEvents(1));
  settle();
  EXPECT_EQ(events.size(), 1u);
}

// Where a surface's top-left corner lies on the screen.
std::pair<int, int> screenOrigin(GtkWidget* native) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  ::Window child = 0;
  int x = 0, y = 0;
  XTranslateCoordinates(display, xidOf(native), DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return {x, y};
}

// A popover is a surface of its own, and one that hangs from a control near the window's edge lies
// partly outside the window: a press on it is a press on our own interface, wherever it lies.
TEST_F(EventMonitorTest, APressOnOurPopoverOutsideItsWindowIsNoOutsideClick) {
  GtkWidget* anchor = gtk_button_new_with_label("anchor");
  gtk_window_set_child(GTK_WINDOW(window->window()), anchor);
  ASSERT_TRUE(window->layout());
  GtkWidget* popover = gtk_popover_new();
  GtkWidget* item = gtk_button_new_with_label("Item");
  gtk_widget_set_size_request(item, 160, 120);
  gtk_popover_set_child(GTK_POPOVER(popover), item);
  gtk_widget_set_parent(popover, anchor);
  gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
  const GdkRectangle bottom{90, 140, 20, 10};
  gtk_popover_set_pointing_to(GTK_POPOVER(popover), &bottom);
  int clicked = 0;
  g_signal_connect(item, "clicked", G_CALLBACK(+[](GtkButton*, int* count) { ++*count; }), &clicked);
  gtk_popover_popup(GTK_POPOVER(popover));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_mapped(item); }, 5));
  ASSERT_TRUE(nextFrame(item));

  // The item's lowest part lies below the window (150 high, at the screen's top-left corner).
  const auto [popoverX, popoverY] = screenOrigin(popover);
  graphene_point_t itemOrigin;
  const graphene_point_t zero = GRAPHENE_POINT_INIT(0, 0);
  ASSERT_TRUE(gtk_widget_compute_point(item, popover, &zero, &itemOrigin));
  double offsetX = 0, offsetY = 0;
  gtk_native_get_surface_transform(GTK_NATIVE(popover), &offsetX, &offsetY);
  const double itemTop = popoverY + offsetY + itemOrigin.y;
  const double itemBottom = itemTop + gtk_widget_get_height(item);
  ASSERT_GT(itemBottom, 150 + 20) << "the popover does not hang below the window";
  const double belowWindow = std::max(itemTop, 150.0) + (itemBottom - std::max(itemTop, 150.0)) / 2;
  const double itemX = popoverX + offsetX + itemOrigin.x + gtk_widget_get_width(item) / 2.0;

  auto monitor = globalMonitor(ZRVEventMaskLeftMouseDown);
  monitor->start();
  xdotool("mousemove " + std::to_string(std::lround(itemX)) + " " + std::to_string(std::lround(belowWindow)) +
          " click 1");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return clicked == 1; }, 5)) << "the item did not get the click";
  settle();
  EXPECT_TRUE(events.empty()) << "a press on our popover below the window counted as an outside click";

  // The desktop beside it still counts (the popover, which takes the clicks around it while it is
  // up, closes on it).
  xdotool("mousemove 900 700 click 1");
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(events[0].x, 900);
  EXPECT_EQ(events[0].y, 700);
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return !gtk_widget_get_visible(popover); }, 5));
  // Taken away once GTK has finished with its closing.
  settle();
  gtk_widget_unparent(popover);
}

TEST_F(EventMonitorTest, LeavesOutKindsNotInTheMask) {
  auto monitor = globalMonitor(ZRVEventMaskLeftMouseDown);
  monitor->start();
  xdotool("mousemove 600 500 click 3");
  settle();
  EXPECT_TRUE(events.empty());
  xdotool("click 1");
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(events[0].type, ZRVEventType::LeftMouseDown);
}

TEST_F(EventMonitorTest, AStopFromTheHandlerEndsTheDeliveries) {
  ZRVEventMonitor::Ptr monitor;
  monitor = ZRVEventMonitor::initGlobal(ZRVEventMaskLeftMouseDown, [&](const ZRVMonitoredEvent& event) {
    events.push_back(event);
    monitor->stop();
  });
  monitor->start();
  xdotool("mousemove 600 500 click --repeat 3 --delay 1 1");
  ASSERT_TRUE(waitForEvents(1));
  settle();
  EXPECT_EQ(events.size(), 1u);
  EXPECT_FALSE(monitor->isStarted());
}

TEST_F(EventMonitorTest, ALastingLossOfFocusCountsAsAnOutsideClick) {
  GtkWindow* gtkWindow = GTK_WINDOW(window->window());
  focusWindow(xidOf(window->window()));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(gtkWindow); }, 5));
  auto monitor = globalMonitor(ZRVEventMaskLeftMouseDown, gtkWindow);
  monitor->start();

  // Away and straight back (our own popover opening does this): not an outside click.
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  const ::Window root = DefaultRootWindow(display);
  focusWindow(root);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !gtk_window_is_active(gtkWindow); }, 5));
  focusWindow(xidOf(window->window()));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(gtkWindow); }, 5));
  settle();
  EXPECT_TRUE(events.empty());

  // Away for good.
  focusWindow(root);
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(events[0].type, ZRVEventType::LeftMouseDown);
  EXPECT_EQ(events[0].x, -1);
}

// The focus moves to a dialog of ours (the unsaved-data alert over the panel), which is answered
// and closed before the loss has lasted, and nothing gives the focus back (no window manager):
// the focus never left the application, so there is no outside click; a later loss still counts.
TEST_F(EventMonitorTest, AFocusLossToOurOwnDialogThatClosesIsNoOutsideClick) {
  GtkWindow* gtkWindow = GTK_WINDOW(window->window());
  focusWindow(xidOf(window->window()));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(gtkWindow); }, 5));
  auto monitor = globalMonitor(ZRVEventMaskLeftMouseDown, gtkWindow);
  monitor->start();

  GtkWidget* dialog = gtk_window_new();
  gtk_window_set_decorated(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(dialog), 120, 80);
  gtk_window_set_transient_for(GTK_WINDOW(dialog), gtkWindow);
  gtk_window_present(GTK_WINDOW(dialog));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_mapped(dialog); }, 5));
  // Closed as soon as the window has lost the focus to it: the monitor's own handler, connected
  // first, has seen the loss by then, however late the main loop runs.
  struct Closing {
    GtkWidget* dialog;
  } closing{dialog};
  const gulong closer =
      g_signal_connect(gtkWindow, "notify::is-active", G_CALLBACK(+[](GtkWindow* watched, GParamSpec*, Closing* c) {
                         if (gtk_window_is_active(watched) || !c->dialog) return;
                         gtk_window_destroy(GTK_WINDOW(std::exchange(c->dialog, nullptr)));
                       }),
                       &closing);
  focusWindow(xidOf(dialog));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return closing.dialog == nullptr; }, 5));
  g_signal_handler_disconnect(gtkWindow, closer);
  settle();
  EXPECT_FALSE(gtk_window_is_active(gtkWindow)) << "the focus came back: the case is not shown";
  EXPECT_TRUE(events.empty()) << "the dialog's closing counted as an outside click";

  // Back and away for good: an outside click again.
  events.clear();
  focusWindow(xidOf(window->window()));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(gtkWindow); }, 5));
  focusWindow(DefaultRootWindow(gdk_x11_display_get_xdisplay(gdk_display_get_default())));
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(events[0].x, -1);
}

TEST_F(EventMonitorTest, ALocalMonitorSeesKeysAndDecidesWhetherTheyGoOn) {
  GtkWidget* entry = gtk_entry_new();
  gtk_window_set_child(GTK_WINDOW(window->window()), entry);
  ASSERT_TRUE(window->layout());
  focusWindow(xidOf(window->window()));
  gtk_widget_grab_focus(entry);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(GTK_WINDOW(window->window())); }, 5));

  std::vector<ZRVMonitoredEvent> keys;
  auto monitor = ZRVEventMonitor::initLocal(ZRVEventMaskKeyDown, window->window(),
                                            [&](const ZRVMonitoredEvent& event) -> std::optional<ZRVMonitoredEvent> {
                                              keys.push_back(event);
                                              if (event.keyval == GDK_KEY_b) return std::nullopt;  // swallowed
                                              return event;
                                            });
  xdotool("key a");
  settle();
  EXPECT_TRUE(keys.empty()) << "not started";
  monitor->start();
  xdotool("key a b c Return Escape");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return keys.size() >= 5; }, 5));
  EXPECT_EQ(keys[3].keyCode, ZRVKeyCodeReturn);
  EXPECT_EQ(keys[4].keyCode, ZRVKeyCodeEscape);
  EXPECT_EQ(keys[0].keyCode, 0u);
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(entry)), "aac") << "b was swallowed, the rest went on";

  monitor->stop();
  xdotool("key d");
  settle();
  EXPECT_EQ(keys.size(), 5u);
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(entry)), "aacd");
}

TEST(OutsideClickRules, CloseThePanelOnlyWhenNothingHoldsItOpen) {
  struct Case {
    const char* label;
    bool addingOrEditing;
    bool keepWindowOpen;
    bool closes;
  };
  const Case cases[] = {
      {"outside click", false, false, true},
      {"outside click while an event is added or edited", true, false, false},
      {"outside click while the main view keeps the window open", false, true, false},
      {"outside click while both hold it open", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ZRVOutsideClickRules::shouldClose(c.addingOrEditing, c.keepWindowOpen), c.closes);
  }
}

TEST(OutsideClickRules, AClickOnTheStatusItemIsNotAlsoAnOutsideClick) {
  struct Case {
    const char* label;
    bool closedByOutsideClick;
    double activateAfter;
    bool toggles;
  };
  const Case cases[] = {
      {"activate with no outside click before", false, 0, true},
      {"activate right after the click on the item closed the panel", true, 0.05, false},
      {"activate just inside the window", true, 0.499, false},
      {"activate half a second later: a new click", true, 0.5, true},
      {"activate much later", true, 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZRVOutsideClickRules rules;
    if (c.closedByOutsideClick) rules.panelClosedByOutsideClick(100);
    EXPECT_EQ(rules.activateTogglesPanel(100 + c.activateAfter), c.toggles);
  }
}

}  // namespace
}  // namespace zorvel::test
