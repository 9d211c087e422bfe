// The main list's data source over a real store, in a real window: sections and kinds as the
// events view files the events, heights, the editor's accept, cancel and delete carried out on the
// store (Return and Escape through the X server), and the skin an item falls back to.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/ZRVAnalytics.h"
#include "app/database/database_test_support.h"
#include "app/ui/PellDatePicker.h"
#include "app/ui/ZRVImages.h"
#include "app/ui/ZRVMainViewDataSource.h"
#include "support/interface/pointer.h"
#include "support/interface/test_window.h"

// Xlib last: its macros clash with names above.
#include <gdk/x11/gdkx.h>

namespace {

using namespace zorvel::test;

// Seconds in a day, 24 × 3600.
constexpr double kDay = 86400;

// Ignores content views and keeps each custom event in order with its attributes, so tests can
// check both count and contents.
struct RecordingSink : ZRVAnalyticsSink {
  void logContentView(std::string_view, std::string_view, std::string_view, const Attributes&) override {}
  void logCustomEvent(std::string_view name, const Attributes& attributes) override {
    events.emplace_back(std::string(name), attributes);
  }
  std::vector<std::pair<std::string, Attributes>> events;
};

// Shows the list over the data source in a focused window and, standing in for the main view
// controller, moves the mappings and reloads the list after every database update.
class MainDataSource : public DatabaseTest {
 protected:
  // With animations off, widget changes take effect without transitions before the tests read
  // them.
  void SetUp() override {
    ZORVEL_ASSERT_DISPLAY();
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    // Two collections of two skins each: Nature has S1 forest and S2 ocean; Space has S3 moon and
    // S4 mars.
    manager = open(writeBundle(
        dir.path(),
        Value(ValueArray{collectionEntry("C1", "Nature", {skinEntry("S1", "forest"), skinEntry("S2", "ocean")}),
                         collectionEntry("C2", "Space", {skinEntry("S3", "moon"), skinEntry("S4", "mars")})}),
        Value()));
    // The skins are synced and the main queue flushed before the list is built, so items see the
    // catalogue.
    ASSERT_TRUE(manager->syncSkins());
    ASSERT_TRUE(flushMainQueue());
    sink = std::make_shared<RecordingSink>();
    ZRVAnalytics::setSharedSink(sink);
    timer = platform::make<ZRVMainTimer>();
    showList();
  }
  void TearDown() override {
    // The observer is removed first so no update calls back into the list or data source as they
    // are released; the window goes last.
    if (observer) platform::NotificationCenter::defaultCenter()->removeObserver(observer);
    list = nullptr;
    dataSource = nullptr;
    if (window) gtk_window_destroy(GTK_WINDOW(window));
    ZRVAnalytics::setSharedSink(nullptr);
  }

  void showList() {
    dataSource = ZRVMainViewDataSource::create(manager, timer, {});
    list = ZRVListView::make();
    dataSource->registerItems(*list);
    list->setDataSource(dataSource);
    list->reloadData();
    GtkWidget* scrolled = gtk_scrolled_window_new();
    // No horizontal scrolling and vertical scrolling as needed, inside a 375 by 700 window.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), list->view()->widget());
    window = showInWindow(scrolled, 375, 700);
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    // Input focus is forced at the X level, because xdotool types into whatever window holds
    // focus. The code then waits until GTK reports this window active.
    XSetInputFocus(display, gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window))), RevertToNone,
                   CurrentTime);
    XFlush(display);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(GTK_WINDOW(window)); }, 5));
    // Each update notification from this manager refreshes the mappings inside a read transaction
    // on the main connection. It then reloads the list and counts the update.
    observer = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(UIDatabaseConnectionDidUpdateNotification), manager, nullptr,
        [this](const platform::NotificationPtr&) {
          manager->mainDatabaseConnection()->readWithBlock(
              [&](DizEvozidizReadTransaction& t) { dataSource->mappings().updateWithTransaction(t); });
          list->reloadData();
          ++updates;
        });
  }

  // Runs the main loop until the commits so far have reached the list, and it has painted them.
  void settle() {
    // The store announces a commit on the main queue a moment after it returns.
    const std::uint64_t last = manager->backgroundDatabaseConnection()->snapshot();
    // Waits for the main connection to reach the background snapshot taken above. It then flushes
    // the queue so the notification handler runs, waits one frame, and refreshes the visible
    // items.
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return manager->mainDatabaseConnection()->snapshot() >= last; }, 10));
    ASSERT_TRUE(flushMainQueue());
    ASSERT_TRUE(nextFrame(window));
    list->updateVisibleItems();
  }

  // Saves with skin S1 unless told otherwise and settles, so the list already shows the event on
  // return.
  std::shared_ptr<ZRVEvent> store(std::uint64_t state, platform::Date date, std::string name,
                                  std::optional<std::string> skin = "S1") {
    auto event = makeEvent(state, date, std::move(name));
    event->setSkinId(std::move(skin));
    EXPECT_TRUE(manager->saveEvent(event));
    settle();
    return event;
  }
  // Reads back through the background connection; the result is null once the event is deleted.
  std::shared_ptr<ZRVEvent> stored(const ZRVEvent& event) {
    return storedObject<ZRVEvent>(manager->backgroundDatabaseConnection(), *event.uuid(), ZRVEventsCollection);
  }
  // The rows the list shows: per section, each row's kind.
  std::vector<std::vector<std::string>> shownKinds() {
    // One vector per section, each filled with its rows' item identifiers in order.
    std::vector<std::vector<std::string>> kinds(list->numberOfSections());
    for (std::size_t s = 0; s < kinds.size(); ++s)
      for (std::size_t i = 0; i < list->numberOfItemsInSection(s); ++i) kinds[s].push_back(list->identifierAt({s, i}));
    return kinds;
  }
  std::shared_ptr<ZRVMainEditCollectionViewItem> editorAt(ZRVIndexPath ip) {
    // Null when the item at ip is not an editor.
    return std::dynamic_pointer_cast<ZRVMainEditCollectionViewItem>(list->itemAtIndexPath(ip));
  }

  ZRVDatabaseManager::Ptr manager;
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<ZRVMainTimer> timer;
  ZRVMainViewDataSourcePtr dataSource;
  ZRVListViewPtr list;
  GtkWidget* window = nullptr;
  platform::NotificationCenter::ObserverToken observer;
  int updates = 0;
};

// Held as std::string so the kinds can be compared as vectors of strings.
const std::string kEdit(ZRVMainEditItemIdentifier);
const std::string kCompleted(ZRVMainCompletedItemIdentifier);
const std::string kArchived(ZRVMainArchivedItemIdentifier);
const std::string kLarge(ZRVMainLargeItemIdentifier);
const std::string kMedium(ZRVMainMediumItemIdentifier);
const std::string kSmall(ZRVMainSmallItemIdentifier);
const std::string kTiny(ZRVMainTinyItemIdentifier);

// Active events sort nearest first: just passed (-0.5 s) and 10 hours give Large, Large. The
// editing event at 3 days shows as Edit, 5 days as Medium, 40 days as Small and 70 days as Tiny.
// The editing event keeps its place by date among the active ones.
TEST_F(MainDataSource, SectionsKindsAndHeightsFollowTheEventsView) {
  const platform::Date now = clock.now();
  // Without archived events: the complete and active sections only, each shown even when empty.
  EXPECT_EQ(shownKinds(), (std::vector<std::vector<std::string>>{{}, {}}));
  EXPECT_EQ(dataSource->contentHeight(), 0);

  struct Row {
    const char* label;
    std::uint64_t state;
    double secondsLeft;
  };
  const Row rows[] = {
      {"active, 70 days", ZRVEventStateActive, 70 * kDay},   {"active, 10 hours", ZRVEventStateActive, 10 * 3600},
      {"active, 40 days", ZRVEventStateActive, 40 * kDay},   {"active, 5 days", ZRVEventStateActive, 5 * kDay},
      {"active, just passed", ZRVEventStateActive, -0.5},    {"being edited", ZRVEventStateEditing, 3 * kDay},
      {"complete, older", ZRVEventStateComplete, -2 * kDay}, {"complete, newer", ZRVEventStateComplete, -kDay},
  };
  for (const Row& row : rows) store(row.state, now.addingTimeInterval(row.secondsLeft), row.label);
  // Active by date, the nearest first; complete by date, the latest first.
  EXPECT_EQ(shownKinds(), (std::vector<std::vector<std::string>>{{kCompleted, kCompleted},
                                                                 {kLarge, kLarge, kEdit, kMedium, kSmall, kTiny}}));
  EXPECT_EQ(dataSource->eventAtIndexPath({0, 0})->name(), "complete, newer");
  EXPECT_EQ(dataSource->eventAtIndexPath({1, 0})->name(), "active, just passed");
  // Index 6 is one past the six active rows.
  EXPECT_EQ(dataSource->eventAtIndexPath({1, 6}), nullptr) << "past the end of the section";
  EXPECT_EQ(dataSource->itemIdentifierForIndexPath({1, 6}), "");
  EXPECT_EQ(dataSource->itemHeightForIndexPath({1, 6}), 0);
  // Row height plus 1 for each row: 2 × 176 completed + 2 × 176 large + 237 edit + 96 medium + 65
  // small + 46 tiny = 1148.
  const double withoutArchive = 2 * (175 + 1) + 2 * (175 + 1) + (236 + 1) + (95 + 1) + (64 + 1) + (45 + 1);
  EXPECT_EQ(dataSource->contentHeight(), withoutArchive);
  EXPECT_EQ(list->contentHeight(), withoutArchive) << "the list lays the rows out at the data source's heights";

  // The first archived event brings section 2 with its header.
  auto archived = store(ZRVEventStateArchived, now.addingTimeInterval(-3 * kDay), "archived");
  ASSERT_EQ(list->numberOfSections(), 3u);
  EXPECT_EQ(list->identifierAt({2, 0}), kArchived);
  // 1148 + a header of 30 + the 45 + 1 archived row = 1224.
  EXPECT_EQ(dataSource->contentHeight(), withoutArchive + 30 + 45 + 1);
  EXPECT_EQ(dataSource->indexPathForEvent(*archived), (ZRVIndexPath{2, 0}));
  EXPECT_EQ(dataSource->indexPathForEvent(*makeEvent(ZRVEventStateActive, now, "never stored")), std::nullopt);
}

TEST_F(MainDataSource, AnEventAddedThroughTheEditorShowsInItsSectionWithItsKind) {
  auto other = store(ZRVEventStateActive, clock.now().addingTimeInterval(100 * kDay), "other");
  // The new event appears as the editor at the top of the active section, above the event 100 days
  // ahead, which shows as Tiny.
  ASSERT_TRUE(manager->addEvent());
  settle();
  ASSERT_EQ(shownKinds()[1], (std::vector<std::string>{kEdit, kTiny}));
  auto item = editorAt({1, 0});
  ASSERT_TRUE(item && item->editor());
  EXPECT_TRUE(item->editor()->isKeyMonitorStarted());
  GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
  GtkWidget* nameField = item->editor()->outlet("eventNameTextField");
  EXPECT_TRUE(focus && (focus == nameField || gtk_widget_is_ancestor(focus, nameField))) << "typing goes to the name";
  auto tiny = std::dynamic_pointer_cast<ZRVMainCollectionViewItem>(list->itemAtIndexPath({1, 1}));
  ASSERT_TRUE(tiny);
  // Opacity 1 on the dim view means the item is dimmed.
  EXPECT_EQ(gtk_widget_get_opacity(tiny->dimView()->widget()), 1) << "the others are dimmed while adding";

  // Name, day, time and skin, then Return.
  xdotool("type --delay 20 Launch");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return item->editor()->event()->name() == "Launch"; }, 5));
  GDateTime* day = g_date_time_new_local(2024, 5, 20, 12, 0, 0);
  gtk_calendar_select_day(PellDatePicker::fromWidget(item->editor()->outlet("eventDatePicker"))->calendar(), day);
  g_date_time_unref(day);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(item->editor()->outlet("eventTimeHourSpinButton")), 9);
  // The new event wears a random skin: first the other collection, whichever it is, then the first
  // skin of "Space".
  GtkDropDown* collections = GTK_DROP_DOWN(item->editor()->outlet("skinCollectionPopUp"));
  // 1 minus the selection flips between the two collections. The following set to 1 then ends on
  // Space whichever collection was drawn at random, so its first skin S3 is chosen.
  gtk_drop_down_set_selected(collections, 1 - gtk_drop_down_get_selected(collections));
  gtk_drop_down_set_selected(collections, 1);
  const std::string uuid = *item->editor()->event()->uuid();
  // Return accepts; the wait lasts until the stored event is active.
  xdotool("key Return");
  ASSERT_TRUE(platform::runMainLoopUntil(
      [&] {
        auto saved = storedObject<ZRVEvent>(manager->backgroundDatabaseConnection(), uuid, ZRVEventsCollection);
        return saved && saved->state() == ZRVEventStateActive;
      },
      5));
  settle();
  auto saved = storedObject<ZRVEvent>(manager->backgroundDatabaseConnection(), uuid, ZRVEventsCollection);
  EXPECT_EQ(saved->name(), "Launch");
  EXPECT_EQ(saved->skinId(), "S3");
  // The creation time is the test clock's now at the moment of saving.
  EXPECT_EQ(saved->createdAt(), clock.now()) << "a new event is created when it is saved";
  // Ten days ahead: Medium, above the event 100 days ahead.
  EXPECT_EQ(shownKinds()[1], (std::vector<std::string>{kMedium, kTiny}));
  EXPECT_EQ(*dataSource->eventAtIndexPath({1, 0})->uuid(), uuid);
  tiny = std::dynamic_pointer_cast<ZRVMainCollectionViewItem>(list->itemAtIndexPath({1, 1}));
  EXPECT_EQ(gtk_widget_get_opacity(tiny->dimView()->widget()), 0) << "nothing is being added any more";
  // Exactly one analytics event, naming the chosen skin moon and its collection Space.
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].second, (ZRVAnalyticsSink::Attributes{{"skin", "moon"}, {"collection", "Space"}}));
  EXPECT_TRUE(stored(*other));
}

TEST_F(MainDataSource, EscapeOnANewEventRemovesIt) {
  ASSERT_TRUE(manager->addEvent());
  settle();
  ASSERT_EQ(shownKinds()[1], (std::vector<std::string>{kEdit}));
  xdotool("key Escape");
  // Escape drops the new event: the section empties, nothing is stored and nothing is logged.
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return list->numberOfItemsInSection(1) == 0; }, 5));
  EXPECT_TRUE(storedEvents(manager->backgroundDatabaseConnection()).empty());
  EXPECT_TRUE(sink->events.empty());
}

TEST_F(MainDataSource, DeleteInTheEditorRemovesTheEvent) {
  // The editing event at 5 days is nearer than the one at 6, so it takes row 0 as the editor.
  auto event = store(ZRVEventStateEditing, clock.now().addingTimeInterval(5 * kDay), "doomed");
  auto keep = store(ZRVEventStateActive, clock.now().addingTimeInterval(6 * kDay), "kept");
  auto item = editorAt({1, 0});
  ASSERT_TRUE(item && item->editor());
  ASSERT_TRUE(gtk_widget_get_visible(item->editor()->outlet("deleteButton")));
  // Emitting clicked directly skips any pointer input.
  g_signal_emit_by_name(item->editor()->outlet("deleteButton"), "clicked");
  settle();
  EXPECT_EQ(stored(*event), nullptr);
  // The remaining event, 6 days ahead, shows as Medium.
  EXPECT_EQ(shownKinds()[1], (std::vector<std::string>{kMedium}));
  EXPECT_EQ(dataSource->eventAtIndexPath({1, 0})->name(), "kept");
}

// The name and the collection are changed in the editor and then cancelled. The stored event comes
// back active with its old name and skin S2, and nothing is logged.
TEST_F(MainDataSource, CancellingAnEditRestoresTheStoredEvent) {
  auto event = store(ZRVEventStateEditing, clock.now().addingTimeInterval(5 * kDay), "old", "S2");
  auto item = editorAt({1, 0});
  ASSERT_TRUE(item && item->editor());
  gtk_editable_set_text(GTK_EDITABLE(item->editor()->outlet("eventNameTextField")), "changed");
  gtk_drop_down_set_selected(GTK_DROP_DOWN(item->editor()->outlet("skinCollectionPopUp")), 1);
  g_signal_emit_by_name(item->editor()->outlet("cancelButton"), "clicked");
  settle();
  auto after = stored(*event);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state(), ZRVEventStateActive);
  EXPECT_EQ(after->name(), "old");
  EXPECT_EQ(after->skinId(), "S2");
  EXPECT_EQ(shownKinds()[1], (std::vector<std::string>{kMedium}));
  EXPECT_TRUE(sink->events.empty());
}

// Pictures compare by pointer, so ZRVImageNamed must return the same object for the same name. An
// unknown skin id, or none, falls back to forest, the first skin of the first collection.
TEST_F(MainDataSource, AnItemOfAnUnknownSkinWearsTheFirstSkin) {
  struct Case {
    const char* label;
    std::optional<std::string> skin;
    const char* picture;
  };
  const Case cases[] = {
      {"its own skin", "S4", "mars"},
      {"a skin removed from the catalogue", "gone", "forest"},
      {"no skin", std::nullopt, "forest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto event = makeEvent(ZRVEventStateActive, clock.now().addingTimeInterval(kDay), "e");
    event->setSkinId(c.skin);
    EXPECT_EQ(dataSource->skinPictureForEvent(*event), GDK_PAINTABLE(ZRVImageNamed(c.picture)));
  }
  // The shown item takes the same fallback: its picture shows forest.
  store(ZRVEventStateActive, clock.now().addingTimeInterval(kDay), "shown", "gone");
  auto item = std::dynamic_pointer_cast<ZRVMainCollectionViewItem>(list->itemAtIndexPath({1, 0}));
  ASSERT_TRUE(item);
  GtkWidget* picture = item->outlet("skinImageView");
  ASSERT_TRUE(picture && GTK_IS_PICTURE(picture));
  EXPECT_EQ(gtk_picture_get_paintable(GTK_PICTURE(picture)), GDK_PAINTABLE(ZRVImageNamed("forest")));
}

// Accepting an adding event saves it as active with its skin id unchanged. It reports only a skin
// found in the catalogue, so S2 logs ocean in Nature.
TEST_F(MainDataSource, SavingAnEventOfAnUnknownSkinReportsNoSkin) {
  struct Case {
    const char* label;
    std::optional<std::string> skin;
    bool reported;
  };
  const Case cases[] = {
      {"a skin of the catalogue", "S2", true},
      {"a skin removed from the catalogue", "gone", false},
      {"no skin", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared so each case counts only its own events.
    sink->events.clear();
    auto event = makeEvent(ZRVEventStateAdding, clock.now().addingTimeInterval(kDay), "e");
    event->setSkinId(c.skin);
    ASSERT_TRUE(dataSource->performEditAction(ZRVMainEditActionAccept, *event));
    EXPECT_EQ(stored(*event)->state(), ZRVEventStateActive) << "saved all the same";
    EXPECT_EQ(stored(*event)->skinId(), c.skin);
    if (c.reported) {
      ASSERT_EQ(sink->events.size(), 1u);
      EXPECT_EQ(sink->events[0].second, (ZRVAnalyticsSink::Attributes{{"skin", "ocean"}, {"collection", "Nature"}}));
    } else {
      EXPECT_TRUE(sink->events.empty());
    }
  }
}

// A bare fixture, with no window, list or recording sink.
class MainDataSourceWithoutSkins : public DatabaseTest {};

TEST_F(MainDataSourceWithoutSkins, AnItemShowsNoPictureWhenThereAreNoSkins) {
  ZORVEL_ASSERT_DISPLAY();
  // The bundle has an empty collection array, so there are no skins at all.
  auto manager = open(writeBundle(dir.path(), Value(ValueArray{}), Value()));
  ASSERT_TRUE(manager);
  auto dataSource = ZRVMainViewDataSource::create(manager, {}, {});
  auto event = makeEvent(ZRVEventStateActive, clock.now().addingTimeInterval(kDay), "e");
  event->setSkinId("gone");
  // With no first skin to fall back on, the picture is null.
  EXPECT_EQ(dataSource->skinPictureForEvent(*event), nullptr);
}

}  // namespace
