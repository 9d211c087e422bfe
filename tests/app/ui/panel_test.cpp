// The panel: its saved height restored within the screen's limits, resizing from its corner, the
// main view's background, the click-swallowing view and the summary bar, on real windows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/ZRVEventsSummary.h"
#include "app/ui/ZRVMainSummaryStackView.h"
#include "app/ui/ZRVMainView.h"
#include "app/ui/ZRVResizablePopover.h"
#include "app/ui/ZRVScreen.h"
#include "app/ui/ZRVView.h"
#include "platform/codecs/keyed_archiver.h"
#include "platform/dispatch/run_loop.h"
#include "platform/services/user_defaults.h"
#include "support/interface/pointer.h"
#include "support/interface/test_window.h"
#include "support/temp_dir.h"

namespace {

using platform::Size;
using platform::Value;
using zorvel::test::screenPoint;
using zorvel::test::TempDir;
using zorvel::test::xdotool;

// Runs the main loop until the window is mapped at exactly `height` pixels, giving up after five
// seconds; false means the size never arrived.
bool waitForSize(GtkWidget* window, int height) {
  return platform::runMainLoopUntil(
      [&] { return gtk_widget_get_mapped(window) && gtk_widget_get_height(window) == height; }, 5);
}

// Each test gets its own temporary folder and a defaults store backed by a preferences file in it,
// so stored sizes never cross between tests.
class Panel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zorvel::test::initGtk());
    // Turns off GTK's animations for every widget in the process, so size changes are not played
    // out over time.
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  }
  TempDir dir_{"zorvel-panel-test"};
  platform::UserDefaultsPtr defaults_ = platform::UserDefaults::withFile(dir_.file("Preferences.plist"));

  // Writes `size` the way the panel stores it, as a keyed archive of a content-size object under
  // the panel's key, and flushes it to the file.
  void store(Size size) {
    ASSERT_TRUE(defaults_->setObject(
        Value(platform::KeyedArchiver::archivedData(Value(platform::make<ZRVResizablePopoverContentSize>(size)))),
        ZRVResizablePopover::kContentSizeKey));
    ASSERT_TRUE(defaults_->synchronize());
  }
  // The size stored on disk (a fresh reader of the file).
  Size storedOnDisk() {
    // A new defaults object over the same file sees only what was synchronized to disk, not the
    // in-memory state of `defaults_`.
    auto popover = ZRVResizablePopover::make(platform::UserDefaults::withFile(dir_.file("Preferences.plist")),
                                             [] { return 1000.0; });
    return popover->archivedContentSize();
  }
};

TEST_F(Panel, RestoredHeightIsClampedToTheScreenAndTheMinimumAndStoredAgain) {
  struct Case {
    const char* label;
    std::optional<double> stored;  // none: nothing stored
    std::optional<double> visibleHeight;
    int height;                         // of the panel afterwards
    std::optional<double> storedAfter;  // none: nothing stored
  };
  // The expected heights put the maximum at the visible height less 30 (1000 gives 970) and the
  // minimum at 235. A stored height above the maximum or below the minimum is clamped and the
  // clamped value is stored back. Nothing stored, or a height of 0, leaves the content's own 429
  // and writes nothing new.
  const Case cases[] = {
      {"too tall for the screen", 5000, 1000, 970, 970},
      {"too short to use", 100, 1000, 235, 235},
      {"within the limits", 600, 1000, 600, 600},
      {"exactly the maximum", 970, 1000, 970, 970},
      {"nothing stored: the content's size", std::nullopt, 1000, 429, std::nullopt},
      {"a height of 0: the content's size", 0, 1000, 429, 0},
      {"no screen: never below the minimum", 5000, std::nullopt, 235, 235},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share `defaults_`, so each one first clears the key and flushes, starting with
    // nothing stored.
    defaults_->removeObjectForKey(ZRVResizablePopover::kContentSizeKey);
    ASSERT_TRUE(defaults_->synchronize());
    if (c.stored) store({400, *c.stored});
    auto visible = c.visibleHeight;
    // The visible-height source is captured by value; `std::nullopt` stands for no screen, where
    // even 5000 comes out at the minimum 235.
    auto popover = ZRVResizablePopover::make(defaults_, [visible] { return visible; });
    popover->setContentSize({375, 429});
    popover->loadContentSizeFromUserDefaults();
    EXPECT_EQ(popover->contentSize().height, c.height);
    // The stored width 400 is taken only when a positive height was stored; a stored height of 0
    // is ignored as a whole and keeps the width 375.
    EXPECT_EQ(popover->contentSize().width, c.stored && *c.stored > 0 ? 400 : 375);
    if (c.storedAfter) {
      EXPECT_EQ(storedOnDisk().height, *c.storedAfter);
    } else {
      // With nothing stored, the fresh reader returns an empty `Size`.
      EXPECT_EQ(storedOnDisk(), Size{});
    }
  }
}

TEST_F(Panel, AnUnreadableStoredSizeReadsAsNothing) {
  // Three values that are not an archived size: raw bytes, a plain string, and a valid archive of
  // a string. Each must read as an empty size and leave the content size untouched.
  const Value unreadable[] = {Value(platform::Bytes{1, 2, 3}), Value("400x600"),
                              Value(platform::KeyedArchiver::archivedData(Value(std::string("not a size"))))};
  for (const Value& value : unreadable) {
    ASSERT_TRUE(defaults_->setObject(value, ZRVResizablePopover::kContentSizeKey));
    auto popover = ZRVResizablePopover::make(defaults_, [] { return 1000.0; });
    EXPECT_EQ(popover->archivedContentSize(), Size{});
    popover->setContentSize({375, 429});
    popover->loadContentSizeFromUserDefaults();
    EXPECT_EQ(popover->contentSize(), (Size{375, 429}));
  }
}

TEST_F(Panel, DraggingTheCornerResizesWithinTheLimitsAndStoresTheSize) {
  // With a visible height of 600, the limits work out to 235 and 570.
  auto popover = ZRVResizablePopover::make(defaults_, [] { return 600.0; });  // heights 235 to 570
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* filler = gtk_label_new("list");
  gtk_widget_set_vexpand(filler, TRUE);
  GtkWidget* corner = gtk_label_new("corner");
  gtk_widget_set_halign(corner, GTK_ALIGN_END);
  gtk_box_append(GTK_BOX(content), filler);
  gtk_box_append(GTK_BOX(content), corner);
  popover->setContentView(platform::View::forWidget(content));
  // The corner widget becomes the drag handle; the check below expects it to carry the `ns-resize`
  // cursor, and the ternary guards a widget with no cursor.
  popover->installResizeCorner(corner);
  popover->setContentSize({375, 400});
  popover->setAnimates(true);
  gtk_window_present(GTK_WINDOW(popover->window()));
  ASSERT_TRUE(waitForSize(popover->window(), 400));
  EXPECT_STREQ(gtk_widget_get_cursor(corner) ? gdk_cursor_get_name(gtk_widget_get_cursor(corner)) : "", "ns-resize");

  struct Step {
    const char* label;
    int dy;
    int height;
  };
  // The steps run one after another from the height the last one left. 400 plus 100 gives 500; 500
  // plus 400 would be 900 but stops at 570; 570 less 600 would be -30 but stops at 235.
  const Step steps[] = {
      {"down 100", 100, 500}, {"far down: the maximum", 400, 570}, {"far up: the minimum", -600, 235}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    // `screenPoint` yields "x y" in screen coordinates, split here at the space so the pointer can
    // be moved in x and y separately.
    const std::string start = screenPoint(corner, 5, 5);
    const int x = std::stoi(start.substr(0, start.find(' ')));
    const int y = std::stoi(start.substr(start.find(' ') + 1));
    xdotool("mousemove " + start + " mousedown 1");
    platform::RunLoop::main().runFor(0.05);
    // In steps, as a hand moves.
    for (int i = 1; i <= 4; ++i) {
      // The pointer moves a quarter of `dy` per step, and y is kept at 0 or more because xdotool
      // cannot move above the screen's top.
      xdotool("mousemove " + std::to_string(x) + " " + std::to_string(std::max(0, y + s.dy * i / 4)));
      platform::RunLoop::main().runFor(0.05);
    }
    xdotool("mouseup 1");
    EXPECT_TRUE(waitForSize(popover->window(), s.height)) << gtk_widget_get_height(popover->window());
    // The drag's end restores the animation flag and stores the size.
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return popover->animates(); }, 5));
    EXPECT_EQ(storedOnDisk().height, s.height);
  }
}

TEST_F(Panel, ThePanelIsPlacedNextToTheClickedPointWithinTheWorkArea) {
  using platform::Point;
  using platform::Rect;
  // The work area is 1280 by 829-ish? No: 1280 by 800, and the panel is 375 by 429. Below a point,
  // the panel's top is 4 pixels under it and its x is the point less half the width, rounded: 640
  // less 187.5 gives 453. In the lower half it sits 4 above the point instead: 790 less 4 less 429
  // gives 357.
  struct Case {
    const char* label;
    Point point;
    Point origin;
  };
  const Rect area{{0, 0}, {1280, 800}};
  const Size size{375, 429};
  // x is clamped into the area: 20 less 187.5 becomes 0, and 1275 less 187.5 becomes 1280 less
  // 375, which is 905. At y 390, placing it below would end at 823, past 800, so it is moved up to
  // 800 less 429, which is 371.
  const Case cases[] = {
      {"top edge: centred below", {640, 0}, {453, 4}},
      {"lower half: above", {640, 790}, {453, 790 - 4 - 429}},
      {"near the left edge", {20, 10}, {0, 14}},
      {"near the right edge", {1275, 10}, {1280 - 375, 14}},
      {"too low to fit below: moved up", {640, 390}, {453, 800 - 429}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ZRVResizablePopover::frameForPoint(c.point, size, area), (Rect{c.origin, size}));
  }
  // With the work area under the top bar (x 0, y 30).
  EXPECT_EQ(ZRVResizablePopover::frameForPoint({640, 0}, size, Rect{{0, 30}, {1280, 770}}).origin, (Point{453, 30}));
}

TEST_F(Panel, TheShownPanelStandsWhereItWasPlaced) {
  // Built without a visible-height source; the position is then checked against the real screen
  // through the X server.
  auto popover = ZRVResizablePopover::make(defaults_);
  gtk_window_set_title(GTK_WINDOW(popover->window()), "zorvel-placed-panel");
  popover->setContentView(platform::View::forWidget(gtk_label_new("panel")));
  popover->setContentSize({375, 429});
  popover->showAtPoint(platform::Point{640, 0});
  ASSERT_TRUE(waitForSize(popover->window(), 429));
  ASSERT_TRUE(popover->placedFrame().has_value());
  EXPECT_EQ(popover->placedFrame()->origin, (platform::Point{453, 4}));
  // Lets the window manager apply the move before xdotool reads the geometry.
  platform::RunLoop::main().runFor(0.1);
  FILE* out = popen("xdotool search --name zorvel-placed-panel getwindowgeometry", "r");
  ASSERT_NE(out, nullptr);
  char buffer[256] = {};
  std::string geometry;
  while (fgets(buffer, sizeof buffer, out)) geometry += buffer;
  pclose(out);
  EXPECT_THAT(geometry, ::testing::HasSubstr("Position: 453,4"));
}

// Opening without a click (the launch, the item's menu) puts the panel where the last click on the
// status item put it, or centred when there was none; never wherever the pointer happens to be.
TEST_F(Panel, WithoutAClickThePanelOpensUnderTheStatusItemOrCentredWhereverThePointerIs) {
  using platform::Point;
  using platform::Rect;
  const Size size{375, 429};
  const auto area = ZRVMainScreenVisibleFrame();
  ASSERT_TRUE(area.has_value());
  // The centred frame's origin is half the leftover width and height of the visible frame's size,
  // each rounded.
  const Rect centred = ZRVResizablePopover::centredFrame(size, *area);
  EXPECT_EQ(centred.origin,
            (Point{std::round((area->size.width - 375) / 2), std::round((area->size.height - 429) / 2)}));
  const Rect underItem = ZRVResizablePopover::frameForPoint({640, 0}, size, *area);
  enum class Open { NoPoint, ZeroPoint, Click, Centred };
  struct Case {
    const char* label;
    const char* pointer;  // where the pointer rests meanwhile
    Open open;
    Rect expected;
  };
  // In order: the stored point of a click lasts for the openings after it.
  const Case cases[] = {
      {"first launch, pointer at the left: centred", "40 900", Open::NoPoint, centred},
      {"first launch, pointer at the right: centred", "1200 100", Open::NoPoint, centred},
      {"a click on the item at the top", "640 0", Open::Click, underItem},
      {"next launch, pointer elsewhere: under the item", "40 900", Open::NoPoint, underItem},
      {"the host gave (0, 0): under the item", "1200 700", Open::ZeroPoint, underItem},
      {"no status item: centred", "40 900", Open::Centred, centred},
      {"and under the item again after that", "300 300", Open::NoPoint, underItem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    xdotool(std::string("mousemove ") + c.pointer);
    // Each opening makes a new panel over the same defaults, as the application does.
    auto popover = ZRVResizablePopover::make(defaults_);
    popover->setContentView(platform::View::forWidget(gtk_label_new("panel")));
    popover->setContentSize(size);
    switch (c.open) {
      case Open::NoPoint:
        popover->showAtPoint(std::nullopt);
        break;
      case Open::ZeroPoint:
        popover->showAtPoint(Point{0, 0});
        break;
      case Open::Click:
        popover->showAtPoint(Point{640, 0});
        break;
      case Open::Centred:
        popover->showCentred();
        break;
    }
    ASSERT_TRUE(waitForSize(popover->window(), 429));
    ASSERT_TRUE(popover->placedFrame().has_value());
    EXPECT_EQ(*popover->placedFrame(), c.expected);
  }
  // The stored point survives the process: a fresh reader of the file finds it.
  auto reader = ZRVResizablePopover::make(platform::UserDefaults::withFile(dir_.file("Preferences.plist")));
  // The stored click point is written to the preferences file, so a new defaults object over it
  // reads (640, 0) back.
  EXPECT_EQ(reader->statusItemPoint(), (Point{640, 0}));
}

// The window's position on the screen, as the X server has it.
std::string windowPosition(const std::string& title) {
  // Returns "" if xdotool cannot be run or prints no position line.
  FILE* out = popen(("xdotool search --name " + title + " getwindowgeometry").c_str(), "r");
  if (!out) return "";
  char buffer[256] = {};
  std::string geometry;
  while (fgets(buffer, sizeof buffer, out)) geometry += buffer;
  pclose(out);
  const auto at = geometry.find("Position: ");
  // 10 is the length of "Position: "; the result is the "x,y" text up to the next space.
  return at == std::string::npos ? "" : geometry.substr(at + 10, geometry.find(' ', at + 10) - at - 10);
}

// Grown to fit an editor, the panel keeps the edge at the status item (its top below the item, its
// bottom above a point low on the screen), stays in the work area, never stores the grown size, and
// returns to the user's size after.
TEST_F(Panel, GrowingToFitKeepsTheEdgeAtTheItemAndReturnsToTheUsersSize) {
  using platform::Point;
  struct Case {
    const char* label;
    std::optional<Point> point;
    bool bottomStays;
  };
  // A point low on the screen puts the panel above it, so growing must keep its bottom edge. Under
  // the status item, or centred, the top edge is kept.
  const Case cases[] = {
      {"under the status item: the top stays", Point{640, 0}, false},
      {"above a point low on the screen: the bottom stays", Point{640, 1000}, true},
      {"centred: the top stays", std::nullopt, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string title = "zorvel-growing-panel-" + std::to_string(++n);
    auto popover = ZRVResizablePopover::make(defaults_);
    gtk_window_set_title(GTK_WINDOW(popover->window()), title.c_str());
    popover->setContentView(platform::View::forWidget(gtk_label_new("panel")));
    popover->setContentSize({375, 235});
    if (c.point)
      popover->showAtPoint(*c.point);
    else
      popover->showCentred();
    ASSERT_TRUE(waitForSize(popover->window(), 235));
    const platform::Rect before = *popover->placedFrame();

    // While grown, the minimum height becomes the grown height, so `clampedHeight(300)` gives 400
    // and no drag can make the panel lower.
    popover->growToFit(400);
    ASSERT_TRUE(waitForSize(popover->window(), 400));
    const platform::Rect grown = *popover->placedFrame();
    EXPECT_EQ(grown.origin.x, before.origin.x);
    if (c.bottomStays)
      EXPECT_EQ(grown.origin.y + 400, before.origin.y + 235);
    else
      EXPECT_EQ(grown.origin.y, before.origin.y);
    platform::RunLoop::main().runFor(0.1);
    // Compares the frame the panel computed with where the X server actually put the window.
    EXPECT_EQ(windowPosition(title), std::to_string(int(grown.origin.x)) + "," + std::to_string(int(grown.origin.y)));
    EXPECT_EQ(popover->minHeight(), 400) << "no drag makes it lower meanwhile";
    EXPECT_EQ(popover->clampedHeight(300), 400);

    // Ending the growth brings back the frame from before and the normal minimum, and nothing is
    // stored for the grown size.
    popover->endGrowing();
    ASSERT_TRUE(waitForSize(popover->window(), 235));
    EXPECT_EQ(*popover->placedFrame(), before);
    EXPECT_EQ(popover->minHeight(), ZRVResizablePopover::kMinHeight);
    EXPECT_EQ(storedOnDisk(), Size{}) << "the grown size is never stored";
  }
  // Dragged while grown, the dragged size is the user's, kept after.
  auto popover = ZRVResizablePopover::make(defaults_, [] { return 800.0; });
  popover->setContentView(platform::View::forWidget(gtk_label_new("panel")));
  popover->setContentSize({375, 235});
  gtk_window_present(GTK_WINDOW(popover->window()));
  ASSERT_TRUE(waitForSize(popover->window(), 235));
  // With a visible height of 800, the maximum is 770, so a request for 2000 stops there.
  popover->growToFit(2000);
  ASSERT_TRUE(waitForSize(popover->window(), 770)) << "no higher than the screen allows";
  // A drag reported through the delegate while grown becomes the user's size: 500 is stored, and
  // `endGrowing` returns to it rather than to 235.
  popover->didStartResizing();
  popover->didChangedContentSize({375, 500});
  popover->didEndResizing();
  popover->endGrowing();
  ASSERT_TRUE(waitForSize(popover->window(), 500));
  EXPECT_EQ(storedOnDisk(), (Size{375, 500}));
}

// The visible height of 800 gives the limits 235 and 770. Starting a drag turns animation off,
// each size change becomes the content size at once, and ending the drag turns animation back on
// and stores the last size.
TEST_F(Panel, TheResizingDelegateTurnsAnimationOffWhileDragging) {
  auto popover = ZRVResizablePopover::make(defaults_, [] { return 800.0; });
  EXPECT_EQ(popover->minHeight(), 235);
  EXPECT_EQ(popover->maxHeight(), 770);
  popover->setAnimates(true);
  popover->didStartResizing();
  EXPECT_FALSE(popover->animates());
  popover->didChangedContentSize({380, 300});
  EXPECT_EQ(popover->contentSize(), (Size{380, 300}));
  popover->didEndResizing();
  EXPECT_TRUE(popover->animates());
  EXPECT_EQ(storedOnDisk(), (Size{380, 300}));
}

TEST_F(Panel, TheMainViewPaintsItsBackgroundUnderTheContentAndClicksPassThroughIt) {
  zorvel::test::TestWindow other(50, 50);
  auto main = ZRVMainView::make();
  GtkWidget* button = gtk_button_new_with_label("content");
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  main->setContent(platform::View::forWidget(button));
  // The background is added only once the view is in a window; set up alone it has none.
  EXPECT_EQ(main->background(), nullptr);  // not in a window: nothing added

  GtkWidget* window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 150);
  gtk_window_set_child(GTK_WINDOW(window), main->view()->widget());
  gtk_window_present(GTK_WINDOW(window));
  ASSERT_TRUE(waitForSize(window, 150));
  ASSERT_NE(main->background(), nullptr);
  GtkWidget* background = main->background()->view()->widget();
  // Being the first child puts the background beneath the content.
  EXPECT_EQ(gtk_widget_get_first_child(main->view()->widget()), background);  // below everything else
  EXPECT_EQ(gtk_widget_get_width(background), 200);
  EXPECT_EQ(gtk_widget_get_height(background), 150);
  // Over the content a click reaches the content; elsewhere it never reaches the background.
  GtkWidget* picked = gtk_widget_pick(window, 100, 75, GTK_PICK_DEFAULT);
  EXPECT_TRUE(picked == button || gtk_widget_is_ancestor(picked, button));
  picked = gtk_widget_pick(window, 2, 2, GTK_PICK_DEFAULT);
  EXPECT_NE(picked, background);

  // Placed in a window again: one background, the new one.
  g_object_ref(main->view()->widget());
  gtk_window_set_child(GTK_WINDOW(window), nullptr);
  // Leaving the window removes the background again.
  EXPECT_EQ(main->background(), nullptr);
  gtk_window_set_child(GTK_WINDOW(other.window()), main->view()->widget());
  g_object_unref(main->view()->widget());
  ASSERT_NE(main->background(), nullptr);
  int backgrounds = 0;
  // Every child other than the button is counted, so a background left from the first window would
  // show up as 2.
  for (GtkWidget* c = gtk_widget_get_first_child(main->view()->widget()); c; c = gtk_widget_get_next_sibling(c))
    backgrounds += c != button;
  EXPECT_EQ(backgrounds, 1);
  gtk_window_destroy(GTK_WINDOW(window));
}

TEST_F(Panel, AViewWithoutInteractionSwallowsClicksAndOneWithItLetsThemThrough) {
  zorvel::test::TestWindow window(200, 100);
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* button = gtk_button_new_with_label("beneath");
  gtk_overlay_set_child(GTK_OVERLAY(overlay), button);
  auto cover = ZRVView::make();
  // A half-opaque overlay covering the button, so a click at the button's point lands on the cover
  // first.
  cover->setBackgroundColor(GdkRGBA{0, 0, 0, 0.5f});
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), cover->widget());
  gtk_window_set_child(GTK_WINDOW(window.window()), overlay);
  int clicks = 0;
  g_signal_connect_swapped(button, "clicked", G_CALLBACK(+[](int* n) { ++*n; }), &clicks);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_width(button) > 0; }, 5));
  platform::RunLoop::main().runFor(0.1);
  const std::string point = screenPoint(button, 20, 10);

  struct Case {
    const char* label;
    bool interaction;
    int clicks;
    int swallowed;
  };
  // The swallowed count adds up over the cases. The first click is swallowed and never reaches the
  // button. The second passes through without being swallowed, so the count stays at 1 while the
  // button's clicks rise to 1.
  const Case cases[] = {{"interaction off", false, 0, 1}, {"interaction on", true, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cover->setUserInteractionEnabled(c.interaction);
    xdotool("mousemove " + point + " click 1");
    platform::RunLoop::main().runFor(0.2);
    EXPECT_EQ(clicks, c.clicks);
    EXPECT_EQ(cover->swallowedPresses(), c.swallowed);
  }
  // `forWidget` maps a view's widget back to its `ZRVView`; a plain GTK widget gives nullptr.
  EXPECT_EQ(ZRVView::forWidget(cover->widget()), cover);
  EXPECT_EQ(ZRVView::forWidget(button), nullptr);
  // Moves the pointer off the test windows so it rests nowhere near them afterwards.
  xdotool("mousemove 1000 1000");
}

// Three group boxes under `summaryView`, in the order complete, active, archived. Each holds a
// name label and, last, the value label that the test reads.
constexpr const char* kSummaryLayout = R"(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <object class="GtkBox" id="summaryView">
    <child><object class="GtkBox" id="completeStackView">
      <child><object class="GtkLabel" id="completeNameLabel"><property name="label">Complete</property></object></child>
      <child><object class="GtkLabel" id="completeValueLabel"/></child>
    </object></child>
    <child><object class="GtkBox" id="activeStackView">
      <child><object class="GtkLabel" id="activeNameLabel"><property name="label">Active</property></object></child>
      <child><object class="GtkLabel" id="activeValueLabel"/></child>
    </object></child>
    <child><object class="GtkBox" id="archivedStackView">
      <child><object class="GtkLabel" id="archivedNameLabel"><property name="label">Archived</property></object></child>
      <child><object class="GtkLabel" id="archivedValueLabel"/></child>
    </object></child>
  </object>
</interface>)";

TEST_F(Panel, TheSummaryBarShowsOnlyTheGroupsWithEventsInOrder) {
  GtkBuilder* builder = gtk_builder_new_from_string(kSummaryLayout, -1);
  auto summary = ZRVMainSummaryStackView::fromBuilder(builder, "summaryView");
  ASSERT_NE(summary, nullptr);
  ASSERT_EQ(summary->allViews().size(), 3u);

  struct Case {
    const char* label;
    std::int64_t complete, active, archived;
    std::vector<std::string> shown;  // "stack=value"
  };
  const Case cases[] = {
      {"active and archived", 0, 3, 1, {"activeStackView=3", "archivedStackView=1"}},
      {"nothing", 0, 0, 0, {}},
      {"all three", 12, 5, 2, {"completeStackView=12", "activeStackView=5", "archivedStackView=2"}},
      {"complete only", 7, 0, 0, {"completeStackView=7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto counts = platform::make<ZRVEventsSummary>();
    counts->setCompleteEventsCount(c.complete);
    counts->setActiveEventsCount(c.active);
    counts->setArchiveEventsCount(c.archived);
    summary->updateWithSummary(*counts);
    std::vector<std::string> shown;
    // The loop visits every child of the bar, so a group with no events must be taken out of the
    // bar, not merely hidden, for the expected lists to hold. `allViews` still has all three.
    for (GtkWidget* stack = gtk_widget_get_first_child(summary->view()->widget()); stack;
         stack = gtk_widget_get_next_sibling(stack)) {
      GtkWidget* value = gtk_widget_get_last_child(stack);
      shown.push_back(std::string(gtk_buildable_get_buildable_id(GTK_BUILDABLE(stack))) + "=" +
                      gtk_label_get_text(GTK_LABEL(value)));
    }
    EXPECT_EQ(shown, c.shown);
  }
  g_object_unref(builder);

  // A layout without the group boxes makes `fromBuilder` return nullptr.
  GtkBuilder* incomplete =
      gtk_builder_new_from_string(R"(<interface><object class="GtkBox" id="bar"/></interface>)", -1);
  EXPECT_EQ(ZRVMainSummaryStackView::fromBuilder(incomplete, "bar"), nullptr);
  g_object_unref(incomplete);
}

}  // namespace
