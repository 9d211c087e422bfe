// The panel's main view controller over a real store, in a real panel window: due events completed
// on the ticks of an injected scheduler, database changes as animated batches, the item actions
// (edit, open link, archive, delete, share as a PNG), the options menu and the review panel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "app/ZRVAnalytics.h"
#include "app/database/database_test_support.h"
#include "app/ui/PellDatePicker.h"
#include "app/ui/ZRVHoverControls.h"
#include "app/ui/ZRVMainCompletedCollectionViewItem.h"
#include "app/ui/ZRVMainEditCollectionViewItem.h"
#include "app/ui/ZRVMainView.h"
#include "app/ui/ZRVMainViewController.h"
#include "app/ui/ZRVParticlesStarsImageView.h"
#include "app/ui/ZRVShareController.h"
#include "app/ui/ZRVUnsavedDataAlert.h"
#include "platform/codecs/property_list.h"
#include "platform/services/bundle.h"
#include "reactive/RFScheduler.h"
#include "support/interface/contrast.h"
#include "support/interface/pointer.h"
#include "support/interface/test_window.h"
#include "support/interface/widget_tree.h"

// Xlib last: its macros clash with names above.
#include <gdk/x11/gdkx.h>

namespace {

using namespace zorvel::test;

constexpr double kDay = 86400;

struct RecordingSink : ZRVAnalyticsSink {
  void logContentView(std::string_view name, std::string_view type, std::string_view id,
                      const Attributes& attributes) override {
    views.push_back(std::string(name) + " / " + std::string(type) + " / " + std::string(id));
    viewAttributes.push_back(attributes);
  }
  void logCustomEvent(std::string_view, const Attributes&) override {}
  std::vector<std::string> views;
  std::vector<Attributes> viewAttributes;
};

class MainViewController : public DatabaseTest {
 protected:
  void SetUp() override {
    ZORVEL_ASSERT_DISPLAY();
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    manager = open(writeBundle(
        dir.path(), Value(ValueArray{collectionEntry("C1", "Nature", {skinEntry("S1", "forest")})}), Value()));
    ASSERT_TRUE(manager->syncSkins());
    ASSERT_TRUE(flushMainQueue());
    sink = std::make_shared<RecordingSink>();
    ZRVAnalytics::setSharedSink(sink);
    scheduler = RFTestScheduler::create();
    review = ZRVReviewManager::create(manager);
    panel = ZRVResizablePopover::make(platform::UserDefaults::withFile(dir.file("Preferences.plist")),
                                      [] { return 1000.0; });
  }
  void TearDown() override {
    controller = nullptr;
    mainView = nullptr;
    panel = nullptr;
    ZRVAnalytics::setSharedSink(nullptr);
  }

  // Makes the controller (its first tick runs at once) and shows it in the panel.
  void show() {
    controller = ZRVMainViewController::create(manager, nullptr, review, scheduler, panel);
    ASSERT_TRUE(controller);
    controller->setOpenURL([this](const std::string& url) {
      opened.push_back(url);
      return true;
    });
    mainView = ZRVMainView::make();
    mainView->setContent(controller->view());
    panel->setContentView(mainView->view());
    panel->setContentSize({375, 700});
    gtk_window_present(GTK_WINDOW(panel->window()));
    ASSERT_TRUE(nextFrame(panel->window()));
    settle();
  }
  // A new panel of `height` (none: the content's own size, as on a first start) with a new
  // controller in it.
  void showWithHeight(std::optional<double> height) {
    controller = nullptr;
    mainView = nullptr;
    panel = ZRVResizablePopover::make(platform::UserDefaults::withFile(dir.file("Preferences.plist")),
                                      [] { return 1000.0; });
    controller = ZRVMainViewController::create(manager, nullptr, review, scheduler, panel);
    ASSERT_TRUE(controller);
    mainView = ZRVMainView::make();
    mainView->setContent(controller->view());
    panel->setContentView(mainView->view());
    if (height) panel->setContentSize({375, *height});
    gtk_window_present(GTK_WINDOW(panel->window()));
    ASSERT_TRUE(nextFrame(panel->window()));
    settle();
  }
  // The editor's item while one is shown.
  std::shared_ptr<ZRVMainEditCollectionViewItem> editorItem() {
    for (const auto& item : controller->list()->visibleItems())
      if (auto editor = std::dynamic_pointer_cast<ZRVMainEditCollectionViewItem>(item); editor && editor->editor())
        return editor;
    return nullptr;
  }
  // Runs the main loop until the editor's row lies whole in the list's visible part (the panel
  // grows for it first); false after a few seconds.
  bool waitForEditorSeenWhole() {
    return platform::runMainLoopUntil(
        [&] {
          auto item = editorItem();
          GtkWidget* list = controller->outlet("scrollView");
          graphene_rect_t r;
          return item && gtk_widget_compute_bounds(item->view()->widget(), list, &r) &&
                 inside(r, gtk_widget_get_width(list), gtk_widget_get_height(list));
        },
        3);
  }
  // Gives the panel's window the keyboard (there is no window manager to do it).
  void focusPanelWindow() {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XSetInputFocus(display, gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(panel->window()))), RevertToNone,
                   CurrentTime);
    XFlush(display);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(GTK_WINDOW(panel->window())); }, 5));
  }
  // Turns the wheel over the list (button 5 down, 4 up) until `done`; false when it never was.
  bool wheelUntil(int button, const std::function<bool()>& done) {
    GtkWidget* list = controller->outlet("scrollView");
    if (!movePointer(list, gtk_widget_get_width(list) / 2.0, gtk_widget_get_height(list) / 2.0)) return false;
    for (int turns = 0; turns < 60 && !done(); ++turns) {
      xdotool("click " + std::to_string(button));
      platform::runMainLoopUntil(done, 0.1);
    }
    return done();
  }
  // The widget's rectangle in `in`'s coordinates.
  static graphene_rect_t bounds(GtkWidget* widget, GtkWidget* in) {
    graphene_rect_t r = GRAPHENE_RECT_INIT(-1, -1, 0, 0);
    EXPECT_TRUE(gtk_widget_compute_bounds(widget, in, &r))
        << G_OBJECT_TYPE_NAME(widget) << " " << gtk_widget_get_name(widget);
    return r;
  }
  static bool inside(const graphene_rect_t& r, double width, double height) {
    constexpr double kSlack = 0.5;
    return r.origin.x >= -kSlack && r.origin.y >= -kSlack && r.origin.x + r.size.width <= width + kSlack &&
           r.origin.y + r.size.height <= height + kSlack;
  }
  static std::string describe(const graphene_rect_t& r) {
    return std::to_string(int(r.origin.x)) + "," + std::to_string(int(r.origin.y)) + " " +
           std::to_string(int(r.size.width)) + "x" + std::to_string(int(r.size.height));
  }

  // Runs the main loop until the commits so far have reached the list and it has painted them.
  void settle() {
    ASSERT_TRUE(caughtUp(manager->backgroundDatabaseConnection()));
    ASSERT_TRUE(flushMainQueue());
    controller->list()->finishAnimations();
    ASSERT_TRUE(flushMainQueue());
    ASSERT_TRUE(nextFrame(panel->window()));
    controller->list()->updateVisibleItems();
  }
  // Runs the main loop until the main connection has moved past the connection's last commit (the
  // store announces commits on the main queue a moment after they return).
  bool caughtUp(const DizEvozidizConnection::Ptr& writer) {
    const std::uint64_t last = writer->snapshot();
    return platform::runMainLoopUntil([&] { return manager->mainDatabaseConnection()->snapshot() >= last; }, 10);
  }
  std::shared_ptr<ZRVEvent> store(std::uint64_t state, platform::Date date, std::string name) {
    auto event = makeEvent(state, date, std::move(name));
    event->setSkinId("S1");
    EXPECT_TRUE(manager->saveEvent(event));
    EXPECT_TRUE(caughtUp(manager->backgroundDatabaseConnection()));
    return event;
  }
  std::shared_ptr<ZRVEvent> stored(const ZRVEvent& event) {
    return storedObject<ZRVEvent>(manager->backgroundDatabaseConnection(), *event.uuid(), ZRVEventsCollection);
  }
  template <class T = ZRVMainCollectionViewItem>
  std::shared_ptr<T> itemAt(ZRVIndexPath ip) {
    return std::dynamic_pointer_cast<T>(controller->list()->itemAtIndexPath(ip));
  }
  // The uuids the list shows, per section, through its data source.
  std::vector<std::vector<std::string>> shownKeys() {
    std::vector<std::vector<std::string>> keys(controller->list()->numberOfSections());
    for (std::size_t s = 0; s < keys.size(); ++s)
      for (std::size_t i = 0; i < controller->list()->numberOfItemsInSection(s); ++i)
        keys[s].push_back(controller->dataSource()->eventAtIndexPath({s, i})->uuid().value_or(""));
    return keys;
  }
  // The keys of the events view's groups in the list's order of sections (archived only when it
  // holds any).
  std::vector<std::vector<std::string>> viewKeys() {
    std::vector<std::vector<std::string>> keys;
    for (std::string_view group : {ZRVEventsCompleteGroup, ZRVEventsActiveGroup, ZRVEventsArchivedGroup}) {
      auto inGroup = keysInGroup(manager->backgroundDatabaseConnection(), ZRVEventsViewName, group);
      if (group != ZRVEventsArchivedGroup || !inGroup.empty()) keys.push_back(std::move(inGroup));
    }
    return keys;
  }

  ZRVDatabaseManager::Ptr manager;
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<RFTestScheduler> scheduler;
  ZRVReviewManager::Ptr review;
  ZRVResizablePopoverPtr panel;
  ZRVMainViewPtr mainView;
  ZRVMainViewControllerPtr controller;
  std::vector<std::string> opened;
};

// ---- Ticks ----

TEST_F(MainViewController, EachTickCompletesTheActiveEventsDueWithinTheNextSecond) {
  const platform::Date tick = clock.now();
  struct Case {
    const char* label;
    std::uint64_t state;
    double offset;  // seconds after the first tick
    std::uint64_t afterFirstTick;
    std::uint64_t afterSecondTick;  // half a second later
  };
  const Case cases[] = {
      {"active, 0.5 s after the tick", ZRVEventStateActive, 0.5, ZRVEventStateComplete, ZRVEventStateComplete},
      {"active, exactly 1 s after the tick", ZRVEventStateActive, 1.0, ZRVEventStateActive, ZRVEventStateComplete},
      {"active, 1.5 s after the tick", ZRVEventStateActive, 1.5, ZRVEventStateActive, ZRVEventStateActive},
      {"active, a minute ago", ZRVEventStateActive, -60, ZRVEventStateComplete, ZRVEventStateComplete},
      {"being edited, a minute ago", ZRVEventStateEditing, -60, ZRVEventStateEditing, ZRVEventStateEditing},
      {"being added, a minute ago", ZRVEventStateAdding, -60, ZRVEventStateAdding, ZRVEventStateAdding},
      {"archived, a minute ago", ZRVEventStateArchived, -60, ZRVEventStateArchived, ZRVEventStateArchived},
  };
  std::vector<std::shared_ptr<ZRVEvent>> events;
  for (const Case& c : cases) events.push_back(store(c.state, tick.addingTimeInterval(c.offset), c.label));

  show();  // the timer ticks once as it starts
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(stored(*events[i])->state(), cases[i].afterFirstTick) << cases[i].label << ", first tick";

  clock.advance(0.5);
  scheduler->step();
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(stored(*events[i])->state(), cases[i].afterSecondTick) << cases[i].label << ", second tick";
  settle();
  EXPECT_EQ(shownKeys(), viewKeys()) << "the completed events moved to the complete section";
  EXPECT_EQ(controller->list()->numberOfItemsInSection(0), 3u);
}

TEST_F(MainViewController, TheTimerStopsWhenThePanelCloses) {
  show();
  EXPECT_TRUE(controller->timer()->isRunning());
  gtk_widget_set_visible(panel->window(), false);
  EXPECT_FALSE(controller->timer()->isRunning());
}

// ---- Database updates ----

TEST_F(MainViewController, AChangeFromAnotherConnectionArrivesAsAnAnimatedBatch) {
  auto first = store(ZRVEventStateActive, clock.now().addingTimeInterval(10 * kDay), "first");
  show();
  ASSERT_EQ(shownKeys(), viewKeys());
  EXPECT_TRUE(gtk_widget_get_visible(controller->outlet("addFirstEventImageView")) == false);

  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE, nullptr);
  // Another connection (as the cloud's merges write) adds an event above the first, archives
  // another and leaves the first where it is.
  auto other = manager->database()->newConnection();
  auto nearer = makeEvent(ZRVEventStateActive, clock.now().addingTimeInterval(2 * kDay), "nearer");
  auto archived = makeEvent(ZRVEventStateArchived, clock.now().addingTimeInterval(-2 * kDay), "archived");
  ASSERT_TRUE(other->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    t.setObject(Value(nearer), *nearer->uuid(), ZRVEventsCollection);
    t.setObject(Value(archived), *archived->uuid(), ZRVEventsCollection);
  }));
  auto firstItem = itemAt({1, 0});
  ASSERT_TRUE(caughtUp(other));
  // Right after the update the batch is running: the new row fades in, the first slides down and
  // keeps its item.
  ASSERT_EQ(controller->list()->numberOfSections(), 3u);
  EXPECT_EQ(itemAt({1, 1}), firstItem) << "a batch keeps the items of rows that stay";
  auto newItem = itemAt({1, 0});
  ASSERT_TRUE(newItem);
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_opacity(newItem->view()->widget()) < 1.0; }, 2))
      << "the new row fades in";
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_opacity(newItem->view()->widget()) == 1.0; }, 5));
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  settle();
  EXPECT_EQ(shownKeys(), viewKeys());
  EXPECT_EQ(shownKeys()[1], (std::vector<std::string>{*nearer->uuid(), *first->uuid()}));
  EXPECT_EQ(controller->list()->identifierAt({2, 0}), ZRVMainArchivedItemIdentifier);
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(controller->outlet("activeValueLabel"))), std::string("2"));
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(controller->outlet("archivedValueLabel"))), std::string("1"));
}

TEST_F(MainViewController, AddingShowsTheEditorOnTopAndDimsTheOthers) {
  show();
  EXPECT_TRUE(gtk_widget_get_visible(controller->outlet("addFirstEventImageView"))) << "no event at all";
  store(ZRVEventStateActive, clock.now().addingTimeInterval(3 * kDay), "active");
  settle();
  EXPECT_FALSE(gtk_widget_get_visible(controller->outlet("addFirstEventImageView")));
  // Enough events below it that the list scrolls, and the list scrolled to its end.
  for (int i = 0; i < 20; ++i) store(ZRVEventStateActive, clock.now().addingTimeInterval((40 + i) * kDay), "later");
  settle();
  GtkAdjustment* scroll = controller->list()->verticalAdjustment();
  gtk_adjustment_set_value(scroll, gtk_adjustment_get_upper(scroll));
  ASSERT_GT(gtk_adjustment_get_value(scroll), 0);
  g_signal_emit_by_name(controller->outlet("addButton"), "clicked");
  settle();
  EXPECT_EQ(controller->list()->identifierAt({1, 0}), ZRVMainEditItemIdentifier);
  EXPECT_EQ(gtk_adjustment_get_value(scroll), 0) << "the new event's editor is scrolled to the top";
  auto active = itemAt({1, 1});
  ASSERT_TRUE(active);
  EXPECT_EQ(gtk_widget_get_opacity(active->dimView()->widget()), 1.0);
  EXPECT_FALSE(active->dimView()->userInteractionEnabled());
}

TEST_F(MainViewController, OnlyAnActiveEventMovingInTheListCountsAsSignificant) {
  auto moving = store(ZRVEventStateActive, clock.now().addingTimeInterval(5 * kDay), "moving");
  store(ZRVEventStateActive, clock.now().addingTimeInterval(10 * kDay), "fixed");
  show();
  const std::int64_t before = review->currentReviewState()->significantEventsRemain();
  auto change = [&](auto edit) {
    auto copy = std::static_pointer_cast<ZRVEvent>(stored(*moving)->copy());
    edit(*copy);
    ASSERT_TRUE(manager->saveEvent(copy));
    settle();
  };
  struct Step {
    const char* label;
    std::function<void(ZRVEvent&)> edit;
    std::int64_t counted;  // significant events counted so far
  };
  const Step steps[] = {
      {"moved below the other event", [&](ZRVEvent& e) { e.setDate(clock.now().addingTimeInterval(20 * kDay)); }, 1},
      {"renamed in place", [](ZRVEvent& e) { e.setName("renamed"); }, 1},
      {"moved back above it", [&](ZRVEvent& e) { e.setDate(clock.now().addingTimeInterval(2 * kDay)); }, 2},
      {"completed", [](ZRVEvent& e) { e.setState(ZRVEventStateComplete); }, 2},
      {"archived", [](ZRVEvent& e) { e.setState(ZRVEventStateArchived); }, 2},
  };
  for (const Step& step : steps) {
    change(step.edit);
    EXPECT_EQ(review->currentReviewState()->significantEventsRemain(), before - step.counted) << step.label;
  }
}

TEST_F(MainViewController, AnEditorThatLeftTheListNoLongerTakesKeys) {
  show();
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XSetInputFocus(display, gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(panel->window()))), RevertToNone,
                 CurrentTime);
  XFlush(display);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(GTK_WINDOW(panel->window())); }, 5));
  // A new event filled in but not saved...
  g_signal_emit_by_name(controller->outlet("addButton"), "clicked");
  settle();
  auto first = itemAt<ZRVMainEditCollectionViewItem>({1, 0});
  ASSERT_TRUE(first && first->editor());
  const std::string abandoned = *first->editor()->event()->uuid();
  gtk_editable_set_text(GTK_EDITABLE(first->editor()->outlet("eventNameTextField")), "Abandoned");
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(first->editor()->outlet("eventTimeHourSpinButton")), 23);
  ASSERT_TRUE(gtk_widget_get_sensitive(first->editor()->outlet("acceptButton")));
  // ...is dropped by adding another (its question answered "Ok"); Return then belongs to the new
  // editor alone, which has nothing to save yet.
  g_signal_emit_by_name(controller->outlet("addButton"), "clicked");
  ASSERT_TRUE(first->editor()->alert()) << "\"+\" did not ask before it dropped the changes";
  gtk_dialog_response(GTK_DIALOG(first->editor()->alert()), ZRVAlertFirstButtonReturn);
  settle();
  ASSERT_EQ(storedObject<ZRVEvent>(manager->backgroundDatabaseConnection(), abandoned, ZRVEventsCollection), nullptr);
  // The dropped editor leaves once the list's batch has ended.
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return !first->editor()->isKeyMonitorStarted(); }, 5));
  ASSERT_EQ(std::system("xdotool key Return"), 0);
  platform::runMainLoopUntil([] { return false; }, 0.3);
  settle();
  EXPECT_EQ(storedObject<ZRVEvent>(manager->backgroundDatabaseConnection(), abandoned, ZRVEventsCollection), nullptr)
      << "the dropped event stays dropped";
  EXPECT_EQ(storedEvents(manager->backgroundDatabaseConnection()).size(), 1u);
}

// ---- The editor in the panel ----

// What a user must reach in the editor of a new event (its delete button is hidden).
const char* const kEditorControls[] = {
    "eventNameTextField",
    "linkTextField",
    "eventDatePicker",
    "eventTimeHourSpinButton",
    "eventTimeMinuteSpinButton",
    "skinCollectionPopUp",
    "prevSkinButton",
    "pageControllerView",
    "nextSkinButton",
    "daysCounterLabel",
    "daysNameLabel",
    "hoursCounterLabel",
    "hoursNameLabel",
    "minutesCounterLabel",
    "minutesNameLabel",
    "secondsCounterLabel",
    "secondsNameLabel",
    "cancelButton",
    "acceptButton",
};

TEST_F(MainViewController, EveryEditorControlLiesInItsRowAndScrollsIntoThePanelAtEveryPanelSize) {
  // Completed events above the new event's editor: the list has to scroll to show it.
  for (int i = 1; i <= 3; ++i) store(ZRVEventStateComplete, clock.now().addingTimeInterval(-i * kDay), "done");
  struct Case {
    const char* label;
    std::optional<double> height;
  };
  const Case cases[] = {
      {"the minimum height", ZRVResizablePopover::kMinHeight},
      {"the default size (the content's own)", std::nullopt},
      {"a tall panel", 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    showWithHeight(c.height);
    g_signal_emit_by_name(controller->outlet("addButton"), "clicked");
    settle();
    auto item = editorItem();
    ASSERT_TRUE(item);
    GtkWidget* row = item->view()->widget();
    GtkWidget* scrollView = controller->outlet("scrollView");
    GtkWidget* window = panel->window();
    const double panelWidth = gtk_widget_get_width(window);
    const double panelHeight = gtk_widget_get_height(window);
    ASSERT_GE(panelHeight, ZRVResizablePopover::kMinHeight);
    EXPECT_EQ(gtk_widget_get_width(row), panelWidth);
    EXPECT_EQ(gtk_widget_get_height(row), *ZRVMainEditCollectionViewItem::height());
    EXPECT_TRUE(inside(bounds(scrollView, window), panelWidth, panelHeight)) << "the list lies inside the panel";
    const double listHeight = gtk_widget_get_height(scrollView);
    EXPECT_TRUE(inside(bounds(item->editor()->outlet("eventNameTextField"), scrollView), panelWidth, listHeight))
        << "the list scrolled the new editor into view";

    GtkAdjustment* scroll = controller->list()->verticalAdjustment();
    for (const char* name : kEditorControls) {
      SCOPED_TRACE(name);
      GtkWidget* control = item->editor()->outlet(name);
      ASSERT_TRUE(control);
      ASSERT_TRUE(gtk_widget_is_visible(control));
      const graphene_rect_t inRow = bounds(control, row);
      EXPECT_TRUE(inside(inRow, gtk_widget_get_width(row), gtk_widget_get_height(row)))
          << "at " << describe(inRow) << " in a row of " << gtk_widget_get_width(row) << "x"
          << gtk_widget_get_height(row);
      // Scrolled just far enough to show the control, it lies inside the list.
      const graphene_rect_t inList = bounds(control, scrollView);
      const double value = gtk_adjustment_get_value(scroll);
      const double top = value + inList.origin.y;
      const double bottom = top + inList.size.height;
      if (top < value)
        gtk_adjustment_set_value(scroll, top);
      else if (bottom > value + listHeight)
        gtk_adjustment_set_value(scroll, bottom - listHeight);
      ASSERT_TRUE(nextFrame(window));
      const graphene_rect_t shown = bounds(control, scrollView);
      EXPECT_TRUE(inside(shown, panelWidth, listHeight))
          << "at " << describe(shown) << " in a list of " << panelWidth << "x" << listHeight;
    }
    g_signal_emit_by_name(item->editor()->outlet("cancelButton"), "clicked");
    settle();
  }
}

TEST_F(MainViewController, AnEventOpenedForEditingLowInTheListIsScrolledIntoView) {
  for (int i = 1; i <= 8; ++i) store(ZRVEventStateActive, clock.now().addingTimeInterval((i + 2) * kDay), "later");
  struct Case {
    const char* label;
    double height;
    bool wholeEditor;  // the editor fits in the list, so all of it is shown; else its top
  };
  const Case cases[] = {
      {"a panel the editor fits in", 500, true},
      {"the minimum height: the panel grows to fit it", ZRVResizablePopover::kMinHeight, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    showWithHeight(c.height);
    const std::size_t last = controller->list()->numberOfItemsInSection(ZRVMainViewDataSource::kActiveSection) - 1;
    const ZRVIndexPath lastPath{ZRVMainViewDataSource::kActiveSection, last};
    // The user scrolls to the end and presses the last item's edit button.
    GtkAdjustment* scroll = controller->list()->verticalAdjustment();
    gtk_adjustment_set_value(scroll, gtk_adjustment_get_upper(scroll));
    settle();
    auto lastItem = itemAt(lastPath);
    ASSERT_TRUE(lastItem);
    lastItem->actionButtonDidTapped();
    settle();
    ASSERT_EQ(controller->list()->identifierAt(lastPath), ZRVMainEditItemIdentifier);
    auto item = editorItem();
    ASSERT_TRUE(item);
    GtkWidget* scrollView = controller->outlet("scrollView");
    waitForEditorSeenWhole();
    const graphene_rect_t editor = bounds(item->view()->widget(), scrollView);
    const double listHeight = gtk_widget_get_height(scrollView);
    if (c.wholeEditor) {
      EXPECT_TRUE(inside(editor, gtk_widget_get_width(scrollView), listHeight))
          << "at " << describe(editor) << " in a list " << listHeight << " high";
    } else {
      EXPECT_NEAR(editor.origin.y, 0, 0.5) << "its top at the list's top";
    }
    g_signal_emit_by_name(item->editor()->outlet("cancelButton"), "clicked");
    settle();
  }
}

// The whole editor, down to its counter, Cancel and Save, is seen without scrolling at every size
// the user can give the panel: a panel too low grows while the editor is open and returns to the
// user's size after; a tall one stays as it is.
TEST_F(MainViewController, TheWholeEditorIsSeenWithoutScrollingAtEveryPanelSize) {
  for (int i = 1; i <= 3; ++i) store(ZRVEventStateComplete, clock.now().addingTimeInterval(-i * kDay), "done");
  struct Case {
    const char* label;
    std::optional<double> height;
  };
  const Case cases[] = {
      {"the default size (the content's own)", std::nullopt},
      {"the minimum height", ZRVResizablePopover::kMinHeight},
      {"a little higher", 280},
      {"a tall panel", 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    showWithHeight(c.height);
    GtkWidget* window = panel->window();
    const int userHeight = gtk_widget_get_height(window);
    g_signal_emit_by_name(controller->outlet("addButton"), "clicked");
    settle();
    EXPECT_TRUE(waitForEditorSeenWhole());
    auto item = editorItem();
    ASSERT_TRUE(item);
    GtkWidget* list = controller->outlet("scrollView");
    const double width = gtk_widget_get_width(window), height = gtk_widget_get_height(window);
    EXPECT_TRUE(inside(bounds(list, window), width, height));
    for (const char* name :
         {"eventNameTextField", "secondsCounterLabel", "secondsNameLabel", "cancelButton", "acceptButton"}) {
      const graphene_rect_t r = bounds(item->editor()->outlet(name), list);
      EXPECT_TRUE(inside(r, gtk_widget_get_width(list), gtk_widget_get_height(list)))
          << name << " at " << describe(r) << " in a list " << gtk_widget_get_height(list) << " high";
    }
    if (userHeight >= 400) EXPECT_EQ(height, userHeight) << "a panel the editor fits in keeps its size";
    // Closed, the editor leaves the panel at the user's size.
    g_signal_emit_by_name(item->editor()->outlet("cancelButton"), "clicked");
    settle();
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_height(window) == userHeight; }, 3))
        << gtk_widget_get_height(window) << " high, not " << userHeight;
    EXPECT_FALSE(panel->isGrowing());
  }
}

// The skin drop-down has the focus when Return saves the event: the key closes the editor and
// opens nothing, and no list of the drop-down stays over the list.
TEST_F(MainViewController, ReturnOnTheFocusedSkinDropDownSavesAndLeavesNoListOpen) {
  showWithHeight(500);
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XSetInputFocus(display, gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(panel->window()))), RevertToNone,
                 CurrentTime);
  XFlush(display);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(GTK_WINDOW(panel->window())); }, 5));
  g_signal_emit_by_name(controller->outlet("addButton"), "clicked");
  settle();
  auto item = editorItem();
  ASSERT_TRUE(item);
  const std::string uuid = *item->editor()->event()->uuid();
  gtk_editable_set_text(GTK_EDITABLE(item->editor()->outlet("eventNameTextField")), "Birthday");
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(item->editor()->outlet("eventTimeHourSpinButton")), 23);
  ASSERT_TRUE(gtk_widget_get_sensitive(item->editor()->outlet("acceptButton")));
  GtkWidget* dropDown = item->editor()->outlet("skinCollectionPopUp");
  ASSERT_TRUE(gtk_widget_grab_focus(dropDown));
  ASSERT_TRUE(nextFrame(panel->window()));
  // The drop-down's list: counted each time it shows.
  GtkWidget* list = nullptr;
  for (GtkWidget* child = gtk_widget_get_first_child(dropDown); child; child = gtk_widget_get_next_sibling(child))
    if (GTK_IS_POPOVER(child)) list = child;
  ASSERT_TRUE(list);
  int shown = 0;
  g_signal_connect(list, "show", G_CALLBACK(+[](GtkWidget*, gpointer count) { ++*static_cast<int*>(count); }), &shown);
  ASSERT_EQ(std::system("xdotool key Return"), 0);
  ASSERT_TRUE(platform::runMainLoopUntil(
      [&] {
        auto saved = storedObject<ZRVEvent>(manager->backgroundDatabaseConnection(), uuid, ZRVEventsCollection);
        return saved && saved->state() == ZRVEventStateActive;
      },
      5));
  platform::runMainLoopUntil([] { return false; }, 0.3);
  settle();
  EXPECT_EQ(shown, 0) << "the drop-down's list opened";
  EXPECT_FALSE(gtk_widget_get_visible(list));
  g_signal_handlers_disconnect_by_data(list, &shown);
  EXPECT_FALSE(editorItem()) << "the editor closed";
}

// ---- The keyboard ----

// Where the focus is: the focused widget, its bounds in the panel, and what a person sees of it.
struct FocusStop {
  GtkWidget* widget = nullptr;
  std::string name;  // the nearest id or name among it and its ancestors
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, 0, 0);
  double opacity = 1;  // its own times its ancestors'
  bool inList = false;
};

FocusStop focusStop(GtkWidget* window) {
  FocusStop stop;
  stop.widget = gtk_window_get_focus(GTK_WINDOW(window));
  if (!stop.widget) return stop;
  for (GtkWidget* w = stop.widget; w; w = gtk_widget_get_parent(w)) {
    stop.opacity *= gtk_widget_get_opacity(w);
    // Our outlets' ids, not those of GTK's own templates ("button" inside a drop-down).
    const char* id = gtk_buildable_get_buildable_id(GTK_BUILDABLE(w));
    if (stop.name.empty() && id && std::any_of(id, id + strlen(id), [](char c) { return g_ascii_isupper(c); }))
      stop.name = id;
    if (g_strcmp0(id, "scrollView") == 0) stop.inList = true;
  }
  if (!gtk_widget_compute_bounds(stop.widget, window, &stop.bounds)) stop.bounds = GRAPHENE_RECT_INIT(-1, -1, 0, 0);
  return stop;
}

// Whether `a` comes before `b` as a person reads: a line above, or further left on the same line.
bool readsBefore(const graphene_rect_t& a, const graphene_rect_t& b) {
  const bool sameLine = a.origin.y < b.origin.y + b.size.height && b.origin.y < a.origin.y + a.size.height;
  return sameLine ? a.origin.x < b.origin.x : a.origin.y < b.origin.y;
}

// Tab visits what a person sees in reading order, round the panel and back to where it started:
// the toolbar, the items (whose buttons show while focused), and with an editor open its controls,
// the calendar staying closed, while the dimmed items take no focus. Shift+Tab goes back.
TEST_F(MainViewController, TabVisitsTheShownControlsInReadingOrder) {
  for (int i = 1; i <= 2; ++i) store(ZRVEventStateActive, clock.now().addingTimeInterval(i * 3 * kDay), "active");
  store(ZRVEventStateComplete, clock.now().addingTimeInterval(-kDay), "done");
  showWithHeight(600);
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XSetInputFocus(display, gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(panel->window()))), RevertToNone,
                 CurrentTime);
  XFlush(display);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(GTK_WINDOW(panel->window())); }, 5));
  GtkWidget* window = panel->window();
  GtkWidget* scrollView = controller->outlet("scrollView");
  auto press = [&](const char* key) {
    xdotool(std::string("key ") + key);
    platform::runMainLoopUntil([] { return false; }, 0.05);
    controller->list()->finishAnimations();
    EXPECT_TRUE(nextFrame(window));
    return focusStop(window);
  };
  // Tabs round the panel from `first` until it comes back; every stop is checked on the way. The
  // order goes back to the top once, from the end of the panel to its start.
  auto round = [&](GtkWidget* first) {
    std::vector<FocusStop> stops;
    int wraps = 0;
    for (int i = 0; i < 30; ++i) {
      FocusStop stop = press("Tab");
      SCOPED_TRACE(stop.name);
      if (!stop.widget || stop.widget == first) break;
      EXPECT_GT(stop.opacity, 0.99) << "shown";
      EXPECT_TRUE(gtk_widget_is_visible(stop.widget));
      EXPECT_TRUE(inside(stop.bounds, gtk_widget_get_width(window), gtk_widget_get_height(window))) << "in the panel";
      if (stop.inList)
        EXPECT_TRUE(inside(bounds(stop.widget, scrollView), gtk_widget_get_width(scrollView),
                           gtk_widget_get_height(scrollView)))
            << "in the list's visible part";
      if (!stops.empty() && !readsBefore(stops.back().bounds, stop.bounds)) ++wraps;
      stops.push_back(stop);
    }
    EXPECT_LE(wraps, 1) << "in reading order";
    return stops;
  };
  auto names = [](const std::vector<FocusStop>& stops) {
    std::vector<std::string> all;
    for (const auto& stop : stops) all.push_back(stop.name);
    return all;
  };

  GtkWidget* add = controller->outlet("addButton");
  ASSERT_TRUE(gtk_widget_grab_focus(add));
  auto stops = round(add);
  ASSERT_FALSE(stops.empty());
  // The completed item's buttons (archive, delete, share), then each active item's (edit, share).
  EXPECT_EQ(names(stops), (std::vector<std::string>{"optionsButton", "archiveButton", "actionButton", "shareButton",
                                                    "actionButton", "shareButton", "actionButton", "shareButton"}));
  EXPECT_EQ(focusStop(window).widget, add) << "round and back";

  // With an editor open: its controls in order, the calendar closed, the dimmed items passed by
  // (Save is off: the new event's date, today at midnight, is past).
  g_signal_emit_by_name(add, "clicked");
  settle();
  auto item = editorItem();
  ASSERT_TRUE(item);
  GtkWidget* name = item->editor()->outlet("eventNameTextField");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_is_ancestor(focusStop(window).widget, name); }, 5));
  xdotool("type Party");
  stops = round(focusStop(window).widget);
  EXPECT_EQ(names(stops), (std::vector<std::string>{"linkTextField", "eventDatePicker", "eventTimeHourSpinButton",
                                                    "eventTimeMinuteSpinButton", "skinCollectionPopUp", "cancelButton",
                                                    "addButton", "optionsButton"}));
  auto* picker = PellDatePicker::fromWidget(item->editor()->outlet("eventDatePicker"));
  EXPECT_FALSE(picker->isPopoverShown()) << "Tab into the date field opens no calendar";
  // Shift+Tab from the date field goes back to the link.
  ASSERT_TRUE(gtk_widget_grab_focus(picker->widget()));
  EXPECT_EQ(press("shift+Tab").name, "linkTextField");
  EXPECT_FALSE(picker->isPopoverShown());
}

// With more rows than the panel shows, Tab walks every row's controls in order, each scrolled into
// the list's view, and wraps from the last row to the toolbar; Shift+Tab walks back from the end.
// Page Down and Up, Home and End move the focus with the view, to a control that is in sight.
TEST_F(MainViewController, TabReachesEveryRowAndThePageKeysTakeTheFocusAlong) {
  constexpr std::size_t kRows = 30;
  for (std::size_t i = 1; i <= kRows; ++i)
    store(ZRVEventStateActive, clock.now().addingTimeInterval(double(i) * 3 * kDay), "event " + std::to_string(i));
  showWithHeight(500);
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XSetInputFocus(display, gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(panel->window()))), RevertToNone,
                 CurrentTime);
  XFlush(display);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(GTK_WINDOW(panel->window())); }, 5));
  GtkWidget* window = panel->window();
  GtkWidget* scrollView = controller->outlet("scrollView");
  const auto& list = controller->list();
  ASSERT_EQ(list->numberOfItemsInSection(1), kRows);
  GtkAdjustment* scroll = list->verticalAdjustment();
  auto press = [&](const char* key) {
    xdotool(std::string("key ") + key);
    platform::runMainLoopUntil([] { return false; }, 0.05);
    EXPECT_TRUE(nextFrame(window));
    return focusStop(window);
  };
  // The active row whose item holds the focused widget.
  auto rowOf = [&](GtkWidget* focused) -> std::optional<std::size_t> {
    for (std::size_t i = 0; focused && i < kRows; ++i)
      if (auto item = list->itemAtIndexPath({1, i}); item && gtk_widget_is_ancestor(focused, item->view()->widget()))
        return i;
    return std::nullopt;
  };
  // The stop is drawn, whole inside the list's visible part.
  auto seen = [&](const FocusStop& stop) {
    EXPECT_GT(stop.opacity, 0.99) << "shown";
    EXPECT_TRUE(
        inside(bounds(stop.widget, scrollView), gtk_widget_get_width(scrollView), gtk_widget_get_height(scrollView)))
        << stop.name << " at " << describe(bounds(stop.widget, scrollView)) << " is not in the list's view";
  };
  // Presses the key until the focus comes back to `end` (at most `limit` times); the rows visited,
  // in order, one entry per stop in a row.
  auto walk = [&](const char* key, GtkWidget* end, int limit) {
    std::vector<std::size_t> rows;
    for (int i = 0; i < limit; ++i) {
      FocusStop stop = press(key);
      if (!stop.widget || stop.widget == end) break;
      if (auto row = rowOf(stop.widget)) {
        SCOPED_TRACE("row " + std::to_string(*row) + ", " + stop.name);
        seen(stop);
        rows.push_back(*row);
      }
    }
    return rows;
  };
  struct Case {
    const char* label;
    const char* key;
    bool reverse;
  };
  GtkWidget* add = controller->outlet("addButton");
  for (const Case& c : {Case{"Tab", "Tab", false}, Case{"Shift+Tab", "shift+Tab", true}}) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(gtk_widget_grab_focus(add));
    gtk_adjustment_set_value(scroll, 0);
    const auto rows = walk(c.key, add, int(kRows) * 3 + 10);
    // Two stops in each row (edit, share), row after row.
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < kRows; ++i) expected.insert(expected.end(), 2, c.reverse ? kRows - 1 - i : i);
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(focusStop(window).widget, add) << "wrapped round to the toolbar";
  }

  // Tab pressed faster than the panel is drawn (held down): every press still moves one stop on.
  {
    SCOPED_TRACE("Tab held down");
    ASSERT_TRUE(gtk_widget_grab_focus(add));
    gtk_adjustment_set_value(scroll, 0);
    ASSERT_TRUE(nextFrame(window));
    constexpr std::size_t kTarget = 12;
    std::string keys = "key --delay 1";
    for (std::size_t i = 0; i < 1 + 2 * (kTarget + 1); ++i) keys += " Tab";  // options, then two per row
    xdotool(keys);
    platform::runMainLoopUntil([] { return false; }, 0.3);
    ASSERT_TRUE(nextFrame(window));
    FocusStop stop = focusStop(window);
    EXPECT_EQ(rowOf(stop.widget), kTarget) << stop.name;
    EXPECT_EQ(stop.name, "shareButton");
    seen(stop);
  }

  // The page keys, from a control in the first row.
  ASSERT_TRUE(gtk_widget_grab_focus(add));
  gtk_adjustment_set_value(scroll, 0);
  press("Tab");
  ASSERT_EQ(rowOf(press("Tab").widget), 0u);
  const double page = gtk_adjustment_get_page_size(scroll);
  struct PageCase {
    const char* key;
    std::function<bool(std::size_t)> row;  // the row the focus may be in
    const char* expected;
    const char* control = "actionButton";  // the row's first
  };
  // Where the row begins in the list's content.
  auto top = [&](std::size_t row) { return list->frameForItem({1, row})->origin.y; };
  const PageCase pages[] = {
      {"End", [&](std::size_t row) { return row == kRows - 1; }, "the last row"},
      {"Home", [&](std::size_t row) { return row == 0; }, "the first row"},
      {"Page_Down", [&](std::size_t row) { return row > 0 && top(row) >= page * 0.5; }, "a row a page down"},
      {"Page_Down", [&](std::size_t row) { return top(row) >= page * 1.5; }, "a row two pages down"},
      {"Page_Up", [&](std::size_t row) { return row > 0 && top(row) < page * 1.5; }, "a row a page up"},
      {"ctrl+End", [&](std::size_t row) { return row == kRows - 1; }, "the last row"},
      {"Page_Down", [&](std::size_t row) { return row == kRows - 1; }, "still the last row, at the end"},
      {"ctrl+Home", [&](std::size_t row) { return row == 0; }, "the first row"},
      {"Tab", [&](std::size_t row) { return row == 0; }, "the first row's second control", "shareButton"},
      {"Home", [&](std::size_t row) { return row == 0; }, "back to the first row's first control"},
  };
  for (const PageCase& c : pages) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.expected);
    FocusStop stop = press(c.key);
    auto row = rowOf(stop.widget);
    ASSERT_TRUE(row) << "the focus left the rows: " << stop.name;
    EXPECT_TRUE(c.row(*row)) << "row " << *row << " at " << gtk_adjustment_get_value(scroll);
    EXPECT_EQ(stop.name, c.control);
    seen(stop);
  }
}

// Escape closes what is open first: the options menu, then an editor (which asks first only
// when it has changes), then the panel (the close notification the application acts on).
TEST_F(MainViewController, EscapeClosesAPopUpThenTheEditorThenThePanel) {
  store(ZRVEventStateActive, clock.now().addingTimeInterval(3 * kDay), "active");
  showWithHeight(500);
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XSetInputFocus(display, gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(panel->window()))), RevertToNone,
                 CurrentTime);
  XFlush(display);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(GTK_WINDOW(panel->window())); }, 5));
  int closes = 0;
  auto center = platform::NotificationCenter::defaultCenter();
  auto observer = center->addObserver(std::string(ZRVCloseMainWindowNotification), nullptr, nullptr,
                                      [&](const platform::NotificationPtr&) { ++closes; });
  auto escape = [&] {
    xdotool("key Escape");
    platform::runMainLoopUntil([] { return false; }, 0.2);
    settle();
  };
  controller->optionsButtonDidPressed();
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_mapped(controller->optionsMenuPopover()); }, 5));
  escape();
  EXPECT_FALSE(gtk_widget_get_visible(controller->optionsMenuPopover()));
  EXPECT_EQ(closes, 0) << "only the menu closed";
  g_signal_emit_by_name(controller->outlet("addButton"), "clicked");
  settle();
  ASSERT_TRUE(editorItem());
  escape();
  EXPECT_FALSE(editorItem()) << "the unchanged new event's editor closed";
  EXPECT_FALSE(manager->isAnyEditingAddingEvent());
  EXPECT_EQ(closes, 0);
  escape();
  EXPECT_EQ(closes, 1) << "then the panel";
  center->removeObserver(observer);
}

// What an editor holds (its draft: its fields' text, read or not, the collection chosen, a field's
// message, the focus and the caret) stays while its row leaves sight and comes back, and while the
// list changes around it; Escape then still asks, as the draft differs from what is stored.
TEST_F(MainViewController, TheEditorsDraftOutlivesItsRowLeavingSightAndChangesAroundIt) {
  // Two collections, so that one can be chosen.
  const Value nature = collectionEntry("C1", "Nature", {skinEntry("S1", "forest")});
  const Value space = collectionEntry("C2", "Space", {skinEntry("S3", "moon")});
  writeBundle(dir.path(), Value(ValueArray{nature, space}), Value());
  ASSERT_TRUE(manager->syncSkins());
  store(ZRVEventStateActive, clock.now().addingTimeInterval(20), "due soon");
  for (int i = 1; i <= 12; ++i) store(ZRVEventStateActive, clock.now().addingTimeInterval(i * kDay), "later");
  auto edited = store(ZRVEventStateActive, clock.now().addingTimeInterval(6.5 * kDay), "stored name");
  showWithHeight(400);
  ASSERT_NO_FATAL_FAILURE(focusPanelWindow());
  ASSERT_TRUE(manager->editEvent(*stored(*edited)));
  settle();
  auto item = editorItem();
  ASSERT_TRUE(item && item->editor());
  auto editor = item->editor();
  GtkWidget* name = editor->outlet("eventNameTextField");
  GtkWidget* link = editor->outlet("linkTextField");
  GtkWidget* hour = editor->outlet("eventTimeHourSpinButton");
  GtkWidget* collections = editor->outlet("skinCollectionPopUp");
  GtkWidget* window = panel->window();

  // The draft, with real keys: a name, a link that is no web address (Return refuses it with a
  // message), the hour, the second collection; last the caret inside the name.
  // The X server hands GTK the click and the keys in order; `landed` tells when the last of them
  // has been taken (a busy machine can take longer than any fixed pause).
  auto typeInto = [&](GtkWidget* field, const std::string& keys, const std::string& text,
                      const std::function<bool()>& landed) {
    ASSERT_TRUE(click(field, gtk_widget_get_width(field) / 2.0, gtk_widget_get_height(field) / 2.0));
    xdotool("key " + keys);
    if (!text.empty()) xdotool("type --delay 20 '" + text + "'");
    ASSERT_TRUE(platform::runMainLoopUntil(landed, 10)) << "the keys " << keys << " " << text;
  };
  auto holds = [](GtkWidget* field, const char* text) {
    return [field, text] { return std::string_view(gtk_editable_get_text(GTK_EDITABLE(field))) == text; };
  };
  ASSERT_NO_FATAL_FAILURE(typeInto(name, "ctrl+a", "Draft", holds(name, "Draft")));
  ASSERT_NO_FATAL_FAILURE(typeInto(link, "ctrl+a", "not a link", holds(link, "not a link")));
  GtkWidget* hourText = GTK_WIDGET(gtk_editable_get_delegate(GTK_EDITABLE(hour)));
  ASSERT_TRUE(click(hourText, 4, gtk_widget_get_height(hourText) / 2.0));
  xdotool("key ctrl+a");
  xdotool("type --delay 20 21");
  gtk_drop_down_set_selected(GTK_DROP_DOWN(collections), 1);
  xdotool("key Return");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_visible(editor->linkMessage()); }, 5));
  ASSERT_NO_FATAL_FAILURE(typeInto(name, "End Left Left", "", [&] {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    return focus && gtk_widget_is_ancestor(focus, name) && gtk_editable_get_position(GTK_EDITABLE(name)) == 3;
  }));
  const std::string space3 = "S3";

  auto checkDraft = [&](const char* after) {
    SCOPED_TRACE(after);
    EXPECT_EQ(editorItem(), item) << "the same editor";
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(name)), "Draft");
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(link)), "not a link");
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(hour)), "21");
    EXPECT_EQ(gtk_drop_down_get_selected(GTK_DROP_DOWN(collections)), 1u);
    ASSERT_TRUE(editor->event());
    EXPECT_EQ(editor->event()->name(), "Draft");
    EXPECT_EQ(editor->event()->skinId(), space3);
    EXPECT_TRUE(gtk_widget_get_visible(editor->linkMessage()));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(editor->linkMessage())),
                 std::string(ZRVMainEditEventController::kLinkRefusedMessage).c_str());
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    EXPECT_TRUE(focus && gtk_widget_is_ancestor(focus, name)) << focusStop(window).name;
    EXPECT_EQ(gtk_editable_get_position(GTK_EDITABLE(name)), 3);
    EXPECT_TRUE(editor->isKeyMonitorStarted());
  };
  ASSERT_NO_FATAL_FAILURE(checkDraft("typing"));

  GtkAdjustment* scroll = controller->list()->verticalAdjustment();
  // Whether any of the editor's row is in the list's sight, or all of it.
  auto rowShown = [&](bool whole) {
    GtkWidget* list = controller->outlet("scrollView");
    graphene_rect_t r;
    if (!gtk_widget_compute_bounds(item->view()->widget(), list, &r)) return false;
    const double bottom = r.origin.y + r.size.height;
    return whole ? r.origin.y >= 0 && bottom <= gtk_widget_get_height(list)
                 : bottom > 0 && r.origin.y < gtk_widget_get_height(list);
  };
  auto other = manager->database()->newConnection();
  auto writeElsewhere = [&](const std::shared_ptr<ZRVEvent>& event) {
    ASSERT_TRUE(other->readWriteWithBlock(
        [&](DizEvozidizReadWriteTransaction& t) { t.setObject(Value(event), *event->uuid(), ZRVEventsCollection); }));
    ASSERT_TRUE(caughtUp(other));
    settle();
  };
  struct Change {
    const char* label;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"the wheel scrolled its row out of sight and back",
       [&] {
         ASSERT_TRUE(wheelUntil(5, [&] { return !rowShown(false); })) << gtk_adjustment_get_value(scroll);
         settle();
         ASSERT_TRUE(wheelUntil(4, [&] { return rowShown(true); })) << gtk_adjustment_get_value(scroll);
         settle();
       }},
      {"another event's countdown ended",
       [&] {
         clock.advance(30);
         scheduler->step();
         settle();
       }},
      {"its stored event changed elsewhere (as a sync writes)",
       [&] {
         auto changed = std::static_pointer_cast<ZRVEvent>(stored(*edited)->copy());
         changed->setName("synced name");
         writeElsewhere(changed);
       }},
      {"an event was added above it elsewhere",
       [&] { writeElsewhere(makeEvent(ZRVEventStateActive, clock.now().addingTimeInterval(kDay / 2), "new")); }},
      {"the panel was resized",
       [&] {
         panel->setContentSize({375, 620});
         ASSERT_TRUE(nextFrame(window));
         settle();
       }},
      {"the theme changed",
       [&] {
         g_object_set(gtk_settings_get_default(), "gtk-theme-name", "HighContrast", nullptr);
         ASSERT_TRUE(nextFrame(window));
         g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita", nullptr);
         ASSERT_TRUE(nextFrame(window));
       }},
      {"the skins changed",
       [&] {
         writeBundle(dir.path(),
                     Value(ValueArray{nature, space, collectionEntry("C3", "Sea", {skinEntry("S5", "ocean")})}),
                     Value());
         ASSERT_TRUE(manager->syncSkins());
         settle();
       }},
  };
  for (const Change& change : changes) {
    ASSERT_NO_FATAL_FAILURE(change.make()) << change.label;
    ASSERT_NO_FATAL_FAILURE(checkDraft(change.label));
  }

  // Escape asks at once, the link's message going on the way: the draft is not what is stored.
  ASSERT_TRUE(gtk_widget_get_visible(editor->linkMessage()));
  xdotool("key Escape");
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return editor->alert() && gtk_widget_get_mapped(editor->alert()); }, 5));
  EXPECT_FALSE(gtk_widget_get_visible(editor->linkMessage()));
  EXPECT_EQ(stored(*edited)->state(), ZRVEventStateEditing) << "nothing was dropped";
}

// The open editor is the person's until they save or drop it, whatever the store meets: where the
// store no longer holds its event being added or edited (a new event removed, an edited one set back
// to active, as a copy put in place without it or a carry rolled back leave it), the same editor
// stays with what was typed, and Save stores what it shows. The list used to ask the store, find no edit, empty the
// editor and give the keys to "+".
TEST_F(MainViewController, TheEditorKeepsItsTextWhenTheStoreNoLongerHoldsItsEdit) {
  const struct {
    const char* label;
    bool adding;
  } cases[] = {{"a new event removed from the store", true},
               {"an edited event set back to active in the store", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (int i = 1; i <= 3; ++i) store(ZRVEventStateActive, clock.now().addingTimeInterval(i * kDay), "later");
    auto edited = store(ZRVEventStateActive, clock.now().addingTimeInterval(2.5 * kDay), "Dentist");
    showWithHeight(700);
    ASSERT_NO_FATAL_FAILURE(focusPanelWindow());
    if (c.adding)
      g_signal_emit_by_name(controller->outlet("addButton"), "clicked");
    else
      g_signal_emit_by_name(itemAt(*controller->dataSource()->indexPathForEvent(*edited))->outlet("actionButton"),
                            "clicked");
    settle();
    auto item = editorItem();
    ASSERT_TRUE(item && item->editor()) << "no editor";
    auto editor = item->editor();
    const std::string key = *editor->event()->uuid();
    GtkWidget* name = editor->outlet("eventNameTextField");
    ASSERT_TRUE(click(name, gtk_widget_get_width(name) / 2.0, gtk_widget_get_height(name) / 2.0));
    xdotool("key ctrl+a");
    xdotool("type --delay 20 'Dentist at'");
    xdotool("key Left Left Left");
    ASSERT_TRUE(platform::runMainLoopUntil(
        [&] {
          return std::string(gtk_editable_get_text(GTK_EDITABLE(name))) == "Dentist at" &&
                 gtk_editable_get_position(GTK_EDITABLE(name)) == 7;
        },
        10))
        << "typed: " << gtk_editable_get_text(GTK_EDITABLE(name));

    // Another writer takes the edit out of the store.
    auto other = manager->database()->newConnection();
    auto setBack = std::static_pointer_cast<ZRVEvent>(stored(*edited)->copy());
    setBack->setState(ZRVEventStateActive);
    ASSERT_TRUE(other->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
      if (c.adding)
        t.removeObjectForKey(key, ZRVEventsCollection);
      else
        t.setObject(Value(setBack), key, ZRVEventsCollection);
    }));
    ASSERT_TRUE(caughtUp(other));
    settle();
    auto back = stored(*edited);
    ASSERT_TRUE(back);
    if (!c.adding) ASSERT_EQ(back->state(), std::uint64_t(ZRVEventStateActive)) << "the store still holds the edit";
    EXPECT_EQ(editorItem(), item) << "not the same editor";
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(name)), "Dentist at") << "what was typed is gone";
    ASSERT_TRUE(editor->event());
    EXPECT_EQ(*editor->event()->uuid(), key);
    // (The list takes this change in two batches, the row going and coming back: GTK takes the keys
    // out of the editor hidden between them, and they do not come back yet. The store's file put in
    // place, which the list reads again whole, keeps them: the program's tests drive that.)
    const std::string typed = "Dentist at";
    // Save stores what the editor shows.
    gtk_editable_set_text(GTK_EDITABLE(PellDatePicker::fromWidget(editor->outlet("eventDatePicker"))->entry()),
                          "2031-05-01");
    editor->acceptButtonDidPressed();
    settle();
    EXPECT_FALSE(editorItem()) << "the editor stayed after Save";
    auto saved = storedObject<ZRVEvent>(manager->backgroundDatabaseConnection(), key, ZRVEventsCollection);
    ASSERT_TRUE(saved) << "Save stored nothing";
    EXPECT_EQ(saved->name(), std::optional<std::string>(typed));
    EXPECT_EQ(saved->state(), std::uint64_t(ZRVEventStateActive));
    EXPECT_FALSE(manager->openEdit());
    EXPECT_FALSE(manager->unstoredEvent());
    // The next case on an empty store.
    ASSERT_TRUE(manager->backgroundDatabaseConnection()->readWriteWithBlock(
        [](DizEvozidizReadWriteTransaction& t) { t.removeAllObjectsInCollection(std::string(ZRVEventsCollection)); }));
    settle();
  }
}

// A save the store refuses (here because another program wrote objects of a newer version of Zorvel
// into the file meanwhile; a damaged file, a read-only folder or a full disk refuse it alike) leaves
// the editor open with what was typed, and the editor says why on a line above its buttons, in the
// panel's own surface; the row grows to show it whole. Real keys throughout.
TEST_F(MainViewController, ARefusedSaveKeepsTheEditorWithWhatWasTypedAndSaysWhy) {
  for (int i = 1; i <= 4; ++i) store(ZRVEventStateActive, clock.now().addingTimeInterval(i * kDay), "later");
  auto edited = store(ZRVEventStateActive, clock.now().addingTimeInterval(2.5 * kDay), "Dentist");
  showWithHeight(500);
  ASSERT_NO_FATAL_FAILURE(focusPanelWindow());
  g_signal_emit_by_name(itemAt(*controller->dataSource()->indexPathForEvent(*edited))->outlet("actionButton"),
                        "clicked");
  settle();
  auto item = editorItem();
  ASSERT_TRUE(item && item->editor()) << "the edit button opened no editor";
  auto editor = item->editor();
  GtkWidget* name = editor->outlet("eventNameTextField");
  ASSERT_TRUE(click(name, gtk_widget_get_width(name) / 2.0, gtk_widget_get_height(name) / 2.0));
  xdotool("key ctrl+a");
  xdotool("type --delay 20 'Dentist at nine'");
  ASSERT_TRUE(platform::runMainLoopUntil(
      [&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(name))) == "Dentist at nine"; }, 5));

  // Another program writes a newer version's object; once read, the store takes no more writes.
  auto newer = makeEvent(ZRVEventStateActive, clock.now().addingTimeInterval(9 * kDay), "newer");
  auto other = manager->database()->newConnection();
  ASSERT_TRUE(other->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
    t.setObject(Value(platform::make<NewerVersionOf>(newer)), *newer->uuid(), ZRVEventsCollection);
  }));
  ASSERT_TRUE(caughtUp(other));
  static_cast<void>(
      storedObject<ZRVModelObject>(manager->mainDatabaseConnection(), *newer->uuid(), ZRVEventsCollection));
  ASSERT_TRUE(manager->hasMetObjectsOfANewerVersion());
  xdotool("key Return");
  GtkWidget* line = editor->refusalMessage();
  ASSERT_TRUE(line);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_visible(line); }, 5)) << "the editor says nothing";
  settle();
  const std::string said = gtk_label_get_text(GTK_LABEL(line));
  EXPECT_EQ(said.rfind("The event was not saved: a newer version of Zorvel wrote the data file", 0), 0u) << said;
  EXPECT_EQ(editorItem(), item) << "the editor closed";
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(name)), "Dentist at nine") << "what was typed is gone";
  EXPECT_EQ(stored(*edited)->name(), std::optional<std::string>("Dentist"));
  // A line of the editor, above its buttons and below the countdown, whole in the row, which the
  // panel shows whole.
  GtkWidget* row = item->view()->widget();
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_height(row) == item->preferredHeight(); }, 5));
  settle();
  EXPECT_EQ(GTK_WIDGET(gtk_widget_get_native(line)), panel->window()) << "drawn in the panel's own surface";
  const graphene_rect_t shown = bounds(line, row);
  EXPECT_TRUE(inside(shown, gtk_widget_get_width(row), gtk_widget_get_height(row))) << describe(shown);
  const graphene_rect_t save = bounds(editor->outlet("acceptButton"), row);
  EXPECT_LE(shown.origin.y + shown.size.height, save.origin.y) << "not above the buttons";
  const graphene_rect_t counter = bounds(editor->outlet("countersView"), row);
  EXPECT_GE(shown.origin.y, counter.origin.y + counter.size.height) << "over the countdown";
  GtkWidget* list = controller->outlet("scrollView");
  EXPECT_TRUE(inside(bounds(row, list), gtk_widget_get_width(list), gtk_widget_get_height(list)))
      << "the panel does not show the whole row: " << describe(bounds(row, list));
  EXPECT_TRUE(saveScreenshot(row, "editor-save-refused")) << "no screenshot";

  // Its keys go on: typing, and Escape, which takes the line away first; the editor stays.
  xdotool("type --delay 20 ' sharp'");
  xdotool("key Escape");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !gtk_widget_get_visible(line); }, 5)) << "Escape did nothing";
  EXPECT_EQ(editorItem(), item);
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(name)), "Dentist at nine sharp");
  EXPECT_TRUE(editor->isKeyMonitorStarted());
}

// Where the data file cannot be written and the start has said so (here the store's connection
// refuses every write, as SQLite does a read-only file), "+" opens the editor at the top of the list
// all the same, the other rows dimmed, and a pencil opens its event's editor in its row: the
// database manager keeps the event the store did not take. A save then refused keeps the editor
// with what was typed and says why on its line, with no other notice; Cancel closes it and leaves
// the list as it was, nothing written. "+" used to open no editor and bring a second dialog.
TEST_F(MainViewController, WhereTheDataCannotBeWrittenPlusAndThePencilOpenTheEditorAndASaveSaysWhy) {
  auto first = store(ZRVEventStateActive, clock.now().addingTimeInterval(2 * kDay), "First");
  auto second = store(ZRVEventStateActive, clock.now().addingTimeInterval(4 * kDay), "Second");
  show();
  const auto rowsBefore = shownKeys();
  int result = SQLITE_ERROR;
  manager->backgroundDatabaseConnection()->readWithBlock([&](DizEvozidizReadTransaction&) {
    result = sqlite3_exec(DizInternal(*manager->backgroundDatabaseConnection()).db, "PRAGMA query_only = 1;", nullptr,
                          nullptr, nullptr);
  });
  ASSERT_EQ(result, SQLITE_OK);
  manager->unwritableDataTold();
  int posted = 0;
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(ZRVDatabaseManagerWriteFailedNotification), manager, nullptr,
      [&](const platform::NotificationPtr&) { ++posted; });

  // "+": the editor at the top, the others dimmed.
  g_signal_emit_by_name(controller->outlet("addButton"), "clicked");
  settle();
  ASSERT_EQ(controller->list()->identifierAt({1, 0}), ZRVMainEditItemIdentifier) << "\"+\" opened no editor";
  auto item = editorItem();
  ASSERT_TRUE(item && item->editor() && item->editor()->event());
  ASSERT_TRUE(manager->unstoredEvent());
  EXPECT_EQ(item->editor()->event()->uuid(), manager->unstoredEvent()->uuid());
  auto below = itemAt({1, 1});
  ASSERT_TRUE(below);
  EXPECT_EQ(gtk_widget_get_opacity(below->dimView()->widget()), 1.0) << "the other rows are not dimmed";
  EXPECT_EQ(controller->list()->numberOfItemsInSection(1), rowsBefore[1].size() + 1);
  EXPECT_FALSE(gtk_widget_get_visible(controller->outlet("addFirstEventImageView")));
  EXPECT_FALSE(gtk_widget_get_has_tooltip(controller->outlet("addButton"))) << "\"+\"'s tooltip covers the editor";

  // A name and a date, Save: refused, said on the editor's line; what was typed stays.
  auto editor = item->editor();
  gtk_editable_set_text(GTK_EDITABLE(editor->outlet("eventNameTextField")), "Typed");
  gtk_editable_set_text(GTK_EDITABLE(PellDatePicker::fromWidget(editor->outlet("eventDatePicker"))->entry()),
                        "2031-05-01");
  editor->acceptButtonDidPressed();
  settle();
  GtkWidget* line = editor->refusalMessage();
  ASSERT_TRUE(line);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_visible(line); }, 5)) << "the editor says nothing";
  const std::string said = gtk_label_get_text(GTK_LABEL(line));
  EXPECT_EQ(
      said.rfind("The event was not saved: the data file cannot be written (it, or its folder, is read-only).", 0), 0u)
      << said;
  EXPECT_EQ(editorItem(), item) << "the editor closed";
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(editor->outlet("eventNameTextField"))), "Typed");
  EXPECT_TRUE(saveScreenshot(item->view()->widget(), "editor-unwritable-save-refused")) << "no screenshot";

  // Cancel: the list as it was.
  editor->cancelButtonDidPressed();
  settle();
  EXPECT_FALSE(manager->unstoredEvent());
  EXPECT_FALSE(editorItem()) << "the editor stayed";
  EXPECT_EQ(shownKeys(), rowsBefore);
  below = itemAt({1, 0});
  ASSERT_TRUE(below);
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_opacity(below->dimView()->widget()) == 0; }, 5))
      << "the rows stayed dimmed";

  // The pencil: the event's editor in its row; Cancel gives the row back.
  auto at = controller->dataSource()->indexPathForEvent(*second);
  ASSERT_TRUE(at);
  g_signal_emit_by_name(itemAt(*at)->outlet("actionButton"), "clicked");
  settle();
  EXPECT_EQ(controller->list()->identifierAt(*at), ZRVMainEditItemIdentifier) << "the pencil opened no editor";
  item = editorItem();
  ASSERT_TRUE(item && item->editor() && item->editor()->event());
  EXPECT_EQ(item->editor()->event()->uuid(), second->uuid());
  item->editor()->cancelButtonDidPressed();
  settle();
  EXPECT_FALSE(editorItem());
  EXPECT_EQ(shownKeys(), rowsBefore);

  ASSERT_TRUE(flushMainQueue());
  EXPECT_EQ(posted, 0) << "a refusal the start had told was told again";
  platform::NotificationCenter::defaultCenter()->removeObserver(token);
  EXPECT_EQ(stored(*first)->state(), std::uint64_t(ZRVEventStateActive));
  EXPECT_EQ(stored(*second)->state(), std::uint64_t(ZRVEventStateActive));
  EXPECT_EQ(storedEvents(manager->backgroundDatabaseConnection()).size(), 2u) << "something was written";
}

// The note that a new event's time has passed is a line of the editor under its fields, in the
// panel's own surface, clear of the skin picker, and still there after a scroll; messages that need
// more room than the skin preview gives up make the row (and the panel) higher, and give it back
// when they go.
TEST_F(MainViewController, TheTimeNoteIsALineOfTheEditorUnderItsFields) {
  for (int i = 1; i <= 8; ++i) store(ZRVEventStateActive, clock.now().addingTimeInterval(i * kDay), "later");
  showWithHeight(500);
  g_signal_emit_by_name(controller->outlet("addButton"), "clicked");
  settle();
  auto item = editorItem();
  ASSERT_TRUE(item && item->editor());
  auto editor = item->editor();
  GtkWidget* window = panel->window();
  GtkWidget* row = item->view()->widget();
  GtkWidget* note = editor->timeMessage();
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_mapped(note); }, 5));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(note)),
               std::string(ZRVMainEditEventController::kTimePassedMessage).c_str());
  // No surface shows but the panel's.
  std::function<bool(GtkWidget*)> popoverShown = [&](GtkWidget* widget) {
    if (GTK_IS_POPOVER(widget) && gtk_widget_get_visible(widget)) return true;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
      if (popoverShown(child)) return true;
    return false;
  };
  auto checkNote = [&](const char* when) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(nextFrame(window));
    EXPECT_TRUE(gtk_widget_get_mapped(note));
    EXPECT_EQ(GTK_WIDGET(gtk_widget_get_native(note)), window) << "drawn in the panel's own surface";
    EXPECT_FALSE(popoverShown(window));
    const graphene_rect_t line = bounds(note, row);
    EXPECT_TRUE(inside(line, gtk_widget_get_width(row), gtk_widget_get_height(row))) << describe(line);
    const graphene_rect_t fields = bounds(editor->outlet("eventTimePicker"), row);
    EXPECT_GE(line.origin.y, fields.origin.y + fields.size.height) << "under the fields";
    for (const char* name : {"skinCollectionPopUp", "prevSkinButton", "pageControllerView", "nextSkinButton"}) {
      graphene_rect_t control = bounds(editor->outlet(name), row);
      EXPECT_FALSE(graphene_rect_intersection(&line, &control, nullptr)) << "over " << name << " " << describe(line);
    }
  };
  ASSERT_NO_FATAL_FAILURE(checkNote("opened"));
  EXPECT_EQ(gtk_widget_get_height(row), *ZRVMainEditCollectionViewItem::height()) << "the note fits in the row";
  auto rowOutOfSight = [&] {
    graphene_rect_t r = bounds(row, controller->outlet("scrollView"));
    return r.origin.y + r.size.height <= 0 || r.origin.y >= gtk_widget_get_height(controller->outlet("scrollView"));
  };
  ASSERT_TRUE(wheelUntil(5, rowOutOfSight));
  ASSERT_TRUE(wheelUntil(4, [&] { return gtk_adjustment_get_value(controller->list()->verticalAdjustment()) == 0; }));
  settle();
  ASSERT_NO_FATAL_FAILURE(checkNote("after a scroll away and back"));

  // More messages than the preview's room: the name's, the link's and the date's too.
  gtk_editable_set_text(GTK_EDITABLE(editor->outlet("eventNameTextField")), "x");
  gtk_editable_set_text(GTK_EDITABLE(editor->outlet("eventNameTextField")), "");
  gtk_editable_set_text(GTK_EDITABLE(editor->outlet("linkTextField")), "not a link");
  gtk_editable_set_text(GTK_EDITABLE(PellDatePicker::fromWidget(editor->outlet("eventDatePicker"))->entry()),
                        "next tuesday");
  editor->acceptButtonDidPressed();
  for (GtkWidget* message : {editor->nameMessage(), editor->linkMessage(), editor->dateMessage(), note})
    EXPECT_TRUE(gtk_widget_get_visible(message)) << gtk_buildable_get_buildable_id(GTK_BUILDABLE(message));
  ASSERT_TRUE(platform::runMainLoopUntil(
      [&] { return gtk_widget_get_height(row) > *ZRVMainEditCollectionViewItem::height(); }, 5))
      << "the row grew";
  settle();
  GtkWidget* list = controller->outlet("scrollView");
  EXPECT_EQ(gtk_widget_get_height(row), item->preferredHeight());
  EXPECT_TRUE(inside(bounds(row, list), gtk_widget_get_width(list), gtk_widget_get_height(list)))
      << "the panel shows the whole row: " << describe(bounds(row, list));
  for (const char* name : kEditorControls) {
    const graphene_rect_t control = bounds(editor->outlet(name), row);
    EXPECT_TRUE(inside(control, gtk_widget_get_width(row), gtk_widget_get_height(row))) << name;
  }
  for (GtkWidget* message : {editor->nameMessage(), editor->linkMessage(), editor->dateMessage(), note}) {
    const graphene_rect_t line = bounds(message, row);
    EXPECT_TRUE(inside(line, gtk_widget_get_width(row), gtk_widget_get_height(row))) << describe(line);
  }
  // Escape takes them away: the row is as high as before.
  ASSERT_NO_FATAL_FAILURE(focusPanelWindow());
  xdotool("key Escape");
  ASSERT_TRUE(platform::runMainLoopUntil(
      [&] { return gtk_widget_get_height(row) == *ZRVMainEditCollectionViewItem::height(); }, 5))
      << gtk_widget_get_height(row);
  EXPECT_FALSE(gtk_widget_get_visible(editor->linkMessage()));
}

// The pop-up surfaces of ours shown on the screen now (popovers, menus, tooltips): the viewable
// top-level X windows that are surfaces of our display and belong to no window.
std::vector<GtkWidget*> shownPopUps(GdkDisplay* display) {
  std::vector<GtkWidget*> popUps;
  Display* x = gdk_x11_display_get_xdisplay(display);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return popUps;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    GdkSurface* surface = gdk_x11_surface_lookup_for_display(GDK_X11_DISPLAY(display), children[i]);
    GtkNative* native = surface ? gtk_native_get_for_surface(surface) : nullptr;
    if (native && !GTK_IS_WINDOW(native)) popUps.push_back(GTK_WIDGET(native));
  }
  if (children) XFree(children);
  return popUps;
}

// How many pixels of the outer `band` pixels of a pop-up's surface the screen shows black (where a
// display that composites nothing shows what the pop-up left transparent), and how many it shows.
std::pair<int, int> blackEdgePixels(GtkWidget* popUp, int band) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(popUp));
  Display* x = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  const Window window = gdk_x11_surface_get_xid(surface);
  XWindowAttributes attributes;
  int left = 0, top = 0;
  Window child = 0;
  if (!XGetWindowAttributes(x, window, &attributes) ||
      !XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &left, &top, &child))
    return {0, 0};
  XImage* image = XGetImage(x, DefaultRootWindow(x), left, top, unsigned(attributes.width), unsigned(attributes.height),
                            AllPlanes, ZPixmap);
  if (!image) return {0, 0};
  int black = 0, edge = 0;
  for (int py = 0; py < attributes.height; ++py)
    for (int px = 0; px < attributes.width; ++px) {
      if (px >= band && py >= band && px < attributes.width - band && py < attributes.height - band) continue;
      ++edge;
      const unsigned long pixel = XGetPixel(image, px, py);
      if (((pixel >> 16) & 0xff) < 8 && ((pixel >> 8) & 0xff) < 8 && (pixel & 0xff) < 8) ++black;
    }
  XDestroyImage(image);
  return {black, edge};
}

// Where the display composites nothing, what a pop-up leaves transparent shows black: the pop-ups
// (the options menu, the share picker, a tooltip) are drawn square there, without the popovers'
// arrow and shadow, so that no pixel of their frame is black. Once a compositing manager runs
// (xcompmgr, started and stopped while the panel is up) they take GTK's rounded look again, and
// lose it when it stops.
TEST_F(MainViewController, PopUpsAreSquareWhereTheDisplayIsNotComposited) {
  store(ZRVEventStateActive, clock.now().addingTimeInterval(3 * kDay), "Party");
  showWithHeight(500);
  GdkDisplay* display = gtk_widget_get_display(panel->window());
  ASSERT_FALSE(gdk_display_is_composited(display)) << "Xvfb without a compositing manager";
  ASSERT_NO_FATAL_FAILURE(focusPanelWindow());
  auto item = itemAt({1, 0});
  ASSERT_TRUE(item);
  struct PopUp {
    const char* label;
    std::function<void()> open;
    std::function<void()> close;
  };
  const PopUp popUps[] = {
      {"a tooltip",
       [&] {
         GtkWidget* add = controller->outlet("addButton");
         ASSERT_TRUE(movePointer(add, gtk_widget_get_width(add) / 2.0, gtk_widget_get_height(add) / 2.0));
         ASSERT_TRUE(movePointer(add, gtk_widget_get_width(add) / 2.0 + 2, gtk_widget_get_height(add) / 2.0 + 1));
       },
       [&] { ASSERT_TRUE(movePointer(panel->window(), 200, 300)); }},
      {"the options menu", [&] { controller->optionsButtonDidPressed(); },
       [&] { gtk_popover_popdown(GTK_POPOVER(controller->optionsMenuPopover())); }},
      {"the share picker", [&] { item->shareButtonDidTapped(); },
       [&] { gtk_popover_popdown(GTK_POPOVER(controller->shareController()->picker())); }},
  };
  for (const PopUp& p : popUps) {
    SCOPED_TRACE(p.label);
    p.open();
    GtkWidget* shown = nullptr;
    ASSERT_TRUE(platform::runMainLoopUntil(
        [&] {
          const auto all = shownPopUps(display);
          shown = all.empty() ? nullptr : all.front();
          return shown != nullptr;
        },
        10))
        << "not shown";
    ASSERT_TRUE(nextFrame(shown));
    ASSERT_TRUE(nextFrame(shown));
    EXPECT_TRUE(gtk_widget_has_css_class(shown, "uncomposited"));
    if (GTK_IS_POPOVER(shown)) EXPECT_FALSE(gtk_popover_get_has_arrow(GTK_POPOVER(shown)));
    const auto [black, edge] = blackEdgePixels(shown, 3);
    EXPECT_GT(edge, 0);
    EXPECT_EQ(black, 0) << "of " << edge << " pixels along the frame";
    p.close();
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return shownPopUps(display).empty(); }, 5)) << "not closed";
  }

  // Where a compositing manager runs (xcompmgr), a display reads as composited (GTK 4.8 reads it as
  // it opens the display): a pop-up there keeps GTK's rounded look with its arrow, and the manager
  // draws its shadow over the window below, black nowhere.
  GError* error = nullptr;
  const char* const argv[] = {"xcompmgr", nullptr};
  GSubprocess* manager = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, &error);
  ASSERT_TRUE(manager) << "xcompmgr: " << error->message;
  GdkDisplay* composited = nullptr;
  const bool opened = platform::runMainLoopUntil(
      [&] {
        GdkDisplay* candidate = gdk_display_open(gdk_display_get_name(display));
        if (candidate && gdk_display_is_composited(candidate)) composited = candidate;
        if (candidate && !composited) gdk_display_close(candidate);
        return composited != nullptr;
      },
      10);
  if (opened) {
    SCOPED_TRACE("composited");
    GtkWidget* window = gtk_window_new();
    gtk_window_set_display(GTK_WINDOW(window), composited);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 300);
    GtkWidget* button = gtk_button_new_with_label("Options");
    gtk_widget_set_valign(button, GTK_ALIGN_START);
    gtk_window_set_child(GTK_WINDOW(window), button);
    gtk_window_present(GTK_WINDOW(window));
    EXPECT_TRUE(nextFrame(window));
    GtkWidget* popover = gtk_popover_new();
    gtk_popover_set_child(GTK_POPOVER(popover), gtk_label_new("A pop-up"));
    gtk_widget_set_parent(popover, button);
    gtk_popover_popup(GTK_POPOVER(popover));
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return !shownPopUps(composited).empty(); }, 5)) << "not shown";
    EXPECT_TRUE(nextFrame(popover));
    EXPECT_TRUE(nextFrame(popover));
    EXPECT_FALSE(gtk_widget_has_css_class(popover, "uncomposited"));
    EXPECT_TRUE(gtk_popover_get_has_arrow(GTK_POPOVER(popover)));
    EXPECT_EQ(blackEdgePixels(popover, 3).first, 0);
    gtk_popover_popdown(GTK_POPOVER(popover));
    gtk_widget_unparent(popover);
    gtk_window_destroy(GTK_WINDOW(window));
    platform::runMainLoopUntil([] { return false; }, 0.2);
    gdk_display_close(composited);
  }
  g_subprocess_send_signal(manager, SIGTERM);
  g_subprocess_wait(manager, nullptr, nullptr);
  g_object_unref(manager);
  EXPECT_TRUE(opened) << "no display read as composited while xcompmgr ran";
}

// Under the pointer an archived item's buttons show, and nothing they cover is drawn under them.
TEST_F(MainViewController, HoveringAnArchivedItemShowsItsButtonsInPlaceOfWhatTheyCover) {
  auto event = makeEvent(ZRVEventStateArchived, clock.now().addingTimeInterval(-3 * kDay), "archived");
  event->setCreatedAt(clock.now().addingTimeInterval(-40 * kDay));
  event->setLink("https://example.org");
  ASSERT_TRUE(manager->saveEvent(event));
  ASSERT_TRUE(caughtUp(manager->backgroundDatabaseConnection()));
  showWithHeight(500);
  auto item = itemAt({2, 0});
  ASSERT_TRUE(item);
  GtkWidget* row = item->view()->widget();
  ASSERT_TRUE(movePointer(row, gtk_widget_get_width(row) / 2.0, gtk_widget_get_height(row) / 2.0));
  ASSERT_TRUE(
      platform::runMainLoopUntil([&] { return gtk_widget_get_opacity(item->outlet("actionButton")) == 1.0; }, 5));
  ASSERT_TRUE(nextFrame(panel->window()));
  // How opaque a widget is drawn inside the row.
  auto drawnOpacity = [&](GtkWidget* w) {
    double opacity = 1;
    for (; w && w != row; w = gtk_widget_get_parent(w)) opacity *= gtk_widget_get_opacity(w);
    return opacity;
  };
  for (const char* button : {"actionButton", "linkButton", "shareButton"}) {
    GtkWidget* b = item->outlet(button);
    ASSERT_TRUE(b && gtk_widget_is_visible(b) && drawnOpacity(b) > 0) << button;
    const graphene_rect_t br = bounds(b, row);
    for (const char* text : {"nameLabel", "dateLabel", "waitedLabel", "daysLabel"}) {
      SCOPED_TRACE(std::string(button) + " over " + text);
      GtkWidget* t = item->outlet(text);
      if (!gtk_widget_is_visible(t) || drawnOpacity(t) == 0 || !*gtk_label_get_text(GTK_LABEL(t))) continue;
      const graphene_rect_t tr = bounds(t, row);
      graphene_rect_t overlap;
      EXPECT_FALSE(graphene_rect_intersection(&br, &tr, &overlap) && overlap.size.width > 0.5 &&
                   overlap.size.height > 0.5)
          << "the button at " << describe(br) << " covers the text at " << describe(tr);
    }
  }
  // Away from the item, the waited time is back.
  ASSERT_TRUE(movePointer(panel->window(), 5, 5));
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return drawnOpacity(item->outlet("daysLabel")) == 1.0; }, 5));
}

// "+"'s tooltip hangs below it, over the list's first row, where the editor it opens lies: while
// that editor is open the tooltip stays away, with the pointer resting on "+" and moving a little
// there; once the editor has closed, it shows again.
TEST_F(MainViewController, TheAddButtonsTooltipNeverCoversTheEditorItOpened) {
  store(ZRVEventStateActive, clock.now().addingTimeInterval(3 * kDay), "Party");
  showWithHeight(500);
  GdkDisplay* display = gtk_widget_get_display(panel->window());
  GtkWidget* add = controller->outlet("addButton");
  const double x = gtk_widget_get_width(add) / 2.0, y = gtk_widget_get_height(add) / 2.0;
  auto tooltipShows = [&](double seconds) {
    return platform::runMainLoopUntil([&] { return !shownPopUps(display).empty(); }, seconds);
  };
  ASSERT_TRUE(movePointer(add, x, y));
  ASSERT_TRUE(movePointer(add, x + 2, y + 1));
  ASSERT_TRUE(tooltipShows(10)) << "resting on \"+\", its tooltip shows";
  xdotool("click 1");
  ASSERT_TRUE(waitForEditorSeenWhole());
  settle();
  for (const double dx : {0.0, 1.0, -1.0}) {
    ASSERT_TRUE(movePointer(add, x + dx, y + 1));
    EXPECT_FALSE(tooltipShows(1.5)) << "a tooltip shows over the new editor";
  }
  ASSERT_NO_FATAL_FAILURE(focusPanelWindow());
  xdotool("key Escape");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !editorItem(); }, 5));
  settle();
  ASSERT_TRUE(movePointer(add, x, y));
  ASSERT_TRUE(movePointer(add, x + 2, y + 1));
  EXPECT_TRUE(tooltipShows(10)) << "the tooltip is back once the editor has closed";
  ASSERT_TRUE(movePointer(panel->window(), 200, 300));
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return shownPopUps(display).empty(); }, 5));
}

std::vector<std::pair<std::string, std::string>> syncCatalogueSkins(const std::filesystem::path& bundle,
                                                                    ZRVDatabaseManager& manager);

// On the smallest rows the buttons shown under the pointer lie over the countdown: their plate hides
// it. The row is painted with the countdown and without it, and no pixel of the buttons' plate (its
// rounded ends' corners aside) differs, on every skin of the catalogue.
TEST_F(MainViewController, TheSmallestRowsButtonsHideTheCountdownUnderThem) {
  const auto skins = syncCatalogueSkins(dir.path(), *manager);
  ASSERT_GE(skins.size(), 8u);
  for (const auto& [skinId, skinName] : skins) {
    SCOPED_TRACE(skinName);
    auto event = makeEvent(ZRVEventStateActive, clock.now().addingTimeInterval(400 * kDay), "Far away");
    event->setSkinId(skinId);
    event->setLink("https://example.org");
    ASSERT_TRUE(manager->saveEvent(event));
    ASSERT_TRUE(caughtUp(manager->backgroundDatabaseConnection()));
    showWithHeight(500);
    ASSERT_EQ(ZRVMainCollectionViewItem::identifierForEvent(*event, clock.now()), ZRVMainTinyItemIdentifier);
    auto item = itemAt({1, 0});
    ASSERT_TRUE(item);
    GtkWidget* row = item->view()->widget();
    GtkWidget* root = mainView->view()->widget();
    ASSERT_TRUE(movePointer(row, gtk_widget_get_width(row) / 2.0, gtk_widget_get_height(row) / 2.0));
    ASSERT_TRUE(
        platform::runMainLoopUntil([&] { return gtk_widget_get_opacity(item->outlet("shareButton")) == 1.0; }, 5));
    graphene_rect_t plate = bounds(item->outlet("actionButton"), root);
    for (const char* button : {"linkButton", "shareButton"}) {
      const graphene_rect_t r = bounds(item->outlet(button), root);
      graphene_rect_union(&plate, &r, &plate);
    }
    const graphene_rect_t counters = bounds(item->outlet("countersView"), root);
    ASSERT_TRUE(graphene_rect_intersection(&plate, &counters, nullptr)) << "the buttons lie over the countdown";
    ASSERT_TRUE(nextFrame(panel->window()));
    const Painted with = paint(root);
    gtk_widget_set_opacity(item->outlet("countersView"), 0);
    ASSERT_TRUE(nextFrame(panel->window()));
    const Painted without = paint(root);
    gtk_widget_set_opacity(item->outlet("countersView"), 1);
    ASSERT_EQ(with.pixels.size(), without.pixels.size());
    ASSERT_GT(with.pixels.size(), 0u);
    constexpr int kCorner = 5;
    const int left = int(std::ceil(plate.origin.x)), top = int(std::ceil(plate.origin.y));
    const int right = int(plate.origin.x + plate.size.width), bottom = int(plate.origin.y + plate.size.height);
    int shownThrough = 0, measured = 0;
    for (int py = std::max(top, 0); py < std::min(bottom, with.height); ++py)
      for (int px = std::max(left, 0); px < std::min(right, with.width); ++px) {
        const bool corner =
            (px < left + kCorner || px >= right - kCorner) && (py < top + kCorner || py >= bottom - kCorner);
        if (corner) continue;
        ++measured;
        const std::size_t at = (std::size_t(py) * with.width + px) * 4;
        if (!std::equal(&with.pixels[at], &with.pixels[at] + 4, &without.pixels[at])) ++shownThrough;
      }
    EXPECT_GT(measured, 0);
    EXPECT_EQ(shownThrough, 0) << "pixels of the countdown show through the buttons' plate at " << describe(plate);
    (void)saveScreenshot(root, "smallest-row-buttons-" + skinName);
    ASSERT_TRUE(movePointer(panel->window(), 5, 5));
    ASSERT_TRUE(manager->deleteEvent(*event));
    ASSERT_TRUE(caughtUp(manager->backgroundDatabaseConnection()));
  }
}

// Nothing of the smallest rows' countdown shows beside the buttons' plate under the pointer either
// (a lone "0" of "01 + YEARS" left of the pencil read as "0 days"): the row under the pointer is
// painted the same with the countdown and without it, with the link button and without it, for
// years and for days.
TEST_F(MainViewController, NoPartOfTheSmallestRowsCountdownShowsBesideItsButtons) {
  struct Case {
    const char* label;
    const char* shot;
    double days;
    bool link;
  };
  const Case cases[] = {
      {"a year away, no link", "year", 400, false},
      {"a year away, a link", "year-link", 400, true},
      {"ten years away, no link", "ten-years", 3700, false},
      {"75 days away, no link", "days", 75.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto event = makeEvent(ZRVEventStateActive, clock.now().addingTimeInterval(c.days * kDay), "Far away");
    if (c.link) event->setLink("https://example.org");
    ASSERT_TRUE(manager->saveEvent(event));
    ASSERT_TRUE(caughtUp(manager->backgroundDatabaseConnection()));
    showWithHeight(500);
    ASSERT_EQ(ZRVMainCollectionViewItem::identifierForEvent(*event, clock.now()), ZRVMainTinyItemIdentifier);
    auto item = itemAt({1, 0});
    ASSERT_TRUE(item);
    GtkWidget* row = item->view()->widget();
    GtkWidget* root = mainView->view()->widget();
    GtkWidget* counters = item->outlet("countersView");
    ASSERT_TRUE(movePointer(row, 40, gtk_widget_get_height(row) / 2.0));
    ASSERT_TRUE(
        platform::runMainLoopUntil([&] { return gtk_widget_get_opacity(item->outlet("shareButton")) == 1.0; }, 5));
    ASSERT_TRUE(nextFrame(panel->window()));
    const Painted with = paint(root);
    (void)saveScreenshot(root, std::string("smallest-row-countdown-") + c.shot);
    const double opacity = gtk_widget_get_opacity(counters);
    gtk_widget_set_opacity(counters, 0);
    ASSERT_TRUE(nextFrame(panel->window()));
    const Painted without = paint(root);
    gtk_widget_set_opacity(counters, opacity);
    ASSERT_EQ(with.pixels.size(), without.pixels.size());
    ASSERT_GT(with.pixels.size(), 0u);
    const graphene_rect_t r = bounds(row, root);
    int shown = 0;
    for (int py = std::max(int(r.origin.y), 0); py < std::min(int(r.origin.y + r.size.height), with.height); ++py)
      for (int px = std::max(int(r.origin.x), 0); px < std::min(int(r.origin.x + r.size.width), with.width); ++px) {
        const std::size_t at = (std::size_t(py) * with.width + px) * 4;
        if (!std::equal(&with.pixels[at], &with.pixels[at] + 4, &without.pixels[at])) ++shown;
      }
    EXPECT_EQ(shown, 0) << "pixels of the countdown (\"" << item->labelText("daysCounterLabel") << " "
                        << item->labelText("daysYearsLabel") << "\") show under the pointer";
    // Away from the row, the countdown is back.
    ASSERT_TRUE(movePointer(panel->window(), 5, 5));
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_opacity(counters) == 1.0; }, 5));
    ASSERT_TRUE(manager->deleteEvent(*event));
    ASSERT_TRUE(caughtUp(manager->backgroundDatabaseConnection()));
  }
}

// Nor during the buttons' fade: in no frame of it, in or out, is any of the countdown drawn while
// any of the buttons' plate is (a countdown fading out as the plate faded in showed "01" of
// "01 + YEARS" beside the half-drawn plate). The opacities are read as each frame begins, so they
// are those the frame before was drawn with.
TEST_F(MainViewController, TheSmallestRowsButtonsFadeInAndOutOverABlank) {
  auto event = makeEvent(ZRVEventStateActive, clock.now().addingTimeInterval(400 * kDay), "Far away");
  event->setLink("https://example.org");
  ASSERT_TRUE(manager->saveEvent(event));
  ASSERT_TRUE(caughtUp(manager->backgroundDatabaseConnection()));
  showWithHeight(500);
  auto item = itemAt({1, 0});
  ASSERT_TRUE(item);
  ASSERT_EQ(item->reuseIdentifier(), ZRVMainTinyItemIdentifier);
  GtkWidget* row = item->view()->widget();
  struct Drawn {
    double countdown;
    double plate;
  };
  struct Recorder {
    ZRVMainCollectionViewItemPtr item;
    std::vector<Drawn> frames;
  };
  Recorder recorder{item, {}};
  const guint tick = gtk_widget_add_tick_callback(
      row,
      [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
        auto* r = static_cast<Recorder*>(data);
        double plate = 0;
        for (const char* button : {"actionButton", "linkButton", "shareButton"})
          plate = std::max(plate, gtk_widget_get_opacity(r->item->outlet(button)));
        r->frames.push_back({gtk_widget_get_opacity(r->item->outlet("countersView")), plate});
        return G_SOURCE_CONTINUE;
      },
      &recorder, nullptr);
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE, nullptr);
  GtkWidget* counters = item->outlet("countersView");
  GtkWidget* share = item->outlet("shareButton");
  ASSERT_TRUE(movePointer(row, 40, gtk_widget_get_height(row) / 2.0));
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_opacity(share) == 1.0; }, 5));
  ASSERT_TRUE(movePointer(panel->window(), 5, 5));
  EXPECT_TRUE(platform::runMainLoopUntil(
      [&] { return gtk_widget_get_opacity(counters) == 1.0 && gtk_widget_get_opacity(share) == 0.0; }, 5));
  ASSERT_TRUE(nextFrame(panel->window()));
  gtk_widget_remove_tick_callback(row, tick);
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  int fading = 0, both = 0;
  std::ostringstream seen;
  for (const Drawn& frame : recorder.frames) {
    if (frame.plate > 0 && frame.plate < 1) ++fading;
    if (frame.plate > 0 && frame.countdown > 0) {
      ++both;
      seen << " (countdown " << frame.countdown << ", plate " << frame.plate << ")";
    }
  }
  EXPECT_GT(fading, 0) << "no frame of the buttons' fade was drawn";
  EXPECT_EQ(both, 0) << "the countdown drawn beside the plate in " << both << " of " << recorder.frames.size()
                     << " frames:" << seen.str();
}

// A row given a new item where the pointer rests (its event changed, so the list reloads the row)
// keeps its buttons: GTK tells the new item of no entering until the pointer moves, and the
// countdown of "01 + YEARS" came back whole under the resting pointer, the plate gone until the
// pointer moved (and then snapping in). No frame drawn after the change shows the countdown of the
// row under the pointer, and its plate is back whole; the row above, which the pointer never
// touched, keeps its countdown.
TEST_F(MainViewController, ARowReloadedUnderTheRestingPointerKeepsItsButtons) {
  auto above = makeEvent(ZRVEventStateActive, clock.now().addingTimeInterval(300 * kDay), "Near");
  auto event = makeEvent(ZRVEventStateActive, clock.now().addingTimeInterval(400 * kDay), "Far away");
  event->setLink("https://example.org");
  ASSERT_TRUE(manager->saveEvent(above));
  ASSERT_TRUE(manager->saveEvent(event));
  ASSERT_TRUE(caughtUp(manager->backgroundDatabaseConnection()));
  showWithHeight(500);
  auto itemOf = [&](ZRVIndexPath at) {
    return std::dynamic_pointer_cast<ZRVMainCollectionViewItem>(controller->list()->itemAtIndexPath(at));
  };
  auto item = itemOf({1, 1});
  ASSERT_TRUE(item);
  ASSERT_EQ(item->reuseIdentifier(), ZRVMainTinyItemIdentifier);
  GtkWidget* row = item->view()->widget();
  ASSERT_TRUE(movePointer(row, 40, gtk_widget_get_height(row) / 2.0));
  ASSERT_TRUE(
      platform::runMainLoopUntil([&] { return gtk_widget_get_opacity(item->outlet("shareButton")) == 1.0; }, 5));
  // What each frame drew of the two rows, from the change on.
  struct Drawn {
    double countdown = 1;
    double plate = 0;
    double aboveCountdown = 1;
  };
  struct Recorder {
    std::function<ZRVMainCollectionViewItemPtr(ZRVIndexPath)> itemOf;
    std::vector<Drawn> frames;
  };
  Recorder recorder{itemOf, {}};
  GdkFrameClock* frameClock = gtk_widget_get_frame_clock(panel->window());
  ASSERT_TRUE(frameClock);
  const gulong painted = g_signal_connect(frameClock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                            auto* r = static_cast<Recorder*>(data);
                                            auto shown = r->itemOf({1, 1});
                                            auto near = r->itemOf({1, 0});
                                            if (!shown || !near || !gtk_widget_get_mapped(shown->view()->widget()))
                                              return;
                                            Drawn drawn;
                                            drawn.countdown = gtk_widget_get_opacity(shown->outlet("countersView"));
                                            for (const char* button : {"actionButton", "linkButton", "shareButton"})
                                              drawn.plate =
                                                  std::max(drawn.plate, gtk_widget_get_opacity(shown->outlet(button)));
                                            drawn.aboveCountdown = gtk_widget_get_opacity(near->outlet("countersView"));
                                            r->frames.push_back(drawn);
                                          }),
                                          &recorder);
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE, nullptr);
  auto changed = std::static_pointer_cast<ZRVEvent>(event->copy());
  changed->setLink("https://example.org/changed");
  ASSERT_TRUE(manager->saveEvent(changed));
  ASSERT_TRUE(caughtUp(manager->backgroundDatabaseConnection()));
  const bool settled = platform::runMainLoopUntil(
      [&] {
        auto now = itemOf({1, 1});
        return now && now->event() && now->event()->link() == changed->link() && !controller->list()->isAnimating() &&
               gtk_widget_get_opacity(now->outlet("shareButton")) == 1.0;
      },
      5);
  ASSERT_TRUE(nextFrame(panel->window()));
  g_signal_handler_disconnect(frameClock, painted);
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  auto now = itemOf({1, 1});
  ASSERT_TRUE(now);
  EXPECT_TRUE(settled) << "the row under the pointer shows its plate at "
                       << gtk_widget_get_opacity(now->outlet("shareButton")) << " and its countdown at "
                       << gtk_widget_get_opacity(now->outlet("countersView"));
  int countdownShown = 0;
  std::ostringstream seen;
  for (const Drawn& frame : recorder.frames) {
    EXPECT_EQ(frame.aboveCountdown, 1.0) << "the row the pointer never touched";
    if (frame.countdown > 0) {
      ++countdownShown;
      seen << " (countdown " << frame.countdown << ", plate " << frame.plate << ")";
    }
  }
  EXPECT_GT(recorder.frames.size(), 0u);
  EXPECT_EQ(countdownShown, 0) << "the countdown drawn under the resting pointer in " << countdownShown << " of "
                               << recorder.frames.size() << " frames:" << seen.str();
}

// A row shown under the resting pointer (a panel opened under it, the row reloaded under it) shows
// its buttons, and they go once the pointer leaves the panel in one move: GTK tells such a row of no
// entering and so of no leaving, and the buttons stayed until the pointer came back.
TEST_F(MainViewController, ARowsButtonsShownUnderTheRestingPointerGoWhenThePointerLeavesThePanel) {
  auto above = makeEvent(ZRVEventStateActive, clock.now().addingTimeInterval(300 * kDay), "Near");
  auto event = makeEvent(ZRVEventStateActive, clock.now().addingTimeInterval(400 * kDay), "Far away");
  ASSERT_TRUE(manager->saveEvent(above));
  ASSERT_TRUE(manager->saveEvent(event));
  ASSERT_TRUE(caughtUp(manager->backgroundDatabaseConnection()));
  auto itemOf = [&](ZRVIndexPath at) {
    return std::dynamic_pointer_cast<ZRVMainCollectionViewItem>(controller->list()->itemAtIndexPath(at));
  };
  auto buttonsShown = [&] {
    auto item = itemOf({1, 1});
    return item ? gtk_widget_get_opacity(item->outlet("shareButton")) : -1.0;
  };
  enum class Way { PanelOpened, RowReloaded };
  const struct {
    const char* label;
    Way way;
  } cases[] = {{"the panel opened under it", Way::PanelOpened}, {"the row reloaded under it", Way::RowReloaded}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_NO_FATAL_FAILURE(showWithHeight(500));
    auto item = itemOf({1, 1});
    ASSERT_TRUE(item);
    GtkWidget* row = item->view()->widget();
    const std::string onRow = screenPoint(row, 40, gtk_widget_get_height(row) / 2.0);
    const std::string beside = screenPoint(panel->window(), gtk_widget_get_width(panel->window()) + 80, 30);
    if (c.way == Way::PanelOpened) {
      // Closed, the pointer put where the row was, and opened again under it.
      gtk_widget_set_visible(panel->window(), FALSE);
      platform::runMainLoopUntil([] { return false; }, 0.3);
      xdotool("mousemove " + onRow);
      ASSERT_NO_FATAL_FAILURE(showWithHeight(500));
    } else {
      xdotool("mousemove " + onRow);
      ASSERT_TRUE(platform::runMainLoopUntil([&] { return buttonsShown() == 1.0; }, 5));
      auto changed = std::static_pointer_cast<ZRVEvent>(event->copy());
      changed->setName("Far away " + std::to_string(++n));
      ASSERT_TRUE(manager->saveEvent(changed));
      ASSERT_TRUE(caughtUp(manager->backgroundDatabaseConnection()));
      ASSERT_TRUE(platform::runMainLoopUntil(
          [&] {
            auto now = itemOf({1, 1});
            return now && now->event() && now->event()->name() == changed->name();
          },
          5));
    }
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return buttonsShown() == 1.0; }, 5))
        << "no buttons under the resting pointer: " << buttonsShown();
    // Straight out of the panel, beside it.
    xdotool("mousemove " + beside);
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return buttonsShown() == 0.0; }, 5))
        << "the buttons stayed with the pointer out of the panel: " << buttonsShown();
  }
}

// While an event is being added or edited the other rows are dimmed, and their buttons, which would
// do nothing, never show under the pointer, on every kind of row; those shown when the editor opens
// go, and come back once it has closed with the pointer still over the row.
TEST_F(MainViewController, DimmedRowsShowNoButtonsUnderThePointer) {
  struct Kind {
    const char* label;
    std::uint64_t state;
    double offset;
  };
  const Kind kinds[] = {
      {"Completed", ZRVEventStateComplete, -kDay}, {"Large", ZRVEventStateActive, 5 * 3600},
      {"Medium", ZRVEventStateActive, 3 * kDay},   {"Small", ZRVEventStateActive, 40 * kDay},
      {"Tiny", ZRVEventStateActive, 400 * kDay},   {"Archived", ZRVEventStateArchived, -3 * kDay},
  };
  std::vector<std::shared_ptr<ZRVEvent>> events;
  for (const Kind& kind : kinds)
    events.push_back(store(kind.state, clock.now().addingTimeInterval(kind.offset), kind.label));
  showWithHeight(1000);
  auto itemFor = [&](const ZRVEvent& event) -> ZRVMainCollectionViewItemPtr {
    auto at = controller->dataSource()->indexPathForEvent(event);
    return at ? itemAt(*at) : nullptr;
  };
  // The pointer over the row's middle, once GTK has seen it there.
  auto hover = [&](const ZRVMainCollectionViewItemPtr& item) {
    GtkWidget* row = item->view()->widget();
    return movePointer(row, gtk_widget_get_width(row) / 2.0, gtk_widget_get_height(row) / 2.0) &&
           platform::runMainLoopUntil([&] { return (gtk_widget_get_state_flags(row) & GTK_STATE_FLAG_PRELIGHT) != 0; },
                                      5) &&
           nextFrame(panel->window());
  };
  auto buttonsShown = [](const ZRVMainCollectionViewItemPtr& item) {
    return gtk_widget_get_opacity(item->outlet("actionButton")) > 0;
  };
  auto completed = itemFor(*events[0]);
  ASSERT_TRUE(completed);
  ASSERT_TRUE(hover(completed));
  ASSERT_TRUE(buttonsShown(completed)) << "a lit row's buttons show under the pointer";

  g_signal_emit_by_name(controller->outlet("addButton"), "clicked");
  settle();
  EXPECT_FALSE(buttonsShown(completed)) << "the buttons stayed as the row dimmed";
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    SCOPED_TRACE(kinds[i].label);
    auto item = itemFor(*events[i]);
    ASSERT_TRUE(item);
    ASSERT_TRUE(item->isDimmed());
    ASSERT_TRUE(hover(item));
    settle();
    EXPECT_FALSE(buttonsShown(item)) << "a dimmed row shows its buttons under the pointer";
  }

  // The editor closes with the pointer over a row: lit again, it shows its buttons.
  ASSERT_TRUE(hover(completed));
  auto editor = editorItem();
  ASSERT_TRUE(editor);
  editor->editor()->cancelButtonDidPressed();
  settle();
  EXPECT_FALSE(completed->isDimmed());
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return buttonsShown(completed); }, 5))
      << "the row lit again under the pointer shows no buttons";
}

std::vector<GtkWidget*> shownLabels(GtkWidget* widget, GtkWidget* root);

// A name cut short in a row reads whole in a tooltip over it, on every kind of row; a name shown
// whole has none.
TEST_F(MainViewController, ANameCutShortInARowReadsWholeInATooltip) {
  const std::string longName =
      "The long-awaited reunion dinner with all of the cousins from both sides of the family, at last";
  struct Kind {
    const char* label;
    std::uint64_t state;
    double offset;
    ZRVIndexPath at;
  };
  const Kind kinds[] = {
      {"Large", ZRVEventStateActive, 5 * 3600, {1, 0}},    {"Medium", ZRVEventStateActive, 3 * kDay, {1, 0}},
      {"Small", ZRVEventStateActive, 40 * kDay, {1, 0}},   {"Tiny", ZRVEventStateActive, 400 * kDay, {1, 0}},
      {"Completed", ZRVEventStateComplete, -kDay, {0, 0}}, {"Archived", ZRVEventStateArchived, -3 * kDay, {2, 0}},
  };
  // The text of the tooltip shown now; empty when none is.
  auto shownTooltip = [&]() -> std::string {
    for (GtkWidget* popUp : shownPopUps(gtk_widget_get_display(panel->window())))
      for (GtkWidget* child = gtk_widget_get_first_child(popUp); child; child = gtk_widget_get_next_sibling(child))
        for (GtkWidget* label : shownLabels(child, popUp)) return gtk_label_get_text(GTK_LABEL(label));
    return "";
  };
  for (const Kind& kind : kinds) {
    for (const std::string& name : {longName, std::string("Dinner")}) {
      SCOPED_TRACE(std::string(kind.label) + ", " + (name == longName ? "cut short" : "shown whole"));
      auto event = makeEvent(kind.state, clock.now().addingTimeInterval(kind.offset), name);
      event->setSkinId("S1");
      event->setCreatedAt(clock.now().addingTimeInterval(-10 * kDay));
      ASSERT_TRUE(manager->saveEvent(event));
      ASSERT_TRUE(caughtUp(manager->backgroundDatabaseConnection()));
      showWithHeight(500);
      auto item = itemAt(kind.at);
      ASSERT_TRUE(item);
      GtkWidget* label = item->outlet("nameLabel");
      ASSERT_TRUE(label);
      ASSERT_EQ(gtk_label_get_text(GTK_LABEL(label)), name);
      ASSERT_TRUE(movePointer(label, 10, gtk_widget_get_height(label) / 2.0));
      ASSERT_TRUE(movePointer(label, 12, gtk_widget_get_height(label) / 2.0 + 1));
      if (name == longName) {
        EXPECT_TRUE(platform::runMainLoopUntil([&] { return !shownTooltip().empty(); }, 10)) << "no tooltip";
        EXPECT_EQ(shownTooltip(), name);
        if (std::string(kind.label) == "Tiny") (void)saveScreenshot(panel->window(), "name-tooltip");
      } else {
        EXPECT_FALSE(platform::runMainLoopUntil([&] { return !shownTooltip().empty(); }, 1.5))
            << "a tooltip over a name shown whole: " << shownTooltip();
      }
      ASSERT_TRUE(movePointer(panel->window(), 200, 5));
      ASSERT_TRUE(platform::runMainLoopUntil([&] { return shownTooltip().empty(); }, 5));
      ASSERT_TRUE(manager->deleteEvent(*event));
      ASSERT_TRUE(caughtUp(manager->backgroundDatabaseConnection()));
    }
  }
}

TEST_F(MainViewController, ThePreferencesSheetIsNoWiderThanThePanel) {
  showWithHeight(ZRVResizablePopover::kMinHeight);
  controller->optionPreferencesDidPressed();
  ASSERT_TRUE(controller->preferences());
  GtkWidget* sheet = GTK_WIDGET(gtk_widget_get_root(controller->preferences()->view()));
  ASSERT_TRUE(sheet);
  ASSERT_TRUE(nextFrame(sheet));
  EXPECT_LE(gtk_widget_get_width(sheet), gtk_widget_get_width(panel->window()));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(sheet)), "Zorvel Preferences") << "not the program's file name";
  controller->preferences()->cancelButtonDidPressed();
  settle();
}

// However the Preferences window goes (Escape, Apply, Cancel, closed), the panel has the keys again,
// on the control that had them: the next Tab moves on from there. The pointer rests outside every
// window, where keys go nowhere unless a window has the focus.
TEST_F(MainViewController, ClosingPreferencesGivesTheKeysBackToThePanel) {
  store(ZRVEventStateActive, clock.now().addingTimeInterval(3 * kDay), "active");
  showWithHeight(500);
  GtkWidget* window = panel->window();
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  enum class Close { Escape, Apply, Cancel, WindowClosed };
  struct Case {
    const char* label;
    Close close;
  };
  const Case cases[] = {{"Escape", Close::Escape},
                        {"Apply", Close::Apply},
                        {"Cancel", Close::Cancel},
                        {"the window closed", Close::WindowClosed}};
  GtkWidget* options = controller->outlet("optionsButton");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    XSetInputFocus(display, gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window))), RevertToNone,
                   CurrentTime);
    XFlush(display);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(GTK_WINDOW(window)); }, 5));
    ASSERT_TRUE(gtk_widget_grab_focus(options));
    controller->optionPreferencesDidPressed();
    ASSERT_TRUE(controller->preferences());
    GtkWidget* sheet = GTK_WIDGET(gtk_widget_get_root(controller->preferences()->view()));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(GTK_WINDOW(sheet)); }, 5));
    ASSERT_TRUE(nextFrame(sheet));
    auto clickOn = [](GtkWidget* widget) {
      return click(widget, gtk_widget_get_width(widget) / 2.0, gtk_widget_get_height(widget) / 2.0);
    };
    switch (c.close) {
      case Close::Escape:
        xdotool("mousemove 1275 1019");
        xdotool("key Escape");
        break;
      case Close::Apply:
        ASSERT_TRUE(clickOn(controller->preferences()->outlet("applyButton")));
        break;
      case Close::Cancel:
        ASSERT_TRUE(clickOn(controller->preferences()->outlet("cancelButton")));
        break;
      case Close::WindowClosed:
        gtk_window_close(GTK_WINDOW(sheet));
        break;
    }
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !controller->preferences(); }, 5)) << "the sheet closed";
    xdotool("mousemove 1275 1019");
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(GTK_WINDOW(window)); }, 2))
        << "the panel is active again";
    EXPECT_EQ(focusStop(window).widget, options) << focusStop(window).name;
    xdotool("key Tab");
    EXPECT_TRUE(platform::runMainLoopUntil(
        [&] {
          auto item = itemAt({1, 0});
          GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
          return item && focus && gtk_widget_is_ancestor(focus, item->view()->widget());
        },
        2))
        << "Tab went from the options button to the item: " << focusStop(window).name;
    EXPECT_FALSE(controller->keepWindowOpen());
  }
}

// A model button of a shown popover menu by its label (the options menu's items).
GtkWidget* menuItem(GtkWidget* widget, const std::string& label) {
  if (GTK_IS_WIDGET(widget) && g_strcmp0(G_OBJECT_TYPE_NAME(widget), "GtkModelButton") == 0) {
    gchar* text = nullptr;
    g_object_get(widget, "text", &text, nullptr);
    const bool found = text && label == text;
    g_free(text);
    if (found) return widget;
  }
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
    if (GtkWidget* found = menuItem(child, label)) return found;
  return nullptr;
}

// About, chosen in the options menu while the name field has the keys, gives them back where they
// were once it closes (Escape, a click elsewhere): the caret where it was, nothing selected, so that
// the next key goes on there and never replaces the name.
TEST_F(MainViewController, AboutGivesTheKeysBackToTheFieldWithItsCaret) {
  showWithHeight(500);
  focusPanelWindow();
  g_signal_emit_by_name(controller->outlet("addButton"), "clicked");
  settle();
  ASSERT_TRUE(waitForEditorSeenWhole());
  GtkWidget* name = editorItem()->editor()->outlet("eventNameTextField");
  GtkWidget* text = GTK_WIDGET(gtk_editable_get_delegate(GTK_EDITABLE(name)));
  auto clickOn = [](GtkWidget* widget) {
    return click(widget, gtk_widget_get_width(widget) / 2.0, gtk_widget_get_height(widget) / 2.0);
  };
  struct Case {
    const char* label;
    std::function<void()> close;
  };
  const Case cases[] = {
      {"Escape", [] { xdotool("key Escape"); }},
      {"a click elsewhere (on the date field)",
       [&] { ASSERT_TRUE(clickOn(editorItem()->editor()->outlet("eventDatePicker"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(clickOn(name));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_has_focus(text); }, 5));
    xdotool("key ctrl+a");
    xdotool("type --delay 20 'Plain A B'");
    xdotool("key Left Left");
    ASSERT_TRUE(platform::runMainLoopUntil(
        [&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(name))) == "Plain A B"; }, 5));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_editable_get_position(GTK_EDITABLE(name)) == 7; }, 5));
    ASSERT_TRUE(clickOn(controller->outlet("optionsButton")));
    ASSERT_TRUE(platform::runMainLoopUntil(
        [&] { return controller->optionsMenuPopover() && gtk_widget_get_mapped(controller->optionsMenuPopover()); },
        5));
    ASSERT_TRUE(nextFrame(controller->optionsMenuPopover()));
    GtkWidget* about = menuItem(controller->optionsMenuPopover(), "About Zorvel");
    ASSERT_TRUE(about);
    ASSERT_TRUE(clickOn(about));
    ASSERT_TRUE(platform::runMainLoopUntil(
        [&] { return controller->aboutPopover() && gtk_widget_get_mapped(controller->aboutPopover()); }, 5));
    ASSERT_TRUE(nextFrame(controller->aboutPopover()));
    ASSERT_NO_FATAL_FAILURE(c.close());
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !gtk_widget_get_visible(controller->aboutPopover()); }, 5));
    settle();
    EXPECT_TRUE(gtk_widget_has_focus(text)) << focusStop(panel->window()).name;
    EXPECT_FALSE(gtk_editable_get_selection_bounds(GTK_EDITABLE(name), nullptr, nullptr)) << "nothing selected";
    EXPECT_EQ(gtk_editable_get_position(GTK_EDITABLE(name)), 7);
    xdotool("type --delay 20 y");
    EXPECT_TRUE(platform::runMainLoopUntil(
        [&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(name))) == "Plain Ay B"; }, 5))
        << gtk_editable_get_text(GTK_EDITABLE(name));
  }
}

// ---- Legible text ----

// The panel's own text (the summary, the editor's countdown, the archive's header and items) reads
// at a contrast of 4.5:1 or more against what is painted behind it.
TEST_F(MainViewController, ThePanelsTextHasAContrastOfAtLeastFourAndAHalf) {
  store(ZRVEventStateArchived, clock.now().addingTimeInterval(-3 * kDay), "archived");
  store(ZRVEventStateActive, clock.now().addingTimeInterval(3 * kDay), "active");
  showWithHeight(700);
  ASSERT_EQ(controller->list()->numberOfSections(), 3u);
  GtkWidget* root = mainView->view()->widget();
  struct Text {
    std::string label;
    GtkWidget* widget;
  };
  auto check = [&](const std::vector<Text>& texts) {
    ASSERT_TRUE(nextFrame(panel->window()));
    const Painted painted = paint(root);
    ASSERT_GT(painted.pixels.size(), 0u);
    for (const Text& text : texts) {
      SCOPED_TRACE(text.label);
      ASSERT_TRUE(text.widget && GTK_IS_LABEL(text.widget));
      if (!gtk_widget_is_visible(text.widget) || !*gtk_label_get_text(GTK_LABEL(text.widget))) continue;
      const graphene_rect_t r = bounds(text.widget, root);
      const GdkRGBA fg = textColor(text.widget);
      const GdkRGBA bg = painted.background(r);
      EXPECT_GE(contrast(fg, bg), 4.5) << "text " << int(fg.red * 255) << "," << int(fg.green * 255) << ","
                                       << int(fg.blue * 255) << " on " << int(bg.red * 255) << ","
                                       << int(bg.green * 255) << "," << int(bg.blue * 255);
    }
  };

  // The summary, the archive's header and an archived item as the list shows them.
  std::vector<Text> texts;
  for (const char* id : {"activeNameLabel", "activeValueLabel", "archivedNameLabel", "archivedValueLabel"})
    texts.push_back({std::string("summary ") + id, controller->outlet(id)});
  auto archived = itemAt({2, 0});
  auto header = controller->list()->headerForSection(2);
  ASSERT_TRUE(archived && header);
  for (const char* id : {"nameLabel", "dateLabel", "waitedLabel", "daysLabel"})
    texts.push_back({std::string("archived item ") + id, archived->outlet(id)});
  // The header's title: the label in its view.
  GtkWidget* title = nullptr;
  std::vector<GtkWidget*> pending{header->view()->widget()};
  while (!pending.empty() && !title) {
    GtkWidget* w = pending.back();
    pending.pop_back();
    if (GTK_IS_LABEL(w)) title = w;
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) pending.push_back(c);
  }
  texts.push_back({"the archive's header", title});
  check(texts);

  // The editor's countdown, and the note under its fields that a new event's time has passed.
  g_signal_emit_by_name(controller->outlet("addButton"), "clicked");
  settle();
  auto editor = editorItem();
  ASSERT_TRUE(editor);
  ASSERT_TRUE(gtk_widget_get_visible(editor->editor()->timeMessage()));
  texts.clear();
  for (const char* id :
       {"daysCounterLabel", "daysNameLabel", "hoursCounterLabel", "hoursNameLabel", "minutesCounterLabel",
        "minutesNameLabel", "secondsCounterLabel", "secondsNameLabel", "timeMessageLabel"})
    texts.push_back({std::string("editor ") + id, editor->editor()->outlet(id)});
  check(texts);
}

// The catalogue's skins, as (id, picture name) pairs, read from the application's own resources.
std::vector<std::pair<std::string, std::string>> catalogueSkins(Value& catalogue) {
  std::vector<std::pair<std::string, std::string>> skins;
  std::optional<std::filesystem::path> path = platform::Bundle::main()->pathForResource("ZRVSkinsData", "plist");
  if (!path) return skins;
  std::ifstream file(*path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  catalogue = platform::propertyListWithData(bytes.str());
  if (!catalogue.isArray()) return skins;
  for (const Value& collection : catalogue.asArray())
    for (const Value& skin : collection["skins"].asArray())
      skins.emplace_back(skin["id"].asString(), skin["name"].asString());
  return skins;
}

// The catalogue's skins written into the test's bundle at `bundle` and synced into the store; the
// skins as catalogueSkins gives them (none when the catalogue could not be read).
std::vector<std::pair<std::string, std::string>> syncCatalogueSkins(const std::filesystem::path& bundle,
                                                                    ZRVDatabaseManager& manager) {
  Value catalogue;
  auto skins = catalogueSkins(catalogue);
  writeBundle(bundle, catalogue, Value());
  EXPECT_TRUE(manager.syncSkins());
  EXPECT_TRUE(flushMainQueue());
  return skins;
}

// Icon buttons keep their marks readable, 3:1 or more against what is painted behind them: in the
// toolbar and on the items, over every skin's picture of the catalogue and on the archive's band,
// both under the pointer and at rest while the pointer is beside them on their item (the items'
// buttons show then; a pale picture behind the resting ones left the pencil at 2.77:1).
TEST_F(MainViewController, IconButtonsUnderThePointerKeepTheirMarksReadable) {
  const auto skins = syncCatalogueSkins(dir.path(), *manager);
  ASSERT_GE(skins.size(), 8u);
  for (const auto& [skinId, skinName] : skins) {
    SCOPED_TRACE(skinName);
    auto active = makeEvent(ZRVEventStateActive, clock.now().addingTimeInterval(3 * kDay), "active");
    auto archived = makeEvent(ZRVEventStateArchived, clock.now().addingTimeInterval(-3 * kDay), "archived");
    for (const auto& event : {active, archived}) {
      event->setSkinId(skinId);
      event->setLink("https://example.org");
      event->setCreatedAt(clock.now().addingTimeInterval(-10 * kDay));
      ASSERT_TRUE(manager->saveEvent(event));
    }
    ASSERT_TRUE(caughtUp(manager->backgroundDatabaseConnection()));
    showWithHeight(600);
    ASSERT_EQ(controller->list()->numberOfSections(), 3u);
    auto activeItem = itemAt({1, 0});
    auto archivedItem = itemAt({2, 0});
    ASSERT_TRUE(activeItem && archivedItem);
    GtkWidget* root = mainView->view()->widget();
    GtkWidget* toolbar = controller->outlet("toolbarView");
    struct Case {
      const char* label;
      GtkWidget* button;
      // Where the pointer rests beside the button: this widget's point at (x, y), as parts of it.
      GtkWidget* beside;
      double x, y;
    };
    const Case cases[] = {
        {"the toolbar's +", controller->outlet("addButton"), toolbar, 0.5, 0.5},
        {"the toolbar's options", controller->outlet("optionsButton"), toolbar, 0.5, 0.5},
        {"an item's edit", activeItem->outlet("actionButton"), activeItem->view()->widget(), 0.1, 0.5},
        {"an item's link", activeItem->outlet("linkButton"), activeItem->view()->widget(), 0.1, 0.5},
        {"an item's share", activeItem->outlet("shareButton"), activeItem->view()->widget(), 0.1, 0.5},
        {"an archived item's delete", archivedItem->outlet("actionButton"), archivedItem->view()->widget(), 0.1, 0.5},
        {"an archived item's link", archivedItem->outlet("linkButton"), archivedItem->view()->widget(), 0.1, 0.5},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      ASSERT_TRUE(c.button && ZRVHoverButton::fromWidget(c.button));
      for (const bool under : {false, true}) {
        SCOPED_TRACE(under ? "under the pointer" : "at rest beside it");
        GtkWidget* target = under ? c.button : c.beside;
        const double x = under ? 0.5 : c.x, y = under ? 0.5 : c.y;
        ASSERT_TRUE(movePointer(target, gtk_widget_get_width(target) * x, gtk_widget_get_height(target) * y));
        ASSERT_TRUE(platform::runMainLoopUntil(
            [&] {
              return bool(gtk_widget_get_state_flags(c.button) & GTK_STATE_FLAG_PRELIGHT) == under &&
                     ZRVHoverButton::fromWidget(c.button)->isHovered() == under &&
                     gtk_widget_get_opacity(c.button) == 1.0;
            },
            5));
        EXPECT_GE(paintedMarkContrast(root, c.button, gtk_button_get_child(GTK_BUTTON(c.button))), 3.0);
      }
    }
    ASSERT_TRUE(movePointer(panel->window(), 5, 5));
    for (const auto& event : {active, archived}) ASSERT_TRUE(manager->deleteEvent(*event));
    ASSERT_TRUE(caughtUp(manager->backgroundDatabaseConnection()));
  }
}

// Every shown label under `widget` with text, drawn (no ancestor up to `root` fully transparent).
std::vector<GtkWidget*> shownLabels(GtkWidget* widget, GtkWidget* root) {
  std::vector<GtkWidget*> labels;
  std::vector<GtkWidget*> pending{widget};
  while (!pending.empty()) {
    GtkWidget* w = pending.back();
    pending.pop_back();
    if (!gtk_widget_get_visible(w) || gtk_widget_get_opacity(w) == 0 || GTK_IS_NATIVE(w)) continue;
    if (GTK_IS_LABEL(w) && *gtk_label_get_text(GTK_LABEL(w))) labels.push_back(w);
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) pending.push_back(c);
  }
  std::erase_if(labels, [&](GtkWidget* label) {
    for (GtkWidget* w = label; w && w != root; w = gtk_widget_get_parent(w))
      if (gtk_widget_get_opacity(w) == 0) return true;
    return false;
  });
  return labels;
}

// Each text of an item, on every skin of the catalogue and on every kind of item (the four active
// ones, completed with its stars, archived, and the editor), reads at 4.5:1 or more against every
// pixel painted behind it: the item is painted as it is and again with its texts transparent, and
// each pixel the text changes is measured against the text's colour.
TEST_F(MainViewController, EveryItemsTextReadsOnEverySkin) {
  const auto skins = syncCatalogueSkins(dir.path(), *manager);
  ASSERT_GE(skins.size(), 8u);

  // The worst contrast of each label of `item` against what is painted behind it.
  auto check = [&](const std::string& what, GtkWidget* item) {
    GtkWidget* root = mainView->view()->widget();
    ASSERT_TRUE(nextFrame(panel->window()));
    const std::vector<GtkWidget*> labels = shownLabels(item, root);
    ASSERT_FALSE(labels.empty()) << what;
    const Painted painted = paint(root);
    // Each text made transparent (its colour kept, so nothing moves); the attributes come back after.
    std::vector<std::pair<GtkWidget*, PangoAttrList*>> saved;
    std::vector<GdkRGBA> colors;
    for (GtkWidget* label : labels) {
      const GdkRGBA fg = textColor(label);
      colors.push_back(fg);
      PangoAttrList* old = gtk_label_get_attributes(GTK_LABEL(label));
      saved.emplace_back(label, old ? pango_attr_list_ref(old) : nullptr);
      PangoAttrList* clear = old ? pango_attr_list_copy(old) : pango_attr_list_new();
      pango_attr_list_change(clear, pango_attr_foreground_new(guint16(fg.red * 65535), guint16(fg.green * 65535),
                                                              guint16(fg.blue * 65535)));
      pango_attr_list_change(clear, pango_attr_foreground_alpha_new(1));  // 0 would mean "not set"
      gtk_label_set_attributes(GTK_LABEL(label), clear);
      pango_attr_list_unref(clear);
    }
    // (A widget changed since the last frame paints nothing: the frame first. The completed item's
    // stars move on meanwhile; the pixels they change count as behind the text too.)
    EXPECT_TRUE(nextFrame(panel->window()));
    const Painted behind = paint(root);
    for (auto& [label, old] : saved) {
      gtk_label_set_attributes(GTK_LABEL(label), old);
      if (old) pango_attr_list_unref(old);
    }
    EXPECT_TRUE(nextFrame(panel->window()));
    ASSERT_EQ(painted.pixels.size(), behind.pixels.size());
    ASSERT_GT(painted.pixels.size(), 0u);
    int measured = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const graphene_rect_t r = bounds(labels[i], root);
      const std::string text = gtk_label_get_text(GTK_LABEL(labels[i]));
      double worst = 100;
      GdkRGBA worstBehind{};
      int covered = 0;
      for (int y = std::max(0, int(r.origin.y)); y < std::min(painted.height, int(r.origin.y + r.size.height) + 1); ++y)
        for (int x = std::max(0, int(r.origin.x)); x < std::min(painted.width, int(r.origin.x + r.size.width) + 1);
             ++x) {
          const std::size_t at = (std::size_t(y) * painted.width + x) * 4;
          if (std::equal(&painted.pixels[at], &painted.pixels[at] + 3, &behind.pixels[at])) continue;
          ++covered;
          const GdkRGBA b{behind.pixels[at + 2] / 255.f, behind.pixels[at + 1] / 255.f, behind.pixels[at] / 255.f, 1};
          if (const double c = contrast(colors[i], b); c < worst) {
            worst = c;
            worstBehind = b;
          }
        }
      if (covered == 0) continue;  // not painted here (a field's placeholder while it has text)
      ++measured;
      EXPECT_GE(worst, 4.5) << what << ": \"" << text << "\" (" << int(colors[i].red * 255) << ","
                            << int(colors[i].green * 255) << "," << int(colors[i].blue * 255) << ") over "
                            << int(worstBehind.red * 255) << "," << int(worstBehind.green * 255) << ","
                            << int(worstBehind.blue * 255);
    }
    EXPECT_GE(measured, 2) << what;
  };

  for (const auto& [skinId, skinName] : skins) {
    SCOPED_TRACE(skinName);
    struct Kind {
      const char* label;
      std::uint64_t state;
      double offset;
    };
    const Kind kinds[] = {
        {"Large", ZRVEventStateActive, 5 * 3600},    {"Medium", ZRVEventStateActive, 3 * kDay},
        {"Small", ZRVEventStateActive, 40 * kDay},   {"Tiny", ZRVEventStateActive, 400 * kDay},
        {"Completed", ZRVEventStateComplete, -kDay}, {"Archived", ZRVEventStateArchived, -3 * kDay},
    };
    std::vector<std::shared_ptr<ZRVEvent>> events;
    for (const Kind& kind : kinds) {
      auto event = makeEvent(kind.state, clock.now().addingTimeInterval(kind.offset),
                             std::string("Birthday of ") + kind.label + " W");
      event->setSkinId(skinId);
      event->setCreatedAt(clock.now().addingTimeInterval(-10 * kDay));
      ASSERT_TRUE(manager->saveEvent(event));
      events.push_back(event);
    }
    ASSERT_TRUE(caughtUp(manager->backgroundDatabaseConnection()));
    showWithHeight(900);
    ASSERT_EQ(controller->list()->numberOfSections(), 3u);
    std::vector<std::pair<std::string, ZRVMainCollectionViewItemPtr>> items = {{"Completed", itemAt({0, 0})}};
    for (std::size_t i = 0; i < 4; ++i) items.emplace_back(kinds[i].label, itemAt({1, i}));
    items.emplace_back("Archived", itemAt({2, 0}));
    for (const auto& [kind, item] : items) {
      ASSERT_TRUE(item) << kind;
      EXPECT_EQ(item->event()->skinId(), skinId) << kind;
      check(skinName + " " + kind, item->view()->widget());
    }
    (void)saveScreenshot(mainView->view()->widget(), "items-" + skinName);

    // The editor, over the first active event.
    controller->mainCollectionViewItemDidActionType(*itemAt({1, 0}), ZRVMainCollectionViewItemActionEdit);
    settle();
    auto editor = editorItem();
    ASSERT_TRUE(editor);
    check(skinName + " editor", editor->view()->widget());
    (void)saveScreenshot(mainView->view()->widget(), "editor-" + skinName);
    ASSERT_TRUE(manager->dropAllEditingAddingEvents());
    for (const auto& event : events) ASSERT_TRUE(manager->deleteEvent(*event));
    ASSERT_TRUE(caughtUp(manager->backgroundDatabaseConnection()));
  }
}

// ---- Item actions ----

TEST_F(MainViewController, ItemActionsChangeTheStoreAndTheList) {
  auto completed = store(ZRVEventStateComplete, clock.now().addingTimeInterval(-kDay), "completed");
  auto active = store(ZRVEventStateActive, clock.now().addingTimeInterval(5 * kDay), "active");
  active = std::static_pointer_cast<ZRVEvent>(stored(*active)->copy());
  active->setLink("https://example.org/party");
  ASSERT_TRUE(manager->saveEvent(active));
  show();

  itemAt({1, 0})->linkButtonDidTapped();
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/party"}));

  auto completedItem = itemAt<ZRVMainCompletedCollectionViewItem>({0, 0});
  ASSERT_TRUE(completedItem);
  auto* stars = ZRVParticlesStarsImageView::fromWidget(completedItem->outlet("animatedSkinImageView"));
  ASSERT_TRUE(stars);
  EXPECT_TRUE(stars->emitter()) << "the stars play while the item is shown";
  completedItem->archiveButtonDidPressed();
  settle();
  EXPECT_EQ(stored(*completed)->state(), ZRVEventStateArchived);
  EXPECT_FALSE(stars->emitter()) << "and stop when it leaves the list";
  ASSERT_EQ(controller->list()->numberOfSections(), 3u);
  EXPECT_EQ(controller->list()->identifierAt({2, 0}), ZRVMainArchivedItemIdentifier);

  itemAt({2, 0})->actionButtonDidTapped();  // delete
  settle();
  EXPECT_EQ(stored(*completed), nullptr);
  EXPECT_EQ(controller->list()->numberOfSections(), 2u) << "the archived section goes with its last event";

  itemAt({1, 0})->actionButtonDidTapped();  // edit
  settle();
  EXPECT_EQ(stored(*active)->state(), ZRVEventStateEditing);
  EXPECT_EQ(controller->list()->identifierAt({1, 0}), ZRVMainEditItemIdentifier);
  EXPECT_EQ(shownKeys(), viewKeys());
}

TEST_F(MainViewController, SharingTextHasTheLinkOnlyWhenThereIsOne) {
  struct Case {
    const char* label;
    std::optional<std::string> link;
    std::string text;
  };
  const Case cases[] = {
      {"with a link", "https://example.org/x", "Party\nhttps://example.org/x\nhttp://zorvel.org"},
      {"without a link", std::nullopt, "Party\nhttp://zorvel.org"},
  };
  for (const Case& c : cases) {
    auto event = makeEvent(ZRVEventStateActive, clock.now(), "Party");
    event->setLink(c.link);
    EXPECT_EQ(ZRVShareController::textWithEvent(*event), c.text) << c.label;
  }
}

TEST_F(MainViewController, SharingSavesThePictureOfTheItemAsAPng) {
  auto event = store(ZRVEventStateActive, clock.now().addingTimeInterval(5 * kDay), "shared");
  show();
  const std::filesystem::path target = dir.path() / "shared.png";
  int asked = 0;
  controller->shareController()->setSavePathChooser(
      [&](GtkWindow*, const std::filesystem::path&, std::function<void(std::optional<std::filesystem::path>)> answer) {
        ++asked;
        EXPECT_TRUE(controller->keepWindowOpen()) << "the panel stays open while the service runs";
        answer(target);
      });
  auto item = itemAt({1, 0});
  ASSERT_TRUE(item);
  item->shareButtonDidTapped();
  GtkWidget* picker = controller->shareController()->picker();
  ASSERT_TRUE(picker);
  std::vector<std::string> services;
  GtkWidget* box = gtk_popover_get_child(GTK_POPOVER(picker));
  for (GtkWidget* b = gtk_widget_get_first_child(box); b; b = gtk_widget_get_next_sibling(b))
    services.push_back(gtk_button_get_label(GTK_BUTTON(b)));
  EXPECT_EQ(services, (std::vector<std::string>{"Copy", "Email", "Save Image…"}));
  g_signal_emit_by_name(gtk_widget_get_last_child(box), "clicked");

  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !sink->views.empty(); }, 5));
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(controller->keepWindowOpen());
  EXPECT_EQ(sink->views, (std::vector<std::string>{"AppStore Version / Share Window / Save Image… Shared"}));
  ASSERT_TRUE(std::filesystem::exists(target));
  GError* error = nullptr;
  GdkTexture* png = gdk_texture_new_from_filename(target.c_str(), &error);
  ASSERT_TRUE(png) << (error ? error->message : "");
  EXPECT_EQ(gdk_texture_get_width(png), gtk_widget_get_width(item->view()->widget()));
  EXPECT_EQ(gdk_texture_get_height(png), 95) << "a Medium item's height";
  g_object_unref(png);
  EXPECT_EQ(gtk_widget_get_opacity(item->outlet("shareButton")), 1.0) << "the buttons are shown again";
}

// Save Image… suggests a file named after the event, fit for a file system, in the user's pictures
// folder (the desktop's, from XDG's user-dirs.dirs), else in the home folder; it suggested
// "Zorvel.png" in the program's working folder.
TEST_F(MainViewController, SaveImageSuggestsTheEventsNameInThePicturesFolder) {
  struct Name {
    const char* label;
    std::string name;
    std::string file;
  };
  const Name names[] = {
      {"a plain name", "Party & Co", "Party & Co.png"},
      {"slashes", "AC/DC live", "AC-DC live.png"},
      {"a path up and out", "../../etc/passwd", "-..-etc-passwd.png"},
      {"leading and trailing dots and spaces", " ..hidden. ", "hidden.png"},
      {"lines and tabs", "Line\nTwo\tThree", "Line Two Three.png"},
      {"nothing left", " . .. ", "Zorvel.png"},
      {"empty", "", "Zorvel.png"},
      {"letters of other scripts", "Geburtstag von Zoë ✨", "Geburtstag von Zoë ✨.png"},
  };
  for (const Name& n : names) {
    auto event = makeEvent(ZRVEventStateActive, clock.now(), n.name);
    EXPECT_EQ(ZRVShareController::imageFileName(*event), n.file) << n.label;
  }
  // A long name is cut at a character's start, to a name a file system takes.
  std::string longName;
  for (int i = 0; i < 150; ++i) longName += "é";
  const std::string longFile =
      ZRVShareController::imageFileName(*makeEvent(ZRVEventStateActive, clock.now(), longName));
  EXPECT_LE(longFile.size(), 255u);
  EXPECT_TRUE(g_utf8_validate(longFile.c_str(), -1, nullptr)) << longFile;
  EXPECT_TRUE(longFile.ends_with("éé.png")) << longFile;

  // The folder, from the desktop's user-dirs.dirs (read again for each case, and taken away after).
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(config) << "the interface tests' configuration folder";
  const std::filesystem::path dirsFile = std::filesystem::path(config) / "user-dirs.dirs";
  ASSERT_FALSE(std::filesystem::exists(dirsFile));
  const std::filesystem::path pictures = dir.path() / "Bilder";
  std::filesystem::create_directories(pictures);
  struct Folder {
    const char* label;
    std::optional<std::string> line;  // user-dirs.dirs's content, none for no file
    std::filesystem::path expected;
  };
  const std::filesystem::path home = g_get_home_dir();
  const Folder folders[] = {
      {"the pictures folder set and there", "XDG_PICTURES_DIR=\"" + pictures.string() + "\"\n", pictures},
      {"the pictures folder set but gone", "XDG_PICTURES_DIR=\"" + (dir.path() / "Gone").string() + "\"\n", home},
      {"no pictures folder set", "XDG_MUSIC_DIR=\"" + pictures.string() + "\"\n", home},
      {"no user-dirs.dirs", std::nullopt, home},
  };
  store(ZRVEventStateActive, clock.now().addingTimeInterval(5 * kDay), "Zoë's party");
  show();
  for (const Folder& f : folders) {
    SCOPED_TRACE(f.label);
    if (f.line) {
      std::ofstream(dirsFile) << *f.line;
    } else {
      std::filesystem::remove(dirsFile);
    }
    g_reload_user_special_dirs_cache();
    EXPECT_EQ(ZRVShareController::imageFolder(), f.expected);
    // Handed to the chooser through the service.
    std::optional<std::filesystem::path> suggested;
    controller->shareController()->setSavePathChooser(
        [&](GtkWindow*, const std::filesystem::path& suggestion,
            std::function<void(std::optional<std::filesystem::path>)> answer) {
          suggested = suggestion;
          answer(std::nullopt);
        });
    std::optional<bool> result;
    controller->shareController()->performService(ZRVShareController::Service::SaveImage,
                                                  *controller->dataSource()->eventAtIndexPath({1, 0}),
                                                  [&](bool succeeded) { result = succeeded; });
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return result.has_value(); }, 5));
    EXPECT_EQ(suggested, f.expected / "Zoë's party.png");
  }

  // The desktop's own chooser shows the suggestion.
  std::ofstream(dirsFile) << "XDG_PICTURES_DIR=\"" << pictures.string() << "\"\n";
  g_reload_user_special_dirs_cache();
  controller->shareController()->setSavePathChooser(nullptr);
  std::optional<bool> result;
  controller->shareController()->performService(ZRVShareController::Service::SaveImage,
                                                *controller->dataSource()->eventAtIndexPath({1, 0}),
                                                [&](bool succeeded) { result = succeeded; });
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(platform::runMainLoopUntil(
      [&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next)
          if (GTK_IS_FILE_CHOOSER(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) chooser = GTK_WIDGET(w->data);
        g_list_free(windows);
        return chooser != nullptr;
      },
      5))
      << "no file chooser";
  gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
  EXPECT_STREQ(name, "Zoë's party.png");
  g_free(name);
  // (The chooser goes to its folder a moment after it shows.)
  GFile* folder = nullptr;
  ASSERT_TRUE(platform::runMainLoopUntil(
      [&] { return (folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser))) != nullptr; }, 5))
      << "no folder";
  gchar* folderPath = g_file_get_path(folder);
  EXPECT_STREQ(folderPath, pictures.c_str());
  g_free(folderPath);
  g_object_unref(folder);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return result.has_value(); }, 5));
  EXPECT_FALSE(*result);
  std::filesystem::remove(dirsFile);
  g_reload_user_special_dirs_cache();
}

TEST_F(MainViewController, ACancelledSaveSharesNothing) {
  store(ZRVEventStateActive, clock.now().addingTimeInterval(5 * kDay), "shared");
  show();
  controller->shareController()->setSavePathChooser(
      [](GtkWindow*, const std::filesystem::path&, std::function<void(std::optional<std::filesystem::path>)> answer) {
        answer(std::nullopt);
      });
  std::optional<bool> result;
  controller->shareController()->performService(ZRVShareController::Service::SaveImage,
                                                *controller->dataSource()->eventAtIndexPath({1, 0}),
                                                [&](bool succeeded) { result = succeeded; });
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return result.has_value(); }, 5));
  EXPECT_FALSE(*result);
  EXPECT_FALSE(controller->keepWindowOpen());
  EXPECT_TRUE(sink->views.empty());
}

TEST_F(MainViewController, EmailOpensAMailLinkAndCopyFillsTheClipboardWithTextAndPicture) {
  store(ZRVEventStateActive, clock.now().addingTimeInterval(5 * kDay), "Party & Co");
  show();
  const auto shown = controller->dataSource()->eventAtIndexPath({1, 0});
  ASSERT_TRUE(shown);
  const auto& share = controller->shareController();
  ASSERT_TRUE(share);

  std::optional<bool> result;
  share->performService(ZRVShareController::Service::Email, *shown, [&](bool succeeded) { result = succeeded; });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  EXPECT_EQ(opened, (std::vector<std::string>{"mailto:?subject=Party%20%26%20Co&body=Party%20%26%20Co%0A"
                                              "http%3A%2F%2Fzorvel.org"}));

  result.reset();
  share->performService(ZRVShareController::Service::Copy, *shown, [&](bool succeeded) { result = succeeded; });
  EXPECT_TRUE(controller->keepWindowOpen()) << "the panel stays open while the picture is taken";
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return result.has_value(); }, 5));
  EXPECT_TRUE(*result);
  EXPECT_FALSE(controller->keepWindowOpen());
  GdkClipboard* clipboard = gtk_widget_get_clipboard(controller->view()->widget());
  EXPECT_TRUE(gdk_content_formats_contain_mime_type(gdk_clipboard_get_formats(clipboard), "image/png"));
  std::optional<std::string> text;
  gdk_clipboard_read_text_async(
      clipboard, nullptr,
      +[](GObject* source, GAsyncResult* answer, gpointer data) {
        char* read = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), answer, nullptr);
        *static_cast<std::optional<std::string>*>(data) = read ? read : "";
        g_free(read);
      },
      &text);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return text.has_value(); }, 5));
  EXPECT_EQ(*text, "Party & Co\nhttp://zorvel.org");
  EXPECT_EQ(sink->views, (std::vector<std::string>{"AppStore Version / Share Window / Email Shared",
                                                   "AppStore Version / Share Window / Copy Shared"}));
}

// A row's link button, clicked with the real pointer, hands the link to a program that opens it.
// Where none does (no web browser: the log alone said so), a pop-up at the button says so, and
// Escape closes it; where one does, nothing shows.
TEST_F(MainViewController, ALinkNoProgramOpensIsToldAtTheLinkButton) {
  auto event = store(ZRVEventStateActive, clock.now().addingTimeInterval(5 * kDay), "Party");
  event = std::static_pointer_cast<ZRVEvent>(stored(*event)->copy());
  event->setLink("https://example.org/party");
  ASSERT_TRUE(manager->saveEvent(event));
  show();
  ASSERT_NO_FATAL_FAILURE(focusPanelWindow());
  struct Case {
    const char* label;
    bool browserTakesIt;
  };
  for (const Case& c : {Case{"no web browser", false}, Case{"a browser takes the link", true}}) {
    SCOPED_TRACE(c.label);
    opened.clear();
    controller->setOpenURL([this, taken = c.browserTakesIt](const std::string& url) {
      opened.push_back(url);
      return taken;
    });
    auto item = itemAt({1, 0});
    ASSERT_TRUE(item);
    GtkWidget* link = item->outlet("linkButton");
    ASSERT_TRUE(movePointer(link, gtk_widget_get_width(link) / 2.0, gtk_widget_get_height(link) / 2.0));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_opacity(link) == 1.0; }, 5));
    ASSERT_TRUE(click(link, gtk_widget_get_width(link) / 2.0, gtk_widget_get_height(link) / 2.0));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !opened.empty(); }, 5)) << "the link button did nothing";
    settle();
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/party"});
    GtkWidget* message = controller->linkMessagePopover();
    if (c.browserTakesIt) {
      EXPECT_FALSE(message && gtk_widget_get_visible(message)) << "a pop-up for a link that opened";
      continue;
    }
    ASSERT_TRUE(message);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_mapped(message); }, 5)) << "nothing said";
    GtkWidget* text = gtk_popover_get_child(GTK_POPOVER(message));
    ASSERT_TRUE(GTK_IS_LABEL(text));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(text)), std::string(ZRVMainViewController::kNoBrowserText).c_str());
    // At the link button: it points at it, from the view it hangs in.
    ASSERT_EQ(gtk_widget_get_parent(message), controller->view()->widget());
    const graphene_rect_t button = bounds(link, controller->view()->widget());
    GdkRectangle pointing{};
    ASSERT_TRUE(gtk_popover_get_pointing_to(GTK_POPOVER(message), &pointing));
    EXPECT_NEAR(pointing.x + pointing.width / 2.0, button.origin.x + button.size.width / 2, 1) << describe(button);
    EXPECT_NEAR(pointing.y + pointing.height / 2.0, button.origin.y + button.size.height / 2, 1) << describe(button);
    ASSERT_TRUE(nextFrame(message));
    EXPECT_TRUE(saveScreenshot(message, "link-no-browser"));
    xdotool("key Escape");
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return !gtk_widget_get_visible(message); }, 5))
        << "Escape did not close it";
    ASSERT_TRUE(movePointer(panel->window(), 5, 5));
  }
}

// Email hands its link to a mail program. Where none takes it, the picker stays up and says so
// under its services, and nothing counts as shared; where one does, the picker closes.
TEST_F(MainViewController, EmailWithoutAMailProgramSaysSoInThePicker) {
  store(ZRVEventStateActive, clock.now().addingTimeInterval(5 * kDay), "Party");
  show();
  const auto& share = controller->shareController();
  struct Case {
    const char* label;
    bool programTakesIt;
  };
  for (const Case& c : {Case{"no mail program", false}, Case{"a mail program takes the link", true}}) {
    SCOPED_TRACE(c.label);
    sink->views.clear();
    std::vector<std::string> handed;
    share->setOpenMailLink([&](const std::string& url) {
      handed.push_back(url);
      return c.programTakesIt;
    });
    auto item = itemAt({1, 0});
    ASSERT_TRUE(item);
    item->shareButtonDidTapped();
    GtkWidget* picker = share->picker();
    ASSERT_TRUE(picker);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_mapped(picker); }, 5));
    EXPECT_FALSE(share->pickerMessage()) << "a new picker says nothing";
    GtkWidget* email = nullptr;
    for (GtkWidget* b = gtk_widget_get_first_child(gtk_popover_get_child(GTK_POPOVER(picker))); b;
         b = gtk_widget_get_next_sibling(b))
      if (GTK_IS_BUTTON(b) && g_strcmp0(gtk_button_get_label(GTK_BUTTON(b)), "Email") == 0) email = b;
    ASSERT_TRUE(email);
    ASSERT_TRUE(nextFrame(email));
    ASSERT_TRUE(click(email, gtk_widget_get_width(email) / 2.0, gtk_widget_get_height(email) / 2.0));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !handed.empty(); }, 5)) << "Email did nothing";
    settle();
    EXPECT_EQ(handed.size(), 1u);
    EXPECT_EQ(gtk_widget_get_visible(picker), !c.programTakesIt) << "the picker stays only to say why";
    EXPECT_EQ(share->pickerMessage() != nullptr, !c.programTakesIt);
    if (share->pickerMessage()) {
      EXPECT_TRUE(gtk_widget_get_mapped(share->pickerMessage()));
      EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(share->pickerMessage())),
                   std::string(ZRVShareController::kNoMailProgramText).c_str());
      ASSERT_TRUE(nextFrame(share->pickerMessage()));
      EXPECT_TRUE(saveScreenshot(picker, "share-picker-no-mail-program"));
    }
    EXPECT_FALSE(controller->keepWindowOpen());
    EXPECT_EQ(sink->views, c.programTakesIt ? std::vector<std::string>{"AppStore Version / Share Window / Email Shared"}
                                            : std::vector<std::string>{});
    if (gtk_widget_get_visible(picker)) gtk_popover_popdown(GTK_POPOVER(picker));
    settle();
  }

  // An event the list does not show has no picker to say it in: the picker of the event shown
  // before stays as it was.
  share->setOpenMailLink([](const std::string&) { return false; });
  itemAt({1, 0})->shareButtonDidTapped();
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_mapped(share->picker()); }, 5));
  auto unseen = makeEvent(ZRVEventStateActive, clock.now().addingTimeInterval(9 * kDay), "Elsewhere");
  std::optional<bool> result;
  share->performService(ZRVShareController::Service::Email, *unseen, [&](bool succeeded) { result = succeeded; });
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_FALSE(share->pickerMessage()) << "the message went to another event's picker";
  gtk_popover_popdown(GTK_POPOVER(share->picker()));
  settle();
}

// ---- Options menu ----

TEST_F(MainViewController, OptionsMenuOffersAboutPreferencesAndQuit) {
  show();
  int quits = 0;
  controller->setQuitHandler([&] { ++quits; });
  g_signal_emit_by_name(controller->outlet("optionsButton"), "clicked");
  ASSERT_TRUE(controller->optionsMenuPopover());
  GMenuModel* menu = gtk_popover_menu_get_menu_model(GTK_POPOVER_MENU(controller->optionsMenuPopover()));
  std::vector<std::pair<std::string, std::string>> entries;
  for (int s = 0; s < g_menu_model_get_n_items(menu); ++s) {
    GMenuModel* section = g_menu_model_get_item_link(menu, s, G_MENU_LINK_SECTION);
    for (int i = 0; section && i < g_menu_model_get_n_items(section); ++i) {
      gchar* label = nullptr;
      gchar* action = nullptr;
      g_menu_model_get_item_attribute(section, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
      g_menu_model_get_item_attribute(section, i, G_MENU_ATTRIBUTE_ACTION, "s", &action);
      entries.emplace_back(label ? label : "", action ? action : "");
      g_free(label);
      g_free(action);
    }
    if (section) g_object_unref(section);
  }
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{
                         {"About Zorvel", "main.about"}, {"Preferences…", "main.preferences"}, {"Quit", "main.quit"}}));

  // About: a popover that lets the panel close; Preferences: a sheet that keeps it open until
  // cancelled.
  ASSERT_TRUE(gtk_widget_activate_action(controller->view()->widget(), "main.about", nullptr));
  ASSERT_TRUE(controller->aboutPopover());
  EXPECT_TRUE(gtk_widget_get_visible(controller->aboutPopover()));
  EXPECT_FALSE(controller->keepWindowOpen());

  ASSERT_TRUE(gtk_widget_activate_action(controller->view()->widget(), "main.preferences", nullptr));
  ASSERT_TRUE(controller->preferences());
  EXPECT_TRUE(controller->keepWindowOpen());
  g_signal_emit_by_name(controller->preferences()->outlet("cancelButton"), "clicked");
  EXPECT_FALSE(controller->preferences());
  EXPECT_FALSE(controller->keepWindowOpen());

  ASSERT_TRUE(gtk_widget_activate_action(controller->view()->widget(), "main.quit", nullptr));
  EXPECT_EQ(quits, 1);
}

// ---- Review panel ----

TEST_F(MainViewController, TheReviewPanelIsNeverShownTwice) {
  review->setDebugMode(true);  // the conditions always hold
  show();                      // appearing asks for the panel
  controller->requestReviewIfPossible();
  controller->requestReviewIfPossible();
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return controller->reviewPanel() != nullptr; }, 5));
  auto panelShown = controller->reviewPanel();
  controller->requestReviewIfPossible();
  platform::runMainLoopUntil([] { return false; }, ZRVMainViewController::kReviewDelay + 0.3);
  EXPECT_EQ(controller->reviewPanel(), panelShown) << "no second panel over the first";

  int closes = 0;
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(ZRVCloseMainWindowNotification), nullptr, nullptr,
      [&](const platform::NotificationPtr&) { ++closes; });
  panelShown->writeButtonDidPressed();
  platform::NotificationCenter::defaultCenter()->removeObserver(token);
  EXPECT_EQ(controller->reviewPanel(), nullptr);
  EXPECT_FALSE(ZRVReviewViewController::isAnyShown());
  EXPECT_EQ(closes, 1) << "writing a review closes the panel";
  EXPECT_EQ(opened, (std::vector<std::string>{ZRVReviewManager::reviewURL()}));
}

}  // namespace
