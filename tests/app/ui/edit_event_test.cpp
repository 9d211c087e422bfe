// The event editor driven directly in a window over a real store: filling it in, Return and
// Escape through the X server, the keys wherever the date field's calendar closes, accept, cancel
// and delete, and the skin it falls back to.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/DateUtilities.h"
#include "app/ZRVAnalytics.h"
#include "app/database/database_test_support.h"
#include "app/ui/PellDatePicker.h"
#include "app/ui/ZRVMainEditEventController.h"
#include "app/ui/ZRVUnsavedDataAlert.h"
#include "support/interface/contrast.h"
#include "support/interface/pointer.h"
#include "support/interface/test_window.h"
#include "support/interface/widget_tree.h"

namespace {

using namespace zorvel::test;

void settle(double seconds = 0.3) {
  platform::runMainLoopUntil([] { return false; }, seconds);
}

// Presses keys (xdotool's names) and lets the editor answer them.
void key(const char* keys) {
  xdotool(std::string("key ") + keys);
  settle(0.2);
}

struct RecordingSink : ZRVAnalyticsSink {
  void logContentView(std::string_view, std::string_view, std::string_view, const Attributes&) override {}
  void logCustomEvent(std::string_view name, const Attributes& attributes) override {
    events.emplace_back(std::string(name), attributes);
  }
  std::vector<std::pair<std::string, Attributes>> events;
};

class EditEvent : public DatabaseTest {
 protected:
  void SetUp() override {
    ZORVEL_ASSERT_DISPLAY();
    bundle = writeBundle(
        dir.path(),
        Value(ValueArray{collectionEntry("C1", "Nature", {skinEntry("S1", "forest"), skinEntry("S2", "ocean")}),
                         collectionEntry("C2", "Space", {skinEntry("S3", "moon"), skinEntry("S4", "mars")})}),
        Value());
    manager = open(bundle);
    ASSERT_TRUE(manager->syncSkins());
    ASSERT_TRUE(flushMainQueue());
    sink = std::make_shared<RecordingSink>();
    ZRVAnalytics::setSharedSink(sink);
    controller = ZRVMainEditEventController::create(manager);
    ASSERT_TRUE(controller);
    window = showInWindow(controller->view(), 400, 260);
    ASSERT_TRUE(giveKeys(window));
  }
  void TearDown() override {
    controller = nullptr;
    if (window) gtk_window_destroy(GTK_WINDOW(window));
    ZRVAnalytics::setSharedSink(nullptr);
  }

  // Stores an event and answers it as read back.
  std::shared_ptr<ZRVEvent> store(std::uint64_t state, platform::Date date, std::string name,
                                  std::optional<std::string> skin = "S1") {
    auto event = makeEvent(state, date, std::move(name));
    event->setSkinId(std::move(skin));
    EXPECT_TRUE(manager->saveEvent(event));
    EXPECT_TRUE(flushMainQueue());
    return storedObject<ZRVEvent>(manager->backgroundDatabaseConnection(), *event->uuid(), ZRVEventsCollection);
  }
  std::shared_ptr<ZRVEvent> stored(const ZRVEvent& event) {
    return storedObject<ZRVEvent>(manager->backgroundDatabaseConnection(), *event.uuid(), ZRVEventsCollection);
  }
  GtkWidget* outlet(const char* name) { return controller->outlet(name); }
  // The panel closed and opened again: a new editor, bound to the event as stored, given `draft`.
  void reopenWithDraft(const ZRVEvent& event, const ZRVEventDraft& draft) {
    controller = ZRVMainEditEventController::create(manager);
    ASSERT_TRUE(controller);
    gtk_window_set_child(GTK_WINDOW(window), controller->view());
    controller->updateWithEvent(*stored(event));
    controller->restoreDraft(draft);
  }
  void press(const char* button) { g_signal_emit_by_name(outlet(button), "clicked"); }
  void typeName(const char* text) { gtk_editable_set_text(GTK_EDITABLE(outlet("eventNameTextField")), text); }
  // Types over a field with real keys: a click into its text (a spin button's is at its left),
  // everything selected, then the text typed.
  void typeOver(GtkWidget* field, const std::string& text) {
    ASSERT_TRUE(click(field, 8, gtk_widget_get_height(field) / 2.0));
    ASSERT_TRUE(platform::runMainLoopUntil(
        [&] {
          GtkWidget* focus = gtk_root_get_focus(gtk_widget_get_root(field));
          return focus && gtk_widget_is_ancestor(focus, field);
        },
        5));
    xdotool("key ctrl+a");
    xdotool("type --delay 20 '" + text + "'");
    // Until the field has taken every key (a busy machine delivers them late).
    platform::runMainLoopUntil([&] { return text == gtk_editable_get_text(GTK_EDITABLE(field)); }, 5);
  }
  // The ways a user saves from a field: Return in it, a click on Save, or Tab and then a click on Save.
  enum class Save { Return, ClickSave, TabThenClickSave };
  void saveBy(Save how) {
    GtkWidget* save = outlet("acceptButton");
    switch (how) {
      case Save::Return:
        // In the date field, whose click opened the calendar, the first Return takes the date and
        // closes the calendar; the next one saves.
        if (PellDatePicker::fromWidget(outlet("eventDatePicker"))->isPopoverShown()) {
          xdotool("key Return");
          ASSERT_TRUE(platform::runMainLoopUntil(
              [&] { return !PellDatePicker::fromWidget(outlet("eventDatePicker"))->isPopoverShown(); }, 5));
        }
        xdotool("key Return");
        break;
      case Save::TabThenClickSave:
        xdotool("key Tab");
        settle(0.1);
        [[fallthrough]];
      case Save::ClickSave:
        ASSERT_TRUE(gtk_widget_get_sensitive(save));
        ASSERT_TRUE(click(save, gtk_widget_get_width(save) / 2.0, gtk_widget_get_height(save) / 2.0));
        break;
    }
  }

  platform::BundlePtr bundle;
  ZRVDatabaseManager::Ptr manager;
  std::shared_ptr<RecordingSink> sink;
  ZRVMainEditEventController::Ptr controller;
  GtkWidget* window = nullptr;
};

TEST_F(EditEvent, FillingInANewEventAndPressingReturnStoresItActive) {
  auto event = store(ZRVEventStateAdding, localDate(2024, 5, 10, 0, 0, 27), "", std::nullopt);
  event = stored(*event);
  auto fresh = std::static_pointer_cast<ZRVEvent>(event->copy());
  fresh->setName(std::nullopt);
  controller->updateWithEvent(*fresh);
  EXPECT_FALSE(gtk_widget_get_visible(outlet("deleteButton"))) << "a new event has nothing to delete";
  EXPECT_FALSE(gtk_widget_get_sensitive(outlet("acceptButton")));
  EXPECT_NEAR(gtk_widget_get_opacity(outlet("acceptButton")), 0.3, 0.01);

  typeName("Launch party");
  // A day picked in the calendar, then the time on the spinners.
  GDateTime* day = g_date_time_new_local(2024, 6, 1, 12, 0, 0);
  gtk_calendar_select_day(PellDatePicker::fromWidget(outlet("eventDatePicker"))->calendar(), day);
  g_date_time_unref(day);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(outlet("eventTimeHourSpinButton")), 18);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(outlet("eventTimeMinuteSpinButton")), 45);
  // The second collection, then its second skin.
  gtk_drop_down_set_selected(GTK_DROP_DOWN(outlet("skinCollectionPopUp")), 1);
  EXPECT_EQ(controller->event()->skinId(), "S3");
  EXPECT_FALSE(gtk_widget_get_sensitive(outlet("prevSkinButton")));
  press("nextSkinButton");
  press("nextSkinButton");  // already the last: stays
  EXPECT_EQ(controller->event()->skinId(), "S4");
  EXPECT_FALSE(gtk_widget_get_sensitive(outlet("nextSkinButton")));
  EXPECT_TRUE(gtk_widget_get_sensitive(outlet("acceptButton")));

  xdotool("key Return");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return stored(*event)->state() == ZRVEventStateActive; }, 5));
  auto saved = stored(*event);
  EXPECT_EQ(saved->name(), "Launch party");
  EXPECT_EQ(saved->date(), localDate(2024, 6, 1, 18, 45, 0));
  EXPECT_EQ(saved->skinId(), "S4");
  EXPECT_FALSE(controller->isKeyMonitorStarted());
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].first, "Skin selected");
  EXPECT_EQ(sink->events[0].second, (ZRVAnalyticsSink::Attributes{{"skin", "mars"}, {"collection", "Space"}}));
}

// Typing stays fast at any length: the name field takes at most kMaxNameLength characters from the
// keyboard, and a longer name stored by another device is shown whole and kept.
TEST_F(EditEvent, TheNameFieldTakesABoundedNameAndShowsALongerStoredOneWhole) {
  const int max = ZRVMainEditEventController::kMaxNameLength;
  const std::string longStored(4 * max, 'n');
  struct Case {
    const char* label;
    std::string stored;  // the event's name as stored
    std::string typed;   // the field's text set before the keys
    std::size_t length;  // the copy's name after three more keys
    bool told;           // the field says the keys were cut
  };
  const Case cases[] = {
      {"typed up to the maximum, then three keys more", "", std::string(max, 't'), std::size_t(max), true},
      {"a short name and three keys", "", "Trip", 7, false},
      {"a longer name stored elsewhere: whole, and no longer", longStored, "", longStored.size(), true},
      {"after it, a new event again takes the maximum", "", std::string(max, 't'), std::size_t(max), true},
  };
  GtkWidget* field = outlet("eventNameTextField");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    controller->prepareForReuse();
    auto stored = store(c.stored.empty() ? ZRVEventStateAdding : ZRVEventStateEditing,
                        clock.now().addingTimeInterval(3 * 86400), c.stored);
    auto event = std::static_pointer_cast<ZRVEvent>(stored->copy());
    if (c.stored.empty()) event->setName(std::nullopt);
    controller->updateWithEvent(*event);
    if (!c.stored.empty()) {
      EXPECT_EQ(gtk_editable_get_text(GTK_EDITABLE(field)), c.stored) << "shown whole";
      EXPECT_EQ(controller->event()->name(), c.stored);
    } else {
      gtk_editable_set_text(GTK_EDITABLE(field), c.typed.c_str());
    }
    ASSERT_TRUE(gtk_widget_grab_focus(field));
    gtk_editable_set_position(GTK_EDITABLE(field), -1);
    ASSERT_TRUE(nextFrame(window));
    xdotool("type --delay 20 xyz");
    settle();
    ASSERT_TRUE(controller->event()->name());
    EXPECT_EQ(controller->event()->name()->size(), c.length);
    EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(field))).size(), c.length);
    EXPECT_EQ(gtk_widget_get_mapped(controller->nameMessage()), c.told);
    if (c.told)
      EXPECT_EQ(gtk_label_get_text(GTK_LABEL(controller->nameMessage())),
                c.stored.empty() ? ZRVMainEditEventController::kNameCutMessage
                                 : ZRVMainEditEventController::kLongNameFullMessage);
  }
}

// A pasted name longer than the field takes is cut, and the field says so until the name changes.
TEST_F(EditEvent, APastedNameTooLongIsCutAndTheFieldSaysSo) {
  const int max = ZRVMainEditEventController::kMaxNameLength;
  struct Case {
    const char* label;
    std::string before;  // the field's text, all of it selected before the paste
    std::string pasted;
    std::size_t length;
    bool told;
  };
  const Case cases[] = {
      {"300 characters into an empty field", "", std::string(300, 'p'), std::size_t(max), true},
      {"a name that fits", "", "Anna's birthday", 15, false},
      {"a short name over a full one", std::string(max, 't'), "Trip", 4, false},
      {"one character more than fits", "", std::string(max + 1, 'p'), std::size_t(max), true},
  };
  GtkWidget* field = outlet("eventNameTextField");
  GtkWidget* message = controller->nameMessage();
  ASSERT_TRUE(message);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    controller->prepareForReuse();
    auto event = std::static_pointer_cast<ZRVEvent>(
        store(ZRVEventStateAdding, clock.now().addingTimeInterval(3 * 86400), "")->copy());
    event->setName(std::nullopt);
    controller->updateWithEvent(*event);
    gtk_editable_set_text(GTK_EDITABLE(field), c.before.c_str());
    gdk_clipboard_set_text(gtk_widget_get_clipboard(field), c.pasted.c_str());
    ASSERT_TRUE(gtk_widget_grab_focus(field));
    ASSERT_TRUE(nextFrame(window));
    xdotool("key ctrl+a ctrl+v");
    settle();
    EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(field))).size(), c.length);
    EXPECT_EQ(controller->event()->name().value_or("").size(), c.length);
    EXPECT_EQ(gtk_widget_get_mapped(message), c.told);
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(message)), ZRVMainEditEventController::kNameCutMessage);
    if (!c.told) continue;
    // The message is a line of the editor below the field (in the window's own surface), and goes
    // once the name changes.
    ASSERT_TRUE(nextFrame(window));
    graphene_rect_t under, line;
    ASSERT_TRUE(gtk_widget_compute_bounds(field, window, &under));
    ASSERT_TRUE(gtk_widget_compute_bounds(message, window, &line));
    EXPECT_EQ(gtk_widget_get_native(message), gtk_widget_get_native(field));
    EXPECT_GE(line.origin.y, under.origin.y + under.size.height);
    xdotool("key BackSpace");
    settle();
    EXPECT_FALSE(gtk_widget_get_visible(message));
  }
}

// The user replaces a field's text with the keyboard and saves: what the field shows is stored,
// whether Return in the field, a click on Save or Tab and then Save saves it.
TEST_F(EditEvent, EveryFieldStoresWhatItShowsWhenSaved) {
  struct Case {
    const char* label;
    const char* field;  // the outlet typed into (the date picker: its entry)
    const char* typed;
    Save save;
    std::optional<std::string> name;
    std::optional<std::string> link;
    platform::Date date;
  };
  const platform::Date noon = localDate(2024, 6, 1, 12, 0, 0);
  const Case cases[] = {
      {"name, Return", "eventNameTextField", "Trip", Save::Return, "Trip", std::nullopt, noon},
      {"link, Return", "linkTextField", "https://example.org/a", Save::Return, "old", "https://example.org/a", noon},
      {"link without a scheme, Return", "linkTextField", "example.org", Save::Return, "old", "https://example.org",
       noon},
      {"date, Return", "eventDatePicker", "Jun 3, 2024", Save::Return, "old", std::nullopt,
       localDate(2024, 6, 3, 12, 0, 0)},
      {"hour, Return", "eventTimeHourSpinButton", "18", Save::Return, "old", std::nullopt,
       localDate(2024, 6, 1, 18, 0, 0)},
      {"minute, Return", "eventTimeMinuteSpinButton", "45", Save::Return, "old", std::nullopt,
       localDate(2024, 6, 1, 12, 45, 0)},
      {"minute, a click on Save", "eventTimeMinuteSpinButton", "45", Save::ClickSave, "old", std::nullopt,
       localDate(2024, 6, 1, 12, 45, 0)},
      {"minute, Tab then Save", "eventTimeMinuteSpinButton", "45", Save::TabThenClickSave, "old", std::nullopt,
       localDate(2024, 6, 1, 12, 45, 0)},
      {"date, a click on Save", "eventDatePicker", "Jun 3, 2024", Save::ClickSave, "old", std::nullopt,
       localDate(2024, 6, 3, 12, 0, 0)},
      {"date in the ISO form, Return", "eventDatePicker", "2026-12-29", Save::Return, "old", std::nullopt,
       localDate(2026, 12, 29, 12, 0, 0)},
      {"date with the month first in numbers, a click on Save", "eventDatePicker", "12/27/2026", Save::ClickSave, "old",
       std::nullopt, localDate(2026, 12, 27, 12, 0, 0)},
      {"date with the day first in numbers, Return", "eventDatePicker", "27/12/2026", Save::Return, "old", std::nullopt,
       localDate(2026, 12, 27, 12, 0, 0)},
      {"date with the day before the month's name, Return", "eventDatePicker", "28 Dec 2026", Save::Return, "old",
       std::nullopt, localDate(2026, 12, 28, 12, 0, 0)},
      {"date with the month's name first, Tab then Save", "eventDatePicker", "Dec 26 2026", Save::TabThenClickSave,
       "old", std::nullopt, localDate(2026, 12, 26, 12, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    controller->prepareForReuse();
    auto event = store(ZRVEventStateEditing, noon, "old");
    controller->updateWithEvent(*event);
    ASSERT_TRUE(nextFrame(window));
    GtkWidget* field = outlet(c.field);
    if (auto* picker = PellDatePicker::fromWidget(field)) field = GTK_WIDGET(picker->entry());
    ASSERT_NO_FATAL_FAILURE(typeOver(field, c.typed));
    ASSERT_NO_FATAL_FAILURE(saveBy(c.save));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return stored(*event)->state() == ZRVEventStateActive; }, 5));
    auto saved = stored(*event);
    EXPECT_EQ(saved->name(), c.name);
    EXPECT_EQ(saved->link(), c.link);
    EXPECT_EQ(saved->date(), c.date) << DateUtilities::stringWithFormat(*saved->date(), "yyyy-MM-dd HH:mm:ss");
  }
}

// Text the date or time fields cannot read is never dropped nor clamped: Return or Save stops, the
// field keeps the text, and a message under it says why; corrected, the save goes through.
TEST_F(EditEvent, TextAFieldCannotReadStopsTheSaveWithAMessageUnderIt) {
  struct Case {
    const char* label;
    const char* field;
    const char* typed;
    Save save;
    std::string_view message;
    const char* corrected;
    platform::Date date;  // stored once corrected
  };
  using C = ZRVMainEditEventController;
  const Case cases[] = {
      {"words in the date, Return", "eventDatePicker", "next tuesday", Save::Return, C::kDateRefusedMessage,
       "2026-12-29", localDate(2026, 12, 29, 12, 0, 0)},
      {"a day that does not exist, a click on Save", "eventDatePicker", "2026-02-30", Save::ClickSave,
       C::kDateRefusedMessage, "28 Feb 2026", localDate(2026, 2, 28, 12, 0, 0)},
      {"hour 25, Return", "eventTimeHourSpinButton", "25", Save::Return, C::kHourRefusedMessage, "18",
       localDate(2024, 6, 1, 18, 0, 0)},
      {"minute 75, a click on Save", "eventTimeMinuteSpinButton", "75", Save::ClickSave, C::kMinuteRefusedMessage, "45",
       localDate(2024, 6, 1, 12, 45, 0)},
      {"letters for the hour, Tab then Save", "eventTimeHourSpinButton", "abc", Save::TabThenClickSave,
       C::kHourRefusedMessage, "7", localDate(2024, 6, 1, 7, 0, 0)},
  };
  const platform::Date noon = localDate(2024, 6, 1, 12, 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    controller->prepareForReuse();
    auto event = store(ZRVEventStateEditing, noon, "old");
    controller->updateWithEvent(*event);
    ASSERT_TRUE(nextFrame(window));
    GtkWidget* field = outlet(c.field);
    if (auto* picker = PellDatePicker::fromWidget(field)) field = GTK_WIDGET(picker->entry());
    GtkWidget* message =
        std::string_view(c.field) == "eventDatePicker" ? controller->dateMessage() : controller->timeMessage();
    ASSERT_TRUE(message);
    ASSERT_NO_FATAL_FAILURE(typeOver(field, c.typed));
    ASSERT_NO_FATAL_FAILURE(saveBy(c.save));
    // Until the save was tried (a busy machine delivers the click or the key late), then a while
    // for anything it might still store.
    platform::runMainLoopUntil([&] { return gtk_widget_get_mapped(message); }, 5);
    settle();
    EXPECT_EQ(stored(*event)->state(), ZRVEventStateEditing) << "nothing was saved";
    EXPECT_TRUE(controller->isKeyMonitorStarted()) << "the editor is still open";
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(field)), c.typed) << "the field keeps what was typed";
    EXPECT_EQ(controller->event()->date(), noon) << "the copy keeps its date";
    EXPECT_TRUE(gtk_widget_get_mapped(message));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(message)), c.message);
    // Corrected: the message goes as the user types, and Return saves.
    ASSERT_NO_FATAL_FAILURE(typeOver(field, c.corrected));
    EXPECT_FALSE(gtk_widget_get_visible(message));
    ASSERT_NO_FATAL_FAILURE(saveBy(Save::Return));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return stored(*event)->state() == ZRVEventStateActive; }, 5));
    EXPECT_EQ(stored(*event)->date(), c.date)
        << DateUtilities::stringWithFormat(*stored(*event)->date(), "yyyy-MM-dd HH:mm:ss");
  }
}

// What the editor holds (its draft) comes back whole in the next editor on the event, for a new
// event and for an edit: the name, the link, the skin, a minute read, a date typed and not read
// yet, an hour the field has not read; what was not read is read as typed then (the hour refused
// under the time fields, the date taken), and the save stores it all.
TEST_F(EditEvent, ADraftComesBackWholeInTheNextEditorOnTheEvent) {
  using C = ZRVMainEditEventController;
  for (const bool adding : {true, false}) {
    SCOPED_TRACE(adding ? "a new event" : "an edit");
    auto event = store(adding ? ZRVEventStateAdding : ZRVEventStateEditing, localDate(2024, 6, 1, 9, 30, 0),
                       adding ? "" : "Stored", "S1");
    controller->updateWithEvent(*event);
    ASSERT_TRUE(nextFrame(window));
    typeName("Typed, not saved");
    gtk_editable_set_text(GTK_EDITABLE(outlet("linkTextField")), "example.org/typed");
    press("nextSkinButton");
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(outlet("eventTimeMinuteSpinButton")), 7);
    auto* picker = PellDatePicker::fromWidget(outlet("eventDatePicker"));
    gtk_editable_set_text(GTK_EDITABLE(picker->entry()), "2024-07-02");
    gtk_editable_set_text(GTK_EDITABLE(outlet("eventTimeHourSpinButton")), "25");
    const std::shared_ptr<ZRVEventDraft> draft = controller->draft();
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->uuid(), event->uuid());
    EXPECT_EQ(draft->state(), event->state());

    ASSERT_NO_FATAL_FAILURE(reopenWithDraft(*event, *draft));
    ASSERT_TRUE(nextFrame(window));
    picker = PellDatePicker::fromWidget(outlet("eventDatePicker"));
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(outlet("eventNameTextField"))), "Typed, not saved");
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(outlet("linkTextField"))), "example.org/typed");
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(picker->entry())), "2024-07-02");
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(outlet("eventTimeHourSpinButton"))), "25");
    EXPECT_EQ(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(outlet("eventTimeMinuteSpinButton"))), 7);
    EXPECT_EQ(controller->event()->skinId(), "S2");
    EXPECT_EQ(controller->selectedSkinIndex(), 1u);
    EXPECT_STREQ(gtk_stack_get_visible_child_name(GTK_STACK(outlet("pageControllerView"))), "S2");
    EXPECT_FALSE(gtk_widget_get_sensitive(outlet("nextSkinButton"))) << "the pager is at the skin kept";
    // What a field cannot read is told under it at once, as when it was typed; a date typed and not
    // read yet is no refusal.
    EXPECT_TRUE(gtk_widget_get_visible(controller->timeMessage())) << "the hour of 25 came back untold";
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(controller->timeMessage())), C::kHourRefusedMessage);
    EXPECT_FALSE(gtk_widget_get_visible(controller->dateMessage()));

    // Read as typed: the hour is refused under the time fields; corrected, the save stores it all.
    controller->acceptButtonDidPressed();
    EXPECT_EQ(stored(*event)->state(), event->state()) << "saved with an hour of 25";
    EXPECT_TRUE(gtk_widget_get_visible(controller->timeMessage()));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(controller->timeMessage())), C::kHourRefusedMessage);
    gtk_editable_set_text(GTK_EDITABLE(outlet("eventTimeHourSpinButton")), "21");
    controller->acceptButtonDidPressed();
    auto saved = stored(*event);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->state(), ZRVEventStateActive);
    EXPECT_EQ(saved->name(), "Typed, not saved");
    EXPECT_EQ(saved->link(), "https://example.org/typed");
    EXPECT_EQ(saved->skinId(), "S2");
    EXPECT_EQ(saved->date(), localDate(2024, 7, 2, 21, 7, 0))
        << DateUtilities::stringWithFormat(*saved->date(), "yyyy-MM-dd HH:mm:ss");
    ASSERT_TRUE(flushMainQueue());
  }
}

// A draft of text that is no date says so again under the date field.
TEST_F(EditEvent, ADraftOfTextThatIsNoDateSaysSoAgain) {
  auto event = store(ZRVEventStateEditing, localDate(2024, 6, 1, 9, 30, 0), "Stored", "S1");
  controller->updateWithEvent(*event);
  gtk_editable_set_text(GTK_EDITABLE(PellDatePicker::fromWidget(outlet("eventDatePicker"))->entry()), "next friday");
  const std::shared_ptr<ZRVEventDraft> draft = controller->draft();
  ASSERT_TRUE(draft);
  ASSERT_NO_FATAL_FAILURE(reopenWithDraft(*event, *draft));
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(PellDatePicker::fromWidget(outlet("eventDatePicker"))->entry())),
               "next friday");
  EXPECT_TRUE(gtk_widget_get_visible(controller->dateMessage()));
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(controller->dateMessage())), ZRVMainEditEventController::kDateRefusedMessage);
  EXPECT_FALSE(gtk_widget_get_visible(controller->timeMessage()));
}

// A draft of a name the user emptied says again that the event needs one.
TEST_F(EditEvent, ADraftWithTheNameEmptiedSaysThatANameIsNeeded) {
  auto event = store(ZRVEventStateEditing, localDate(2024, 6, 1, 9, 30, 0), "Stored", "S1");
  controller->updateWithEvent(*event);
  typeName("");
  ASSERT_TRUE(gtk_widget_get_visible(controller->nameMessage()));
  const std::shared_ptr<ZRVEventDraft> draft = controller->draft();
  ASSERT_TRUE(draft);
  ASSERT_NO_FATAL_FAILURE(reopenWithDraft(*event, *draft));
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(outlet("eventNameTextField"))), "");
  EXPECT_TRUE(gtk_widget_get_visible(controller->nameMessage()));
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(controller->nameMessage())), ZRVMainEditEventController::kNoNameMessage);
  EXPECT_FALSE(gtk_widget_get_sensitive(outlet("acceptButton")));
}

// The time fields read whole numbers within their range, nothing else.
TEST(EditEventTime, ATimeFieldReadsWholeNumbersWithinItsRange) {
  struct Case {
    const char* text;
    std::optional<int> hour;  // read for the hour (0 to 23)
  };
  const Case cases[] = {
      {"0", 0},
      {"23", 23},
      {" 7 ", 7},
      {"07", 7},
      {"24", std::nullopt},
      {"25", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"abc", std::nullopt},
      {"1a", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZRVMainEditEventController::timeFieldValue(c.text, 0, 23), c.hour) << '"' << c.text << '"';
}

// Save greyed says why: a new event at 00:00 today (in the past) shows under the time fields that
// the time has passed, and the button tells both reasons; a later time takes the note away, an
// earlier one brings it back; an emptied name says one is needed.
TEST_F(EditEvent, SaveGreyedForAPassedTimeOrNoNameSaysWhy) {
  auto event = store(ZRVEventStateAdding, DateUtilities::dateAtStartOfDay(clock.now()), "", std::nullopt);
  auto fresh = std::static_pointer_cast<ZRVEvent>(event->copy());
  fresh->setName(std::nullopt);
  controller->updateWithEvent(*fresh);
  ASSERT_TRUE(nextFrame(window));
  GtkWidget* save = outlet("acceptButton");
  GtkWidget* note = controller->timeMessage();
  auto noteText = [&] { return std::string(gtk_label_get_text(GTK_LABEL(note))); };
  auto tooltip = [&] {
    const char* text = gtk_widget_get_tooltip_text(save);
    return std::string(text ? text : "");
  };
  EXPECT_FALSE(gtk_widget_get_sensitive(save));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_mapped(note); }, 5));
  EXPECT_EQ(noteText(), ZRVMainEditEventController::kTimePassedMessage);
  EXPECT_EQ(tooltip(), std::string(ZRVMainEditEventController::kNoNameMessage) + "\n" +
                           std::string(ZRVMainEditEventController::kTimePassedMessage));
  // A name: Save is still greyed, for the time alone.
  GtkWidget* name = outlet("eventNameTextField");
  ASSERT_TRUE(click(name, 8, gtk_widget_get_height(name) / 2.0));
  xdotool("type --delay 20 'Party'");
  settle(0.1);
  EXPECT_FALSE(gtk_widget_get_sensitive(save));
  EXPECT_TRUE(gtk_widget_get_visible(note));
  EXPECT_EQ(tooltip(), ZRVMainEditEventController::kTimePassedMessage);
  // 18:00 today is later than now (14:30): Save can be pressed, the note goes.
  auto typeHour = [&](const char* hour) {
    GtkWidget* field = outlet("eventTimeHourSpinButton");
    ASSERT_TRUE(click(field, 8, gtk_widget_get_height(field) / 2.0));
    xdotool("key ctrl+a");
    xdotool("type --delay 20 '" + std::string(hour) + "'");
    xdotool("key Tab");
    settle(0.2);
  };
  typeHour("18");
  EXPECT_TRUE(gtk_widget_get_sensitive(save));
  EXPECT_FALSE(gtk_widget_get_visible(note));
  EXPECT_EQ(tooltip(), "");
  // Back to 9:00, passed again: the note is back.
  typeHour("9");
  EXPECT_FALSE(gtk_widget_get_sensitive(save));
  EXPECT_TRUE(gtk_widget_get_mapped(note));
  EXPECT_EQ(noteText(), ZRVMainEditEventController::kTimePassedMessage);
  // The name emptied: the name field says one is needed.
  ASSERT_TRUE(click(name, 8, gtk_widget_get_height(name) / 2.0));
  xdotool("key ctrl+a BackSpace");
  settle(0.2);
  EXPECT_TRUE(gtk_widget_get_mapped(controller->nameMessage()));
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(controller->nameMessage())), ZRVMainEditEventController::kNoNameMessage);
  // These are notes: one Escape takes them away and goes on to ask about the changes.
  xdotool("key Escape");
  ASSERT_TRUE(
      platform::runMainLoopUntil([&] { return controller->alert() && gtk_widget_get_mapped(controller->alert()); }, 5));
  EXPECT_FALSE(gtk_widget_get_visible(note));
  EXPECT_FALSE(gtk_widget_get_visible(controller->nameMessage()));
}

// An hour or minute that is no time is told under the time fields as it is typed (the true reason:
// "25" used to be told "This time has passed" while typing, from the "2" typed on the way, and only
// as the keys left "The hour is a whole number..."), and again as the keys leave the field; the text
// stays for the user to correct. Once the field reads a time that passed, that is said again.
TEST_F(EditEvent, ATimeThatIsNoTimeIsToldAsItIsTypedAndAsTheKeysLeaveItsField) {
  using C = ZRVMainEditEventController;
  struct Case {
    const char* label;
    const char* field;
    const char* typed;
    std::string_view told;
    platform::Date date;
  };
  // (The clock stands at 14:30:27 on May 10, 2024: on the way to "25", "2" is a time that passed.)
  const Case cases[] = {
      {"an hour past 23", "eventTimeHourSpinButton", "25", C::kHourRefusedMessage, localDate(2040, 6, 1, 9, 30, 0)},
      {"a minute that is no number", "eventTimeMinuteSpinButton", "ab", C::kMinuteRefusedMessage,
       localDate(2040, 6, 1, 9, 30, 0)},
      {"an hour past 23 on a day whose 2:00 passed", "eventTimeHourSpinButton", "25", C::kHourRefusedMessage,
       localDate(2024, 5, 10, 16, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    controller->prepareForReuse();
    auto event = store(ZRVEventStateEditing, c.date, "Stored", "S1");
    controller->updateWithEvent(*event);
    ASSERT_TRUE(nextFrame(window));
    ASSERT_TRUE(giveKeys(window));
    GtkWidget* field = outlet(c.field);
    ASSERT_NO_FATAL_FAILURE(typeOver(field, c.typed));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_mapped(controller->timeMessage()); }, 5))
        << "not told as it was typed";
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(controller->timeMessage())), c.told) << "told while typing";
    xdotool("key Tab");
    settle(0.2);
    EXPECT_TRUE(gtk_widget_get_mapped(controller->timeMessage())) << "not told as the keys left the field";
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(controller->timeMessage())), c.told) << "told as the keys left";
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(field)), c.typed);
    if (c.date < clock.now().addingTimeInterval(86400)) {
      // Back to a time that reads, and has passed: that is said again.
      ASSERT_NO_FATAL_FAILURE(typeOver(field, "2"));
      EXPECT_TRUE(platform::runMainLoopUntil(
          [&] {
            return gtk_widget_get_mapped(controller->timeMessage()) &&
                   gtk_label_get_text(GTK_LABEL(controller->timeMessage())) == C::kTimePassedMessage;
          },
          5))
          << "told \"" << gtk_label_get_text(GTK_LABEL(controller->timeMessage())) << "\"";
    }
    controller->cancelButtonDidPressed();
    settle(0.2);
  }
}

// Escape takes the notes away on its way to the question; Cancel there (going on editing) brings
// them back while Save is still greyed for what they say, whether the question was Escape's first
// stop or came after Escape closed the calendar.
TEST_F(EditEvent, GoingOnEditingAfterTheQuestionBringsTheNotesBack) {
  struct Case {
    const char* label;
    bool calendarFirst;  // Escape closes the open calendar before it asks
  };
  for (const Case& c : {Case{"Escape asks at once", false}, Case{"Escape closes the calendar, then asks", true}}) {
    SCOPED_TRACE(c.label);
    controller->prepareForReuse();
    auto event = store(ZRVEventStateEditing, DateUtilities::dateAtStartOfDay(clock.now()), "Party", std::nullopt);
    controller->updateWithEvent(*event);
    ASSERT_TRUE(nextFrame(window));
    GtkWidget* note = controller->timeMessage();
    GtkWidget* nameNote = controller->nameMessage();
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_get_mapped(note); }, 5));
    GtkWidget* name = outlet("eventNameTextField");
    ASSERT_TRUE(click(name, 8, gtk_widget_get_height(name) / 2.0));
    xdotool("key ctrl+a BackSpace");
    settle(0.2);
    ASSERT_TRUE(gtk_widget_get_mapped(nameNote));
    if (c.calendarFirst) {
      auto* picker = PellDatePicker::fromWidget(outlet("eventDatePicker"));
      GtkWidget* dateField = GTK_WIDGET(picker->entry());
      ASSERT_TRUE(click(dateField, 8, gtk_widget_get_height(dateField) / 2.0));
      ASSERT_TRUE(platform::runMainLoopUntil([&] { return picker->isPopoverShown(); }, 5));
      xdotool("key Escape");
      settle(0.2);
      EXPECT_FALSE(picker->isPopoverShown());
      EXPECT_FALSE(controller->alert());
      // The calendar goes alone: the notes still say why Save is greyed.
      EXPECT_TRUE(gtk_widget_get_mapped(note)) << "closing the calendar took the time's note away";
      EXPECT_TRUE(gtk_widget_get_mapped(nameNote)) << "closing the calendar took the name's note away";
    }
    xdotool("key Escape");
    ASSERT_TRUE(platform::runMainLoopUntil(
        [&] { return controller->alert() && gtk_widget_get_mapped(controller->alert()); }, 5));
    EXPECT_FALSE(gtk_widget_get_visible(note));
    EXPECT_FALSE(gtk_widget_get_visible(nameNote));
    xdotool("key Return");  // Cancel, the default: go on editing
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !controller->alert(); }, 5));
    ASSERT_TRUE(nextFrame(window));
    EXPECT_FALSE(gtk_widget_get_sensitive(outlet("acceptButton")));
    EXPECT_TRUE(gtk_widget_get_mapped(note));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(note)), ZRVMainEditEventController::kTimePassedMessage);
    EXPECT_TRUE(gtk_widget_get_mapped(nameNote));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(nameNote)), ZRVMainEditEventController::kNoNameMessage);
    // What the user does next: a name takes its note away, the time's stays until a later time.
    ASSERT_TRUE(giveKeys(window));
    ASSERT_TRUE(click(name, 8, gtk_widget_get_height(name) / 2.0));
    xdotool("type --delay 20 'Party'");
    settle(0.2);
    EXPECT_FALSE(gtk_widget_get_visible(nameNote));
    EXPECT_TRUE(gtk_widget_get_mapped(note));
    controller->cancelButtonDidPressed();
    settle(0.2);
  }
}

// Only http and https addresses with a host a browser can reach count: a name of dot-separated
// labels (letters of any script, digits, hyphens), localhost, or an IP address, and a port may
// follow. Anything with a space, another scheme or a malformed host is refused.
TEST(EditEventLink, TextIsTakenAsAWebAddressOrRefused) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"a host alone", "example.com", "https://example.com"},
      {"a host and a path, in spaces", "  example.com/a?b=1 ", "https://example.com/a?b=1"},
      {"a host with a port", "example.com:8080", "https://example.com:8080"},
      {"an address of the web", "https://example.com/x", "https://example.com/x"},
      {"plain http to localhost", "http://localhost:8080/x", "http://localhost:8080/x"},
      {"localhost with a port", "localhost:8080", "https://localhost:8080"},
      {"an IP address", "192.168.1.10", "https://192.168.1.10"},
      {"an address of the web in capitals", "HTTPS://Example.COM/A", "HTTPS://Example.COM/A"},
      {"an IPv6 address with a port", "http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"a host in another script", "bücher.example", "https://bücher.example"},
      {"a user and a port", "https://me@example.com:8443/", "https://me@example.com:8443/"},
      {"another scheme", "ftp://files.example.com/a", std::nullopt},
      {"a mail address", "mailto:me@example.com", std::nullopt},
      {"a file", "file:///etc/passwd", std::nullopt},
      {"a file without slashes", "file:/etc/passwd", std::nullopt},
      {"a space in the host", "https://exa mple.com", std::nullopt},
      {"a space in a host without a scheme", "exa mple.com", std::nullopt},
      {"a space in the path", "https://example.com/my party", std::nullopt},
      {"an encoded space in the host", "https://exa%20mple.com", std::nullopt},
      {"a host ending in a dot", "https://example./a", std::nullopt},
      {"a label starting with a hyphen", "https://-example.com", std::nullopt},
      {"an underscore in the host", "https://my_host.example.com", std::nullopt},
      {"a label longer than 63", "https://" + std::string(64, 'a') + ".com", std::nullopt},
      {"numbers that are no IP address", "https://1.2.3.999", std::nullopt},
      {"a port out of range", "example.com:99999", std::nullopt},
      {"the scheme without its slashes", "https:example.com", std::nullopt},
      {"words", "my birthday party", std::nullopt},
      {"one word", "birthday", std::nullopt},
      {"a scheme with no host", "https://", std::nullopt},
      {"script", "javascript:alert(1)", std::nullopt},
      {"empty", "", std::nullopt},
      {"spaces", "   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ZRVMainEditEventController::webAddressForText(c.text), c.address) << c.label;
}

// A link that is no web address is never dropped: the save stops and the user is told why under
// the link field; once corrected, the link is stored.
TEST_F(EditEvent, ALinkThatIsNoWebAddressStopsTheSaveWithAMessage) {
  auto event = store(ZRVEventStateEditing, localDate(2024, 6, 1, 12), "old");
  controller->updateWithEvent(*event);
  ASSERT_TRUE(nextFrame(window));
  GtkWidget* link = outlet("linkTextField");
  ASSERT_TRUE(click(link, 8, gtk_widget_get_height(link) / 2.0));
  xdotool("type --delay 20 'my party'");
  xdotool("key Return");
  settle();
  EXPECT_EQ(stored(*event)->state(), ZRVEventStateEditing) << "nothing was saved";
  GtkWidget* message = controller->linkMessage();
  ASSERT_TRUE(message);
  EXPECT_TRUE(gtk_widget_get_mapped(message));
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(message)), ZRVMainEditEventController::kLinkRefusedMessage);
  EXPECT_TRUE(controller->isKeyMonitorStarted()) << "the editor is still open";
  // Corrected (the field keeps the focus): the message goes, and Return saves the web address.
  xdotool("key ctrl+a");
  xdotool("type --delay 20 'party.example.com'");
  settle(0.1);
  EXPECT_FALSE(gtk_widget_get_visible(message));
  xdotool("key Return");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return stored(*event)->state() == ZRVEventStateActive; }, 5));
  EXPECT_EQ(stored(*event)->link(), "https://party.example.com");
}

// The link field holds at most kMaxLinkBytes (GTK's entry cuts longer text there in silence): a
// paste or a key that would make the link longer is refused whole, under the field, and the field
// keeps what it had, a selection pasted over too. The user then types (the message goes), pastes
// a shorter link and saves it.
TEST_F(EditEvent, ALinkTooLongForTheFieldIsRefusedUnderItAndNeverCut) {
  const int max = ZRVMainEditEventController::kMaxLinkBytes;
  const std::string prefix = "https://example.com/";
  auto linkOf = [&](std::size_t bytes, const std::string& piece = "a") {
    std::string link = prefix;
    while (link.size() + piece.size() <= bytes) link += piece;
    return link;
  };
  struct Case {
    const char* label;
    std::string before;  // the field's text
    const char* keys;    // after the caret went to the end of it
    std::string pasted;  // on the clipboard
    bool refused;
  };
  const Case cases[] = {
      {"70,000 characters pasted into the empty field", "", "ctrl+v", linkOf(70000), true},
      {"70,000 characters pasted over a selected link", "https://old.example.com", "ctrl+a ctrl+v", linkOf(70000),
       true},
      {"exactly as much as the field holds", "", "ctrl+v", linkOf(max), false},
      {"one character more", "", "ctrl+v", linkOf(max) + "b", true},
      {"two-byte characters: fewer of them", "", "ctrl+v", linkOf(40000 * 2, "ä"), true},
      {"a key typed into a full field", linkOf(max), "x", "", true},
      {"a paste that makes a link too long", linkOf(max - 10), "ctrl+v", "/more/than/ten", true},
  };
  GtkWidget* field = outlet("linkTextField");
  GtkWidget* message = controller->linkMessage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    controller->prepareForReuse();
    auto event = store(ZRVEventStateEditing, clock.now().addingTimeInterval(3 * 86400), "Trip");
    controller->updateWithEvent(*event);
    gtk_editable_set_text(GTK_EDITABLE(field), c.before.c_str());
    gdk_clipboard_set_text(gtk_widget_get_clipboard(field), c.pasted.c_str());
    ASSERT_TRUE(gtk_widget_grab_focus(field));
    gtk_editable_set_position(GTK_EDITABLE(field), -1);
    ASSERT_TRUE(nextFrame(window));
    xdotool(std::string("key ") + c.keys);
    settle();
    const std::string shown = gtk_editable_get_text(GTK_EDITABLE(field));
    if (c.refused) {
      EXPECT_EQ(shown, c.before) << "the field keeps what it had (" << shown.size() << " bytes)";
      EXPECT_TRUE(gtk_widget_get_mapped(message));
      EXPECT_EQ(gtk_label_get_text(GTK_LABEL(message)), ZRVMainEditEventController::kLinkTooLongMessage);
    } else {
      EXPECT_EQ(shown, c.before + c.pasted);
      EXPECT_FALSE(gtk_widget_get_visible(message));
    }
    EXPECT_EQ(controller->event()->link(), ZRVMainEditEventController::webAddressForText(shown));
  }
  // What the user does next: a key takes the message away; a shorter link pasted over all is taken
  // and Return saves it whole.
  xdotool("key BackSpace");
  settle();
  EXPECT_FALSE(gtk_widget_get_visible(message));
  const std::string shorter = linkOf(6000);
  gdk_clipboard_set_text(gtk_widget_get_clipboard(field), shorter.c_str());
  xdotool("key ctrl+a ctrl+v");
  settle();
  EXPECT_EQ(gtk_editable_get_text(GTK_EDITABLE(field)), shorter);
  EXPECT_FALSE(gtk_widget_get_visible(message));
  const auto edited = controller->event();
  xdotool("key Return");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return stored(*edited)->state() == ZRVEventStateActive; }, 5));
  EXPECT_EQ(stored(*edited)->link(), shorter);
}

// A link longer than the field holds, made elsewhere (another device): the field shows what it
// can, a note under it says so, and the stored link stays whole when the user saves other changes.
TEST_F(EditEvent, ALinkLongerThanTheFieldMadeElsewhereIsKeptWhole) {
  const std::string link = "https://example.com/" + std::string(70000, 'l');
  auto made = makeEvent(ZRVEventStateEditing, clock.now().addingTimeInterval(3 * 86400), "Trip");
  made->setSkinId("S1");
  made->setLink(link);
  ASSERT_TRUE(manager->saveEvent(made));
  ASSERT_TRUE(flushMainQueue());
  controller->updateWithEvent(*stored(*made));
  ASSERT_TRUE(nextFrame(window));
  EXPECT_TRUE(gtk_widget_get_mapped(controller->linkMessage()));
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(controller->linkMessage())),
            ZRVMainEditEventController::kLinkLongerThanFieldMessage);
  GtkWidget* name = outlet("eventNameTextField");
  ASSERT_TRUE(gtk_widget_grab_focus(name));
  gtk_editable_set_position(GTK_EDITABLE(name), -1);
  xdotool("type --delay 20 ' home'");
  xdotool("key Return");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return stored(*made)->state() == ZRVEventStateActive; }, 5));
  EXPECT_EQ(stored(*made)->name(), "Trip home");
  EXPECT_EQ(stored(*made)->link(), link);
}

TEST_F(EditEvent, ReturnSavesNothingWhileTheEventCannotBeSaved) {
  struct Case {
    const char* label;
    const char* name;
    platform::Date date;
  };
  const Case cases[] = {
      {"empty name", "", localDate(2024, 6, 1, 12)},
      {"date in the past", "Party", localDate(2024, 5, 9, 12)},
      {"date now", "Party", localDate(2024, 5, 10, 14, 30, 27)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto event = store(ZRVEventStateAdding, c.date, "seed");
    controller->updateWithEvent(*event);
    typeName(c.name);
    EXPECT_FALSE(gtk_widget_get_sensitive(outlet("acceptButton")));
    xdotool("key Return");
    settle();
    auto after = stored(*event);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state(), ZRVEventStateAdding);
    EXPECT_EQ(after->name(), "seed");
    EXPECT_TRUE(controller->isKeyMonitorStarted()) << "the editor is still open";
    controller->prepareForReuse();
  }
}

TEST_F(EditEvent, EscapeOnANewEventRemovesIt) {
  auto event = store(ZRVEventStateAdding, localDate(2024, 6, 1, 12), "new");
  controller->updateWithEvent(*event);
  xdotool("key Escape");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return stored(*event) == nullptr; }, 5));
}

// Escape closes what is open over the editor first (the calendar, a field's message), then asks
// before dropping changes, with Cancel the default answer; without changes it cancels at once.
TEST_F(EditEvent, EscapeClosesWhatIsOpenThenAsksBeforeDroppingChanges) {
  auto event = store(ZRVEventStateEditing, localDate(2024, 6, 1, 12), "old");
  controller->updateWithEvent(*event);
  ASSERT_TRUE(nextFrame(window));
  auto* picker = PellDatePicker::fromWidget(outlet("eventDatePicker"));
  auto stillEditing = [&] { return stored(*event)->state() == ZRVEventStateEditing; };
  // The calendar, opened with a click: Escape closes it alone.
  GtkWidget* dateField = GTK_WIDGET(picker->entry());
  ASSERT_TRUE(click(dateField, 8, gtk_widget_get_height(dateField) / 2.0));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return picker->isPopoverShown(); }, 5));
  key("Escape");
  EXPECT_FALSE(picker->isPopoverShown());
  EXPECT_TRUE(stillEditing());
  // The link's message over text that is no web address: that text is the person's typing, so
  // Escape asks rather than taking the message away and then dropping the text unasked; Cancel
  // leaves it where it was typed.
  GtkWidget* link = outlet("linkTextField");
  ASSERT_TRUE(gtk_widget_grab_focus(link));
  xdotool("type --delay 20 'not a link'");
  key("Return");
  ASSERT_TRUE(gtk_widget_get_visible(controller->linkMessage()));
  key("Escape");
  ASSERT_TRUE(
      platform::runMainLoopUntil([&] { return controller->alert() && gtk_widget_get_mapped(controller->alert()); }, 5))
      << "Escape took the message away, and the next one would drop the link typed";
  GtkWidget* linkCancel =
      gtk_dialog_get_widget_for_response(GTK_DIALOG(controller->alert()), ZRVAlertSecondButtonReturn);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_has_focus(linkCancel); }, 5));
  key("Return");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !controller->alert(); }, 5));
  EXPECT_TRUE(stillEditing());
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(link)), "not a link");
  // Changes: Escape asks. Return answers with the default, Cancel: the edit goes on.
  gtk_editable_set_text(GTK_EDITABLE(link), "");
  ASSERT_TRUE(gtk_widget_grab_focus(outlet("eventNameTextField")));
  gtk_editable_set_position(GTK_EDITABLE(outlet("eventNameTextField")), -1);
  xdotool("type --delay 20 ' party'");
  key("Escape");
  ASSERT_TRUE(
      platform::runMainLoopUntil([&] { return controller->alert() && gtk_widget_get_mapped(controller->alert()); }, 5));
  GtkWidget* alert = controller->alert();
  EXPECT_EQ(ZRVUnsavedDataAlertShown(), alert);
  char* secondary = nullptr;
  g_object_get(alert, "secondary-text", &secondary, nullptr);
  EXPECT_STREQ(secondary, std::string(ZRVUnsavedDataAlertEditorInformative).c_str());
  g_free(secondary);
  GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), ZRVAlertSecondButtonReturn);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_has_focus(cancel); }, 5)) << "Cancel has the focus";
  key("Return");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !controller->alert(); }, 5));
  EXPECT_TRUE(stillEditing());
  EXPECT_EQ(controller->event()->name(), "old party");
  EXPECT_TRUE(controller->isKeyMonitorStarted());
  // Asked again, "Ok" drops the changes: the event is back as it was stored.
  ASSERT_TRUE(giveKeys(window));
  key("Escape");
  ASSERT_TRUE(
      platform::runMainLoopUntil([&] { return controller->alert() && gtk_widget_get_mapped(controller->alert()); }, 5));
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(controller->alert()), ZRVAlertFirstButtonReturn);
  ASSERT_TRUE(click(ok, gtk_widget_get_width(ok) / 2.0, gtk_widget_get_height(ok) / 2.0));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !stillEditing(); }, 5));
  EXPECT_EQ(stored(*event)->state(), ZRVEventStateActive);
  EXPECT_EQ(stored(*event)->name(), "old");
  EXPECT_FALSE(controller->alert());
}

// Text a field cannot read is the user's typing, and the only change of the edit: Escape and "+"
// (askBeforeDropping) ask before dropping it, and Cancel there leaves it in its field. They dropped
// it unasked ("31 Febr" typed, Escape, the event back as stored).
TEST_F(EditEvent, TextAFieldCannotReadIsAChangeAskedAboutBeforeItIsDropped) {
  struct Case {
    const char* label;
    const char* field;
    const char* typed;  // (empty: the field's text deleted)
  };
  const Case cases[] = {
      {"a date that is no date", "eventDatePicker", "31 Febr"},
      {"an hour out of range", "eventTimeHourSpinButton", "52"},
      {"a minute that is no number", "eventTimeMinuteSpinButton", "ab"},
      {"the hour emptied", "eventTimeHourSpinButton", ""},
      {"a link that is no web address", "linkTextField", "apple0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    controller->prepareForReuse();
    auto event = store(ZRVEventStateEditing, localDate(2040, 6, 1, 12, 0, 0), "Stored");
    controller->updateWithEvent(*event);
    ASSERT_TRUE(nextFrame(window));
    ASSERT_TRUE(giveKeys(window));
    EXPECT_FALSE(controller->hasChanges()) << "nothing typed yet";
    GtkWidget* field = outlet(c.field);
    if (auto* picker = PellDatePicker::fromWidget(field)) field = GTK_WIDGET(picker->entry());
    if (*c.typed) {
      ASSERT_NO_FATAL_FAILURE(typeOver(field, c.typed));
    } else {
      ASSERT_NO_FATAL_FAILURE(typeOver(field, "1"));
      key("BackSpace");
    }
    ASSERT_STREQ(gtk_editable_get_text(GTK_EDITABLE(field)), c.typed);
    EXPECT_TRUE(controller->hasChanges()) << "text the field cannot read counts as no change";
    // Escape closes the calendar and the field's message on its way, then asks.
    for (int i = 0; i < 3 && !controller->alert(); ++i) key("Escape");
    ASSERT_TRUE(platform::runMainLoopUntil(
        [&] { return controller->alert() && gtk_widget_get_mapped(controller->alert()); }, 5))
        << "Escape dropped the edit without asking";
    // Cancel, the default: the text stays where it was typed, the edit goes on.
    auto answerCancel = [&] {
      GtkWidget* cancel =
          gtk_dialog_get_widget_for_response(GTK_DIALOG(controller->alert()), ZRVAlertSecondButtonReturn);
      ASSERT_TRUE(platform::runMainLoopUntil(
          [&] { return gtk_window_is_active(GTK_WINDOW(controller->alert())) && gtk_widget_has_focus(cancel); }, 5))
          << "Cancel has the keys";
      key("Return");
      ASSERT_TRUE(platform::runMainLoopUntil([&] { return !controller->alert(); }, 5));
    };
    ASSERT_NO_FATAL_FAILURE(answerCancel());
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(field)), c.typed);
    EXPECT_EQ(stored(*event)->state(), ZRVEventStateEditing);
    // "+" asks the same way, and its drop waits for "Ok".
    bool dropped = false;
    EXPECT_TRUE(controller->askBeforeDropping([&](ZRVMainEditEventController&) { dropped = true; }))
        << "\"+\" would drop the edit without asking";
    ASSERT_TRUE(platform::runMainLoopUntil(
        [&] { return controller->alert() && gtk_widget_get_mapped(controller->alert()); }, 5));
    EXPECT_FALSE(dropped);
    ASSERT_NO_FATAL_FAILURE(answerCancel());
    EXPECT_FALSE(dropped) << "Cancel dropped the edit";
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(field)), c.typed);
    controller->cancelButtonDidPressed();
    settle(0.2);
  }
}

// The label of day `day` of the month a calendar shows.
GtkWidget* calendarDayLabel(GtkWidget* widget, const std::string& day) {
  if (GTK_IS_LABEL(widget) && gtk_widget_has_css_class(widget, "day-number") &&
      !gtk_widget_has_css_class(widget, "other-month") && day == gtk_label_get_text(GTK_LABEL(widget)))
    return widget;
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
    if (GtkWidget* found = calendarDayLabel(child, day)) return found;
  return nullptr;
}

// Wherever the date field's calendar closes (a key in the field or in the calendar, a click
// elsewhere, a day clicked), the keys land in a field of the editor: the next one for Tab, the
// previous one for Shift+Tab, whatever the field holds (nothing typed, its own date typed again, a
// new date, text that is no date, which is told under it at once), else the date field. Down or
// Alt+Down enter the calendar; Return in the field closes it, with nothing typed too. What is typed
// next goes into that field, and Return saves it, Escape asks before dropping it. A day clicked
// after a date was typed takes the typed date's place.
TEST_F(EditEvent, WhereverTheCalendarClosesTheKeysGoOnInAField) {
  auto* picker = PellDatePicker::fromWidget(outlet("eventDatePicker"));
  GtkWidget* dateField = GTK_WIDGET(picker->entry());
  auto type = [](const char* text) { xdotool(std::string("type --delay 20 '") + text + "'"); };
  auto typeDate = [&](const char* text) {
    key("ctrl+a");
    type(text);
  };
  auto clickDay = [&](const char* day) {
    ASSERT_TRUE(nextFrame(GTK_WIDGET(picker->popover())));
    GtkWidget* label = calendarDayLabel(GTK_WIDGET(picker->calendar()), day);
    ASSERT_TRUE(label);
    ASSERT_TRUE(click(label, gtk_widget_get_width(label) / 2.0, gtk_widget_get_height(label) / 2.0));
  };
  struct Case {
    const char* label;
    std::function<void()> road;  // after the click into the date field that opened the calendar
    const char* shown;           // the date field's text once the calendar has closed
    const char* field;           // where the keys are then
    const char* typed;           // typed there next, over its text
    bool saves;                  // Return next (the event saved), or Escape (asking first)
    platform::Date saved;
    bool told = false;  // the date field says its text is no date
    // The event's date (12:00 on a day to come; the day's start has passed).
    platform::Date stored = localDate(2024, 6, 1, 12, 0, 0);
  };
  const Case cases[] = {
      {"nothing typed, Tab", [&] { key("Tab"); }, "Jun 1, 2024", "eventTimeHourSpinButton", "9", true,
       localDate(2024, 6, 1, 9, 0, 0)},
      {"nothing typed, Shift+Tab", [&] { key("shift+Tab"); }, "Jun 1, 2024", "linkTextField", "https://example.org",
       true, localDate(2024, 6, 1, 12, 0, 0)},
      {"the shown date typed, Tab",
       [&] {
         typeDate("2024-06-01");
         key("Tab");
       },
       "Jun 1, 2024", "eventTimeHourSpinButton", "9", true, localDate(2024, 6, 1, 9, 0, 0)},
      {"the shown date typed as it is shown, Shift+Tab",
       [&] {
         typeDate("Jun 1, 2024");
         key("shift+Tab");
       },
       "Jun 1, 2024", "linkTextField", "https://example.org", true, localDate(2024, 6, 1, 12, 0, 0)},
      {"text that is no date, Tab",
       [&] {
         typeDate("next friday");
         key("Tab");
       },
       "next friday",
       "eventTimeHourSpinButton",
       "9",
       false,
       {},
       true},
      {"text that is no date, Shift+Tab",
       [&] {
         typeDate("next friday");
         key("shift+Tab");
       },
       "next friday",
       "linkTextField",
       "https://example.org",
       false,
       {},
       true},
      {"nothing typed on a day whose time has passed, Return", [&] { key("Return"); }, "May 10, 2024",
       "eventDatePicker", "2024-07-04", true, localDate(2024, 7, 4, 0, 0, 0), false, localDate(2024, 5, 10, 0, 0, 0)},
      {"Alt+Down into the calendar, Return on the next day",
       [&] {
         key("alt+Down");
         EXPECT_TRUE(picker->isCalendarFocused());
         key("Right");
         key("Return");
       },
       "Jun 2, 2024", "eventDatePicker", "2024-06-03", true, localDate(2024, 6, 3, 12, 0, 0)},
      {"another date typed, Tab",
       [&] {
         typeDate("2024-12-20");
         key("Tab");
       },
       "Dec 20, 2024", "eventTimeHourSpinButton", "9", true, localDate(2024, 12, 20, 9, 0, 0)},
      {"another date typed, Tab, then Escape",
       [&] {
         typeDate("2024-12-20");
         key("Tab");
       },
       "Dec 20, 2024",
       "eventTimeHourSpinButton",
       "9",
       false,
       {}},
      {"another date typed, Shift+Tab",
       [&] {
         typeDate("2024-12-20");
         key("shift+Tab");
       },
       "Dec 20, 2024", "linkTextField", "https://example.org", true, localDate(2024, 12, 20, 12, 0, 0)},
      {"Down into the calendar, Tab",
       [&] {
         key("Down");
         key("Tab");
       },
       "Jun 1, 2024",
       "eventTimeHourSpinButton",
       "9",
       false,
       {}},
      {"Down into the calendar, Shift+Tab",
       [&] {
         key("Down");
         key("shift+Tab");
       },
       "Jun 1, 2024", "linkTextField", "https://example.org", true, localDate(2024, 6, 1, 12, 0, 0)},
      {"Return on the next day in the calendar",
       [&] {
         key("Down");
         key("Right");
         key("Return");
       },
       "Jun 2, 2024", "eventDatePicker", "2024-06-03", true, localDate(2024, 6, 3, 12, 0, 0)},
      {"another date typed, Down into the calendar, Return",
       [&] {
         typeDate("2024-12-20");
         key("Down");
         EXPECT_TRUE(picker->isCalendarFocused());
         GDateTime* marked = gtk_calendar_get_date(picker->calendar());
         EXPECT_EQ(g_date_time_get_month(marked), 12) << "the calendar shows the date typed";
         g_date_time_unref(marked);
         key("Return");
       },
       "Dec 20, 2024", "eventDatePicker", "2024-12-21", true, localDate(2024, 12, 21, 12, 0, 0)},
      {"Escape in the field", [&] { key("Escape"); }, "Jun 1, 2024", "eventDatePicker", "2024-08-08", true,
       localDate(2024, 8, 8, 12, 0, 0)},
      {"another date typed, a click in the name field",
       [&] {
         typeDate("2024-12-20");
         GtkWidget* name = outlet("eventNameTextField");
         ASSERT_TRUE(click(name, gtk_widget_get_width(name) / 2.0, gtk_widget_get_height(name) / 2.0));
       },
       "Dec 20, 2024", "eventNameTextField", "Trip home", true, localDate(2024, 12, 20, 12, 0, 0)},
      {"Down into the calendar, a click in the name field",
       [&] {
         key("Down");
         GtkWidget* name = outlet("eventNameTextField");
         ASSERT_TRUE(click(name, gtk_widget_get_width(name) / 2.0, gtk_widget_get_height(name) / 2.0));
       },
       "Jun 1, 2024",
       "eventNameTextField",
       "Trip out",
       false,
       {}},
      {"a day clicked", [&] { clickDay("20"); }, "Jun 20, 2024", "eventDatePicker", "2024-06-21", false, {}},
      {"another date typed, a day clicked",
       [&] {
         typeDate("2024-12-20");
         clickDay("12");
       },
       "Jun 12, 2024", "eventDatePicker", "2024-06-22", true, localDate(2024, 6, 22, 12, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    controller->prepareForReuse();
    auto event = store(ZRVEventStateEditing, c.stored, "Trip");
    controller->updateWithEvent(*event);
    // The window has the keys again (the alert of a case before took them).
    ASSERT_TRUE(giveKeys(window));
    ASSERT_TRUE(nextFrame(window));
    ASSERT_TRUE(click(dateField, 8, gtk_widget_get_height(dateField) / 2.0));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return picker->isPopoverShown(); }, 5)) << "the calendar opened";
    ASSERT_NO_FATAL_FAILURE(c.road());
    if (!platform::runMainLoopUntil([&] { return !picker->isPopoverShown(); }, 5)) {
      ADD_FAILURE() << "the calendar is still open";
      picker->closePopover();
      continue;
    }
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(dateField)), c.shown);
    EXPECT_EQ(gtk_widget_get_visible(controller->dateMessage()), c.told) << "the date field's message";
    if (c.told)
      EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(controller->dateMessage())),
                   std::string(ZRVMainEditEventController::kDateRefusedMessage).c_str());
    GtkWidget* field = outlet(c.field);
    if (field == outlet("eventDatePicker")) field = dateField;
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
    EXPECT_TRUE(focus && gtk_widget_is_ancestor(focus, field) && gtk_widget_get_mapped(focus))
        << "the keys are in " << (focus ? G_OBJECT_TYPE_NAME(focus) : "nothing")
        << (focus && !gtk_widget_get_mapped(focus) ? " (not on screen)" : "");
    typeDate(c.typed);
    platform::runMainLoopUntil([&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(field))) == c.typed; }, 5);
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(field)), c.typed) << "what was typed went into the field";
    if (c.saves) {
      key("Return");
      if (!platform::runMainLoopUntil([&] { return stored(*event)->state() == ZRVEventStateActive; }, 5)) {
        ADD_FAILURE() << "Return saved nothing";
        continue;
      }
      EXPECT_EQ(stored(*event)->date(), c.saved)
          << DateUtilities::stringWithFormat(*stored(*event)->date(), "yyyy-MM-dd HH:mm:ss");
    } else {
      // The first Escape asks, also over the date field's message, which goes on the way.
      key("Escape");
      EXPECT_TRUE(platform::runMainLoopUntil(
          [&] { return controller->alert() && gtk_widget_get_mapped(controller->alert()); }, 5))
          << "Escape asked before dropping the changes";
      EXPECT_FALSE(gtk_widget_get_visible(controller->dateMessage())) << "the message stayed under the question";
      EXPECT_EQ(stored(*event)->state(), ZRVEventStateEditing);
    }
  }
  controller->prepareForReuse();
}

// The date field's caret and Return while its calendar is open, with real keys through the
// editor's window: Return in the field reads the date and closes the calendar, the keys staying
// there with nothing selected (the click that opened it selected the date), and saves nothing (the
// event stays in its edit, even with nothing typed); Down into the calendar and Escape out of it
// bring the caret back where it was with nothing selected (at the end of a date shown anew); Space
// types a space. What is typed next goes on from the caret.
TEST_F(EditEvent, TheDateFieldKeepsItsCaretAndReturnThereSavesNothingWhileTheCalendarIsOpen) {
  auto* picker = PellDatePicker::fromWidget(outlet("eventDatePicker"));
  GtkWidget* dateField = GTK_WIDGET(picker->entry());
  auto type = [](const char* text) {
    xdotool(std::string("type --delay 20 '") + text + "'");
    settle(0.2);
  };
  auto tabIn = [&] {
    ASSERT_TRUE(gtk_widget_grab_focus(outlet("linkTextField")));
    key("Tab");
    ASSERT_TRUE(gtk_widget_is_ancestor(gtk_root_get_focus(GTK_ROOT(window)), dateField));
  };
  auto clickIn = [&] {
    ASSERT_TRUE(click(dateField, 8, gtk_widget_get_height(dateField) / 2.0));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return picker->isPopoverShown(); }, 5)) << "the calendar opened";
  };
  struct Case {
    const char* label;
    std::function<void()> road;
    const char* shown;  // the field's text once "x" is typed after the road
  };
  const Case cases[] = {
      {"Tab in, Down, Escape",
       [&] {
         tabIn();
         key("Down");
         EXPECT_TRUE(picker->isCalendarFocused());
         key("Escape");
       },
       "Jun 1, 2024x"},
      {"the caret moved, Down, Escape",
       [&] {
         tabIn();
         key("Home");
         key("Right Right Right");
         key("Down");
         EXPECT_TRUE(picker->isCalendarFocused());
         key("Escape");
       },
       "Junx 1, 2024"},
      {"a date typed in another form, Down, Escape",
       [&] {
         tabIn();
         type("2024-07-04");
         key("Down");
         key("Escape");
       },
       "Jul 4, 2024x"},
      {"Return on the next day in the calendar",
       [&] {
         tabIn();
         key("Down");
         key("Right");
         key("Return");
       },
       "Jun 2, 2024x"},
      {"a date typed in the clicked field, Return",
       [&] {
         clickIn();
         type("2024-07-04");
         key("Return");
       },
       "Jul 4, 2024x"},
      // The click selected the date; the calendar closed, nothing is selected: the next key goes on
      // after the date instead of replacing it.
      {"nothing typed in the clicked field, Return",
       [&] {
         clickIn();
         key("Return");
       },
       "Jun 1, 2024x"},
      {"nothing typed in the clicked field, Escape",
       [&] {
         clickIn();
         key("Escape");
       },
       "Jun 1, 2024x"},
      {"a date typed and Tab, the field clicked again, Return",
       [&] {
         tabIn();
         type("Jul 4 2024");
         key("Tab");
         clickIn();
         key("Return");
       },
       "Jul 4, 2024x"},
      {"Space after Tab in", [&] { tabIn(); }, " Jul 5 2024x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    controller->prepareForReuse();
    auto event = store(ZRVEventStateEditing, localDate(2024, 6, 1, 12, 0, 0), "Trip");
    controller->updateWithEvent(*event);
    ASSERT_TRUE(giveKeys(window));
    ASSERT_TRUE(nextFrame(window));
    ASSERT_NO_FATAL_FAILURE(c.road());
    if (std::string(c.label) == "Space after Tab in") {
      // Over the date Tab selected: a date typed with spaces, which open no calendar.
      key("space");
      EXPECT_FALSE(picker->isPopoverShown()) << "Space opened the calendar";
      type("Jul 5 2024");
      EXPECT_FALSE(picker->isPopoverShown()) << "Space opened the calendar";
    }
    EXPECT_FALSE(picker->isPopoverShown()) << "the calendar is still open";
    EXPECT_EQ(stored(*event)->state(), ZRVEventStateEditing) << "saved";
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
    EXPECT_TRUE(focus && gtk_widget_is_ancestor(focus, dateField)) << "the keys left the date field";
    type("x");
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(dateField)), c.shown);
  }
  controller->prepareForReuse();
}

// The date the copy takes from the date and time fields is on its minute: a new event (dated, as
// "+" dates it, at the start of today with the seconds of the moment it was made) saved with a day
// typed, a day picked in the calendar or an hour typed has no seconds; an edit that leaves the date
// alone keeps the stored one as it is.
TEST_F(EditEvent, TheDateTakenFromTheFieldsIsOnItsMinute) {
  auto* picker = PellDatePicker::fromWidget(outlet("eventDatePicker"));
  struct Case {
    const char* label;
    std::uint64_t state;
    platform::Date date;  // stored
    std::function<void()> edit;
    platform::Date saved;
  };
  const platform::Date made = localDate(2024, 5, 10, 0, 0, 27);
  const Case cases[] = {
      {"a new event, a day typed", ZRVEventStateAdding, made,
       [&] { typeOver(GTK_WIDGET(picker->entry()), "2024-07-04"); }, localDate(2024, 7, 4, 0, 0, 0)},
      {"a new event, a day picked in the calendar", ZRVEventStateAdding, made,
       [&] {
         GtkWidget* field = GTK_WIDGET(picker->entry());
         ASSERT_TRUE(click(field, 8, gtk_widget_get_height(field) / 2.0));
         ASSERT_TRUE(platform::runMainLoopUntil([&] { return picker->isPopoverShown(); }, 5));
         // Into the calendar, a week on, picked.
         for (const char* keys : {"Down", "Down", "Return"}) {
           xdotool(std::string("key ") + keys);
           settle(0.2);
         }
       },
       localDate(2024, 5, 17, 0, 0, 0)},
      {"a new event, an hour typed", ZRVEventStateAdding, made,
       [&] { typeOver(outlet("eventTimeHourSpinButton"), "21"); }, localDate(2024, 5, 10, 21, 0, 0)},
      {"an edit of the name alone", ZRVEventStateEditing, localDate(2024, 6, 1, 12, 0, 27),
       [&] { typeOver(outlet("eventNameTextField"), "Renamed"); }, localDate(2024, 6, 1, 12, 0, 27)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    controller->prepareForReuse();
    auto event = store(c.state, c.date, "Trip");
    controller->updateWithEvent(*event);
    ASSERT_TRUE(nextFrame(window));
    ASSERT_NO_FATAL_FAILURE(c.edit());
    xdotool("key Tab");
    settle(0.2);
    controller->acceptButtonDidPressed();
    auto saved = stored(*event);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->state(), ZRVEventStateActive);
    EXPECT_EQ(saved->date(), c.saved) << DateUtilities::stringWithFormat(*saved->date(), "yyyy-MM-dd HH:mm:ss");
  }
  controller->prepareForReuse();
}

// The editor keeps its draft in the store as the user edits: a moment after a change (a word typed
// is kept once), and at once when the keys leave a field; a save or a cancel ends it, and nothing
// pending is kept after them.
TEST_F(EditEvent, TheDraftIsKeptAsTheUserEdits) {
  struct DelayReset {
    ~DelayReset() { ZRVMainEditEventController::setDraftDelay(ZRVMainEditEventController::kDraftDelay); }
  } reset;
  auto draftOf = [&](const ZRVEvent& event) { return manager->draftForEvent(event); };
  auto kept = [&](const ZRVEvent& event, const std::function<bool(const ZRVEventDraft&)>& holds) {
    return platform::runMainLoopUntil(
        [&] {
          auto draft = draftOf(event);
          return draft && holds(*draft);
        },
        5);
  };
  for (const bool save : {true, false}) {
    SCOPED_TRACE(save ? "then saved" : "then cancelled");
    ZRVMainEditEventController::setDraftDelay(ZRVMainEditEventController::kDraftDelay);
    controller->prepareForReuse();
    auto event = store(ZRVEventStateAdding, localDate(2024, 6, 1, 12, 0, 0), "");
    controller->updateWithEvent(*event);
    ASSERT_TRUE(nextFrame(window));
    EXPECT_FALSE(draftOf(*event)) << "kept before anything changed";
    // A moment after the name is typed.
    ASSERT_NO_FATAL_FAILURE(typeOver(outlet("eventNameTextField"), "Kept as typed"));
    EXPECT_TRUE(kept(*event, [](const ZRVEventDraft& d) { return d.name() == "Kept as typed"; }))
        << "the name was not kept";
    EXPECT_FALSE(controller->hasChangesNotKept());
    // At once when the keys leave the field, long before the delay.
    ZRVMainEditEventController::setDraftDelay(60);
    ASSERT_NO_FATAL_FAILURE(typeOver(outlet("linkTextField"), "example.org"));
    settle(0.5);
    EXPECT_TRUE(controller->hasChangesNotKept());
    auto early = draftOf(*event);
    EXPECT_FALSE(early && early->linkText() == "example.org") << "kept before its delay";
    xdotool("key Tab");
    EXPECT_TRUE(kept(*event, [](const ZRVEventDraft& d) { return d.linkText() == "example.org"; }))
        << "the link was not kept as the keys left it";
    // A change pending at the save or cancel is not kept after it.
    ASSERT_NO_FATAL_FAILURE(typeOver(outlet("eventNameTextField"), "Kept as typed again"));
    EXPECT_TRUE(controller->hasChangesNotKept());
    if (save)
      controller->acceptButtonDidPressed();
    else
      controller->cancelButtonDidPressed();
    ASSERT_TRUE(flushMainQueue());
    EXPECT_FALSE(draftOf(*event)) << "the draft outlived the edit";
    EXPECT_FALSE(controller->hasChangesNotKept());
    ZRVMainEditEventController::setDraftDelay(0);
    settle(0.3);
    EXPECT_FALSE(draftOf(*event)) << "kept after the edit ended";
    if (save) {
      ASSERT_TRUE(stored(*event));
      EXPECT_EQ(stored(*event)->name(), "Kept as typed again");
    } else {
      EXPECT_FALSE(stored(*event));
    }
  }
  controller->prepareForReuse();
}

TEST_F(EditEvent, DeleteRemovesAnEditedEvent) {
  auto event = store(ZRVEventStateEditing, localDate(2024, 6, 1, 12), "old");
  controller->updateWithEvent(*event);
  ASSERT_TRUE(gtk_widget_get_visible(outlet("deleteButton")));
  press("deleteButton");
  EXPECT_EQ(stored(*event), nullptr);
}

TEST_F(EditEvent, CancellingAnEditRestoresTheStoredEvent) {
  auto event = store(ZRVEventStateEditing, localDate(2024, 6, 1, 12), "old");
  controller->updateWithEvent(*event);
  typeName("changed");
  press("nextSkinButton");
  press("cancelButton");
  auto after = stored(*event);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state(), ZRVEventStateActive);
  EXPECT_EQ(after->name(), "old");
  EXPECT_EQ(after->skinId(), "S1");
  EXPECT_TRUE(sink->events.empty());
}

TEST_F(EditEvent, AcceptingAnUnchangedEditCancelsIt) {
  auto event = store(ZRVEventStateEditing, localDate(2024, 6, 1, 12), "old");
  controller->updateWithEvent(*event);
  press("acceptButton");
  EXPECT_EQ(stored(*event)->state(), ZRVEventStateActive);
  EXPECT_TRUE(sink->events.empty()) << "nothing was saved";
}

TEST_F(EditEvent, AnUnknownSkinFallsBackToTheFirstSkin) {
  struct Case {
    const char* label;
    std::optional<std::string> skin;
  };
  for (const Case& c : {Case{"a skin removed from the catalogue", "gone"}, Case{"no skin", std::nullopt}}) {
    SCOPED_TRACE(c.label);
    auto event = store(ZRVEventStateEditing, localDate(2024, 6, 1, 12), "old", c.skin);
    controller->updateWithEvent(*event);
    EXPECT_EQ(controller->event()->skinId(), "S1");
    EXPECT_EQ(gtk_drop_down_get_selected(GTK_DROP_DOWN(outlet("skinCollectionPopUp"))), 0u);
    ASSERT_EQ(controller->pagerSkins().size(), 2u);
    EXPECT_EQ(controller->selectedSkinIndex(), 0u);
    press("acceptButton");
    EXPECT_EQ(stored(*event)->skinId(), "S1");
    ASSERT_FALSE(sink->events.empty());
    EXPECT_EQ(sink->events.back().second.at("skin"), "forest");
  }
}

TEST_F(EditEvent, AcceptingAnEventWithAMissingSkinReportsNoSkin) {
  auto event = makeEvent(ZRVEventStateEditing, localDate(2024, 6, 1, 12), "old");
  event->setSkinId("gone");
  ASSERT_TRUE(ZRVMainEditEventController::carryOut(*manager, ZRVMainEditActionAccept, *event));
  EXPECT_EQ(stored(*event)->state(), ZRVEventStateActive);
  EXPECT_TRUE(sink->events.empty());
}

// The editor's controls read on its dark band, measured on the painted pixels: an arrow the user
// can press at 3:1 or more against what is behind it (under the pointer too), one that goes
// nowhere clearly dimmer, and the ":" between hour and minute at 4.5:1 or more.
TEST_F(EditEvent, TheSkinArrowsAndTheTimeSeparatorReadOnTheEditorsBand) {
  auto event = store(ZRVEventStateEditing, localDate(2024, 6, 1, 12), "old");
  controller->updateWithEvent(*event);
  GtkWidget* view = controller->view();
  GtkWidget* back = outlet("prevSkinButton");
  GtkWidget* forward = outlet("nextSkinButton");
  ASSERT_FALSE(gtk_widget_get_sensitive(back)) << "the first skin: back goes nowhere";
  ASSERT_TRUE(gtk_widget_get_sensitive(forward));
  auto markOf = [&](GtkWidget* control, GtkWidget* mark) { return paintedMarkContrast(view, control, mark); };
  const double disabled = markOf(back, gtk_button_get_child(GTK_BUTTON(back)));
  const double enabled = markOf(forward, gtk_button_get_child(GTK_BUTTON(forward)));
  EXPECT_GE(enabled, 3.0);
  EXPECT_LE(disabled, 2.0);
  EXPECT_LE(disabled, enabled / 2) << "a disabled arrow is clearly dimmer than an enabled one";
  ASSERT_TRUE(movePointer(forward, gtk_widget_get_width(forward) / 2.0, gtk_widget_get_height(forward) / 2.0));
  ASSERT_TRUE(platform::runMainLoopUntil(
      [&] { return (gtk_widget_get_state_flags(forward) & GTK_STATE_FLAG_PRELIGHT) != 0; }, 5));
  EXPECT_GE(markOf(forward, gtk_button_get_child(GTK_BUTTON(forward))), 3.0) << "under the pointer";
  ASSERT_TRUE(movePointer(view, 1, 1));
  GtkWidget* colon = gtk_widget_get_next_sibling(outlet("eventTimeHourSpinButton"));
  ASSERT_TRUE(GTK_IS_LABEL(colon));
  EXPECT_GE(markOf(colon, colon), 4.5) << "the time's \":\"";
}

// A click on a skin arrow leaves the keys where they were (the name, the caret at its end): a letter
// typed once a click has taken the pager to its last skin, greying the arrow, goes on into the name.
// A control that greys with the keys on it gives them to its neighbour and shows them there (its
// focus ring), so that the next keys go somewhere seen: an arrow pressed with Space to the end of
// the skins to the other arrow, and so does one clicked with the keys on it; Save whose time passed
// to Cancel. The keys then stay there through Escape and the question's Cancel.
TEST_F(EditEvent, AControlThatGreysWithTheKeysGivesThemToItsNeighbour) {
  auto event = store(ZRVEventStateEditing, localDate(2024, 6, 1, 12), "old");
  controller->updateWithEvent(*event);
  ASSERT_TRUE(nextFrame(window));
  GtkWidget* back = outlet("prevSkinButton");
  GtkWidget* forward = outlet("nextSkinButton");
  GtkWidget* name = outlet("eventNameTextField");
  auto keysOn = [&] { return gtk_root_get_focus(GTK_ROOT(window)); };
  auto describe = [](GtkWidget* widget) {
    const char* id = widget ? gtk_buildable_get_buildable_id(GTK_BUILDABLE(widget)) : nullptr;
    return std::string(id ? id : widget ? G_OBJECT_TYPE_NAME(widget) : "nothing");
  };
  // The control has the keys and its focus ring is drawn.
  auto ringOn = [&](GtkWidget* control) {
    return keysOn() == control && gtk_window_get_focus_visible(GTK_WINDOW(window)) &&
           (gtk_widget_get_state_flags(control) & GTK_STATE_FLAG_FOCUS_VISIBLE) != 0;
  };
  auto clickOn = [](GtkWidget* widget) {
    return click(widget, gtk_widget_get_width(widget) / 2.0, gtk_widget_get_height(widget) / 2.0);
  };
  // Clicked to the second and last skin of the collection: forward greys, the keys are still in the
  // name, and a letter goes on after it.
  ASSERT_TRUE(clickOn(forward));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return controller->selectedSkinIndex() == 1; }, 5));
  EXPECT_FALSE(gtk_widget_get_sensitive(forward));
  EXPECT_TRUE(keysOn() && gtk_widget_is_ancestor(keysOn(), name)) << describe(keysOn());
  xdotool("type x");
  EXPECT_TRUE(
      platform::runMainLoopUntil([&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(name))) == "oldx"; }, 5))
      << "the name is \"" << gtk_editable_get_text(GTK_EDITABLE(name)) << "\", the keys on " << describe(keysOn());
  // On an arrow by the keyboard (as Tab brings them there), Space goes back to the first skin: back
  // greys, forward has the keys and shows them.
  ASSERT_TRUE(gtk_widget_grab_focus(back));
  gtk_window_set_focus_visible(GTK_WINDOW(window), TRUE);
  xdotool("key space");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return controller->selectedSkinIndex() == 0; }, 5));
  EXPECT_FALSE(gtk_widget_get_sensitive(back));
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return ringOn(forward); }, 5)) << describe(keysOn());
  // A click on the arrow that has the keys, with no ring drawn (the pointer's way): forward greys, and
  // back shows it has them.
  gtk_window_set_focus_visible(GTK_WINDOW(window), FALSE);
  ASSERT_TRUE(clickOn(forward));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return controller->selectedSkinIndex() == 1; }, 5));
  EXPECT_FALSE(gtk_widget_get_sensitive(forward));
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return ringOn(back); }, 5))
      << describe(keysOn()) << (gtk_window_get_focus_visible(GTK_WINDOW(window)) ? "" : ", no focus ring");
  ASSERT_TRUE(nextFrame(window));
  (void)saveScreenshot(window, "skin-arrow-greyed-keys-on-the-other");
  // Escape asks (the name and the skin changed); Cancel gives the keys back to the arrow.
  xdotool("key Escape");
  ASSERT_TRUE(
      platform::runMainLoopUntil([&] { return controller->alert() && gtk_widget_get_mapped(controller->alert()); }, 5));
  xdotool("key Return");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !controller->alert(); }, 5));
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(GTK_WINDOW(window)); }, 5));
  EXPECT_EQ(keysOn(), back) << describe(keysOn());
  // Save, greyed when the event's time passes with the keys on it.
  GtkWidget* save = outlet("acceptButton");
  ASSERT_TRUE(gtk_widget_get_sensitive(save));
  ASSERT_TRUE(gtk_widget_grab_focus(save));
  clock.set(localDate(2024, 6, 1, 12, 0, 1));
  controller->updateCounterWithCurrentDate(clock.now());
  EXPECT_FALSE(gtk_widget_get_sensitive(save));
  EXPECT_EQ(keysOn(), outlet("cancelButton")) << describe(keysOn());
}

// An editor takes the keys into the name with the caret at its end and nothing selected: a word
// typed goes after the name (an event opened with its pencil to add to its name), never over it.
TEST_F(EditEvent, TheNameTakesTheKeysWithTheCaretAtItsEnd) {
  for (const std::uint64_t state : {ZRVEventStateEditing, ZRVEventStateAdding}) {
    SCOPED_TRACE(state == ZRVEventStateEditing ? "an edit" : "a new event");
    controller->prepareForReuse();
    auto event = store(state, clock.now().addingTimeInterval(3 * 86400), "Dentist");
    controller->updateWithEvent(*event);
    ASSERT_TRUE(nextFrame(window));
    GtkWidget* name = outlet("eventNameTextField");
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
    ASSERT_TRUE(focus && gtk_widget_is_ancestor(focus, name));
    int start = 0, end = 0;
    EXPECT_FALSE(gtk_editable_get_selection_bounds(GTK_EDITABLE(name), &start, &end))
        << "selected " << start << "-" << end;
    xdotool("type --delay 20 ' appointment'");
    EXPECT_TRUE(platform::runMainLoopUntil(
        [&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(name))) == "Dentist appointment"; }, 5))
        << "the name is \"" << gtk_editable_get_text(GTK_EDITABLE(name)) << "\"";
  }
  controller->prepareForReuse();
}

// The countdown follows the time fields as they are typed in: an hour counts as soon as it reads as
// one, the keys still in its field; while a field holds text that is no time it shows none.
TEST_F(EditEvent, TheCountdownFollowsTheTimeAsItIsTyped) {
  // Three days ahead at 14:30 (the clock stands at 14:30:27).
  auto event = store(ZRVEventStateEditing, localDate(2024, 5, 13, 14, 30, 0), "Trip");
  controller->updateWithEvent(*event);
  ASSERT_TRUE(nextFrame(window));
  auto counted = [&] {
    return std::string(gtk_label_get_text(GTK_LABEL(outlet("daysCounterLabel")))) + " " +
           gtk_label_get_text(GTK_LABEL(outlet("hoursCounterLabel"))) + " " +
           gtk_label_get_text(GTK_LABEL(outlet("minutesCounterLabel")));
  };
  // What the editor's counter shows for a date.
  auto countedFor = [&](platform::Date date) {
    auto copy = std::static_pointer_cast<ZRVEvent>(event->copy());
    copy->setDate(date);
    auto counter = platform::make<ZRVMainItemCounter>(*copy);
    counter->updateWithCurrentDate(clock.now(), date);
    return counter->stringValueForUnitType(ZRVMainItemCounterUnitDays) + " " +
           counter->stringValueForUnitType(ZRVMainItemCounterUnitHours) + " " +
           counter->stringValueForUnitType(ZRVMainItemCounterUnitMinutes);
  };
  ASSERT_EQ(counted(), countedFor(localDate(2024, 5, 13, 14, 30, 0)));
  // While a field holds no time the countdown shows none: it counted to the hour the field held
  // before (0 in a new event), a time nobody typed.
  const std::string none = std::string(ZRVMainEditEventController::kNoCountdown) + " " +
                           std::string(ZRVMainEditEventController::kNoCountdown) + " " +
                           std::string(ZRVMainEditEventController::kNoCountdown);
  struct Step {
    const char* label;
    const char* field;
    const char* typed;
    std::optional<platform::Date> counts;  // nullopt: no countdown
  };
  const Step steps[] = {
      {"21 typed", "eventTimeHourSpinButton", "21", localDate(2024, 5, 13, 21, 30, 0)},
      {"9 typed over it", "eventTimeHourSpinButton", "9", localDate(2024, 5, 13, 9, 30, 0)},
      {"52, an hour out of range (5 on the way)", "eventTimeHourSpinButton", "52", std::nullopt},
      {"9 again", "eventTimeHourSpinButton", "9", localDate(2024, 5, 13, 9, 30, 0)},
      {"25, no hour", "eventTimeHourSpinButton", "25", std::nullopt},
      {"the hour read again", "eventTimeHourSpinButton", "16", localDate(2024, 5, 13, 16, 30, 0)},
      {"a minute of 75", "eventTimeMinuteSpinButton", "75", std::nullopt},
      {"the minute read again", "eventTimeMinuteSpinButton", "45", localDate(2024, 5, 13, 16, 45, 0)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    GtkWidget* field = outlet(step.field);
    ASSERT_NO_FATAL_FAILURE(typeOver(field, step.typed));
    EXPECT_EQ(gtk_editable_get_text(GTK_EDITABLE(field)), std::string(step.typed));
    const std::string due = step.counts ? countedFor(*step.counts) : none;
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return counted() == due; }, 5))
        << counted() << " where " << due << " is due";
    if (!step.counts) {
      // The timer's tick shows none either, nor the years.
      controller->updateCounterWithCurrentDate(clock.now());
      EXPECT_EQ(counted(), none) << "after a tick";
      EXPECT_EQ(gtk_label_get_text(GTK_LABEL(outlet("secondsCounterLabel"))), ZRVMainEditEventController::kNoCountdown);
      EXPECT_FALSE(gtk_widget_get_visible(outlet("yearsCounterLabel")));
    }
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
    EXPECT_TRUE(focus && gtk_widget_is_ancestor(focus, field)) << "the keys left the field";
  }
}

// A time field the keys have left shows no selection. GTK selects a time field's text as the keys
// come to it, and the selection stayed when they went on to another control, drawn grey where no
// key would replace it; the next editor opened (the editor reused, as the list does) showed its
// "0" selected so.
TEST_F(EditEvent, ATimeFieldWithoutTheKeysShowsNoSelection) {
  auto event = store(ZRVEventStateEditing, localDate(2040, 6, 1, 0, 0, 0), "Trip");
  controller->updateWithEvent(*event);
  ASSERT_TRUE(nextFrame(window));
  GtkWidget* hour = outlet("eventTimeHourSpinButton");
  GtkWidget* minute = outlet("eventTimeMinuteSpinButton");
  auto selected = [](GtkWidget* field) {
    int start = 0, end = 0;
    return gtk_editable_get_selection_bounds(GTK_EDITABLE(field), &start, &end) != 0;
  };
  auto keysIn = [&](GtkWidget* field) {
    return platform::runMainLoopUntil(
        [&] {
          GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
          return focus && gtk_widget_is_ancestor(focus, field);
        },
        5);
  };
  ASSERT_TRUE(click(hour, 8, gtk_widget_get_height(hour) / 2.0));
  ASSERT_TRUE(keysIn(hour));
  key("ctrl+a");
  ASSERT_TRUE(selected(hour));
  // Tab on to the minute, which GTK selects as it takes the keys.
  key("Tab");
  ASSERT_TRUE(keysIn(minute));
  EXPECT_FALSE(selected(hour)) << "the hour keeps its selection without the keys";
  // The next editor, on a new event: the keys in its name, nothing selected in its time fields.
  controller->prepareForReuse();
  auto next = store(ZRVEventStateAdding, localDate(2040, 7, 1, 0, 0, 0), "");
  controller->updateWithEvent(*next);
  ASSERT_TRUE(nextFrame(window));
  ASSERT_TRUE(keysIn(outlet("eventNameTextField")));
  EXPECT_FALSE(selected(hour)) << "the hour shows a selection";
  EXPECT_FALSE(selected(minute)) << "the minute shows a selection";
  controller->prepareForReuse();
}

class EditEventWithoutSkins : public DatabaseTest {};

TEST_F(EditEventWithoutSkins, AnEmptyCatalogueLeavesTheEventWithoutASkin) {
  ZORVEL_ASSERT_DISPLAY();
  auto manager = open(writeBundle(dir.path(), Value(ValueArray{}), Value()));
  ASSERT_TRUE(manager);
  auto controller = ZRVMainEditEventController::create(manager);
  ASSERT_TRUE(controller);
  GtkWidget* window = showInWindow(controller->view(), 400, 260);
  auto event = makeEvent(ZRVEventStateAdding, localDate(2024, 6, 1, 12), "new");
  event->setSkinId("gone");
  controller->updateWithEvent(*event);
  EXPECT_EQ(controller->event()->skinId(), std::nullopt);
  EXPECT_TRUE(controller->pagerSkins().empty());
  EXPECT_FALSE(gtk_widget_get_sensitive(controller->outlet("nextSkinButton")));
  EXPECT_FALSE(gtk_widget_get_sensitive(controller->outlet("prevSkinButton")));
  controller->nextSkinButtonPressed();
  controller = nullptr;
  gtk_window_destroy(GTK_WINDOW(window));
}

}  // namespace
