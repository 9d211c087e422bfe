// The panel's main view controller over a real store, in a real panel window: due events completed
// on the ticks of an injected scheduler, database changes as animated batches, the item actions
// (edit, open link, archive, delete, share as a PNG), the options menu and the review panel.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/ZRVAnalytics.h"
#include "app/database/database_test_support.h"
#include "app/ui/ZRVMainCompletedCollectionViewItem.h"
#include "app/ui/ZRVMainView.h"
#include "app/ui/ZRVMainViewController.h"
#include "app/ui/ZRVParticlesStarsImageView.h"
#include "reactive/RFScheduler.h"
#include "support/interface/test_window.h"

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
    controller->setOpenURL([this](const std::string& url) { opened.push_back(url); });
    mainView = ZRVMainView::make();
    mainView->setContent(controller->view());
    panel->setContentView(mainView->view());
    panel->setContentSize({375, 700});
    gtk_window_present(GTK_WINDOW(panel->window()));
    ASSERT_TRUE(nextFrame(panel->window()));
    settle();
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
  // ...is dropped by adding another; Return then belongs to the new editor alone, which has
  // nothing to save yet.
  g_signal_emit_by_name(controller->outlet("addButton"), "clicked");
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
    EXPECT_EQ(ZRVMainViewController::sharingTextWithEvent(*event), c.text) << c.label;
  }
}

TEST_F(MainViewController, SharingSavesThePictureOfTheItemAsAPng) {
  auto event = store(ZRVEventStateActive, clock.now().addingTimeInterval(5 * kDay), "shared");
  show();
  const std::filesystem::path target = dir.path() / "shared.png";
  int asked = 0;
  controller->setSavePathChooser([&](GtkWindow*, std::function<void(std::optional<std::filesystem::path>)> answer) {
    ++asked;
    EXPECT_TRUE(controller->keepWindowOpen()) << "the panel stays open while the service runs";
    answer(target);
  });
  auto item = itemAt({1, 0});
  ASSERT_TRUE(item);
  item->shareButtonDidTapped();
  GtkWidget* picker = controller->sharingPicker();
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

TEST_F(MainViewController, ACancelledSaveSharesNothing) {
  store(ZRVEventStateActive, clock.now().addingTimeInterval(5 * kDay), "shared");
  show();
  controller->setSavePathChooser(
      [](GtkWindow*, std::function<void(std::optional<std::filesystem::path>)> answer) { answer(std::nullopt); });
  std::optional<bool> result;
  controller->performSharingService(ZRVMainViewController::SharingService::SaveImage,
                                    *controller->dataSource()->eventAtIndexPath({1, 0}),
                                    [&](bool succeeded) { result = succeeded; });
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return result.has_value(); }, 5));
  EXPECT_FALSE(*result);
  EXPECT_FALSE(controller->keepWindowOpen());
  EXPECT_TRUE(sink->views.empty());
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
