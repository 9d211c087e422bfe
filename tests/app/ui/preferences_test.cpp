// The preferences screen over a real store: triggers added, changed, removed and applied in one
// commit, cancel writing nothing, and values bounded by what a notification date can hold.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include "app/database/database_test_support.h"
#include "app/ui/ZRVPreferencesViewController.h"
#include "support/interface/contrast.h"
#include "support/interface/pointer.h"
#include "support/interface/test_window.h"

// Xlib last: its macros clash with names above.
#include <gdk/x11/gdkx.h>

namespace {

using namespace zorvel::test;

// Each test starts from a fresh bundle holding three triggers. T1 and T2 are built in, and U1 is
// the user's. The controller's callback records every outcome, and the view is shown in a real
// window so that clicks, focus and painting behave as they do for a user.
class Preferences : public DatabaseTest {
 protected:
  // The display check comes first because every test needs a window. The defaults are synced
  // before U1 is stored, and the queue is flushed, so that the controller created last finds all
  // three triggers.
  void SetUp() override {
    ZORVEL_ASSERT_DISPLAY();
    // Two built-in triggers stored as the defaults, and one the user added before (none of them
    // alike a new trigger, 1 day).
    manager = open(writeBundle(
        dir.path(), Value(ValueArray{}),
        Value(ValueDictionary{
            {"triggers", Value(ValueArray{triggerEntry("T1", 16, 7, true), triggerEntry("T2", 32, 1, false)})}})));
    // syncOptions turns the bundle's two trigger entries into stored T1 and T2. The first test
    // relies on this when it expects exactly three rows.
    ASSERT_TRUE(manager->syncOptions());
    // Unit 64 with value 10 is U1's "10 minutes". The duplicate test and the minute-bound messages
    // below rely on that.
    auto user = ZRVOptionTrigger::triggerWithUnit(64, 10, ZRVOptionTriggerTypeUser, true);
    user->setUuid("U1");
    storeObjects(manager, ZRVOptionsCollection, {user});
    // The store write is waited for here. Without it, the controller created next could read only
    // T1 and T2.
    ASSERT_TRUE(flushMainQueue());
    // The callback only appends. Tests compare the whole outcome vector, so each close must report
    // exactly one outcome.
    controller = ZRVPreferencesViewController::create(
        manager, [this](ZRVPreferencesViewController&, ZRVPreferencesViewController::Outcome outcome) {
          outcomes.push_back(outcome);
        });
    ASSERT_TRUE(controller);
    // Cell controls must be realized and sized before the click and pixel tests can target them.
    window = showInWindow(controller->view(), 500, 400);
  }
  // The controller is dropped before its window, so no cell widget outlives the view that holds
  // it.
  void TearDown() override {
    controller = nullptr;
    if (window) gtk_window_destroy(GTK_WINDOW(window));
  }

  // The stored triggers by uuid.
  std::map<std::string, std::shared_ptr<ZRVOptionTrigger>> stored() {
    std::map<std::string, std::shared_ptr<ZRVOptionTrigger>> triggers;
    manager->backgroundDatabaseConnection()->readWithBlock([&](DizEvozidizReadTransaction& t) {
      t.enumerateKeysAndObjectsInCollection(ZRVOptionsCollection, [&](const std::string& key, const Value& v, bool&) {
        if (auto trigger = v.as<ZRVOptionTrigger>()) triggers[key] = trigger;
      });
    });
    return triggers;
  }
  // Rows are found by uuid because added triggers go to row 0 and shift the rest. On a miss the
  // test fails but goes on with row 0, rather than indexing out of range.
  std::size_t rowOf(const std::string& uuid) {
    for (std::size_t i = 0; i < controller->triggers().size(); ++i)
      if (controller->triggers()[i]->uuid() == uuid) return i;
    ADD_FAILURE() << "no row for " << uuid;
    return 0;
  }
  // Whether a selected row may be removed is read from the remove button's sensitivity, as the
  // user would see it.
  bool removeEnabled() { return gtk_widget_get_sensitive(controller->outlet("removeTriggerButton")); }
  // Setting the text and then emitting "activate" is the same as typing and pressing Return. This
  // is the path where the field commits its value at once.
  void enterValue(std::size_t row, const char* text) {
    GtkWidget* field = controller->cellControl(row, "valueTextField");
    gtk_editable_set_text(GTK_EDITABLE(field), text);
    g_signal_emit_by_name(field, "activate");
  }
  // The database snapshot counter rises with each commit. Comparing it before and after an action
  // counts how many commits that action made.
  std::uint64_t commits() const { return manager->database()->snapshot(); }

  ZRVDatabaseManager::Ptr manager;
  ZRVPreferencesViewController::Ptr controller;
  std::vector<ZRVPreferencesViewController::Outcome> outcomes;
  GtkWidget* window = nullptr;
};

// With nothing selected, remove is off. A built-in row shows its unit as a label (no pop-up), and
// its value cannot be edited. Only U1 can be removed.
TEST_F(Preferences, ShowsTheStoredTriggersAndOnlyUserTriggersCanBeRemoved) {
  ASSERT_EQ(controller->triggers().size(), 3u);
  EXPECT_FALSE(removeEnabled());
  controller->selectRow(rowOf("T1"));
  EXPECT_FALSE(removeEnabled()) << "a built-in trigger";
  EXPECT_EQ(controller->cellControl(rowOf("T1"), "unitPopUpButton"), nullptr);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(controller->cellControl(rowOf("T1"), "unitSystemTextField"))), "days");
  EXPECT_FALSE(gtk_editable_get_editable(GTK_EDITABLE(controller->cellControl(rowOf("T1"), "valueTextField"))));
  controller->selectRow(rowOf("U1"));
  EXPECT_TRUE(removeEnabled());
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(controller->cellControl(rowOf("U1"), "whenTextField"))), "before");
}

TEST_F(Preferences, AddChangeRemoveAndApplyInOneCommit) {
  const auto before = commits();
  // Each click adds a row at the top, so rows 0 and 1 are the new ones. Each starts as 1 day (unit
  // 16), switched on.
  g_signal_emit_by_name(controller->outlet("addTriggerButton"), "clicked");
  g_signal_emit_by_name(controller->outlet("addTriggerButton"), "clicked");
  ASSERT_EQ(controller->triggers().size(), 5u);
  for (std::size_t row : {0u, 1u}) {
    EXPECT_EQ(controller->triggers()[row]->unit(), 16u);
    EXPECT_EQ(controller->triggers()[row]->value(), 1u);
    EXPECT_TRUE(controller->triggers()[row]->active());
  }
  enterValue(0, "3");
  // Pop-up index 3 is hours, which is stored as unit 32. Row 0 should end up as 3 hours.
  gtk_drop_down_set_selected(GTK_DROP_DOWN(controller->cellControl(0, "unitPopUpButton")), 3);  // hours
  // Switch a built-in trigger off, remove the user's old one.
  gtk_check_button_set_active(GTK_CHECK_BUTTON(controller->cellControl(rowOf("T1"), "checkButton")), false);
  // Removing a row needs it selected first. Otherwise the remove button is off.
  controller->selectRow(rowOf("U1"));
  g_signal_emit_by_name(controller->outlet("removeTriggerButton"), "clicked");
  ASSERT_EQ(controller->triggers().size(), 4u);
  // Removal so far lives only in the controller's list.
  EXPECT_TRUE(stored().count("U1")) << "nothing is written before Apply";

  // The two additions, the edit, the switch-off and the removal are all written by this one press,
  // which makes snapshot before + 1.
  ASSERT_TRUE(controller->applyButtonDidPressed());
  EXPECT_EQ(commits(), before + 1);
  auto after = stored();
  // 3 stored + 2 added - 1 removed = 4.
  EXPECT_EQ(after.size(), 4u);
  EXPECT_FALSE(after.count("U1"));
  EXPECT_FALSE(after.at("T1")->active());
  // T2 was stored already off, so it stays off.
  EXPECT_FALSE(after.at("T2")->active());
  // Row 0 is the trigger edited to 3 hours. Its stored copy must carry unit 32, value 3 and the
  // user type.
  auto first = after.at(*controller->triggers()[0]->uuid());
  EXPECT_EQ(first->unit(), 32u);
  EXPECT_EQ(first->value(), 3u);
  EXPECT_EQ(first->type(), ZRVOptionTriggerTypeUser);
  EXPECT_TRUE(after.count(*controller->triggers()[1]->uuid()));
  EXPECT_EQ(outcomes, std::vector{ZRVPreferencesViewController::Outcome::Accepted});
}

TEST_F(Preferences, AddingAndRemovingBeforeApplyWritesNothingForIt) {
  g_signal_emit_by_name(controller->outlet("addTriggerButton"), "clicked");
  // Row 0 is the trigger just added, so removing it leaves only the three stored ones. Apply must
  // write nothing for it.
  controller->selectRow(0);
  g_signal_emit_by_name(controller->outlet("removeTriggerButton"), "clicked");
  ASSERT_TRUE(controller->applyButtonDidPressed());
  EXPECT_EQ(stored().size(), 3u);
}

// The add and the switch-off exist only in the controller. Cancel must make no commit and leave T1
// on.
TEST_F(Preferences, CancelLeavesTheStoredTriggers) {
  const auto before = commits();
  g_signal_emit_by_name(controller->outlet("addTriggerButton"), "clicked");
  gtk_check_button_set_active(GTK_CHECK_BUTTON(controller->cellControl(rowOf("T1"), "checkButton")), false);
  g_signal_emit_by_name(controller->outlet("cancelButton"), "clicked");
  EXPECT_EQ(commits(), before);
  EXPECT_EQ(stored().size(), 3u);
  EXPECT_TRUE(stored().at("T1")->active());
  EXPECT_EQ(outcomes, std::vector{ZRVPreferencesViewController::Outcome::Cancelled});
}

// The bound is a hundred years in the chosen unit: 100 years, 36525 days, or 36525 × 1440 =
// 52596000 minutes. Zero, negatives, text and numbers past uint64 (whose maximum is
// 18446744073709551615) are refused.
TEST_F(Preferences, ValuesAreWholeNumbersWithinWhatTheUnitCanExpress) {
  struct Case {
    const char* label;
    std::size_t unitIndex;  // in the pop-up: years, months, days, hours, minutes, seconds
    const char* text;
    std::uint64_t expected;  // the value kept (10 when refused)
  };
  const Case cases[] = {
      {"zero", 2, "0", 10},
      {"negative", 2, "-3", 10},
      {"not a number", 2, "soon", 10},
      {"a hundred years", 0, "100", 100},
      {"more than a hundred years", 0, "101", 10},
      {"a hundred years in days", 2, "36525", 36525},
      {"more than that in days", 2, "36526", 10},
      {"huge seconds", 5, "99999999999999", 10},
      {"beyond 64 bits", 4, "184467440737095516160", 10},
  };
  const std::size_t row = rowOf("U1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Set straight on the model so that every case starts from 10. A refused entry then shows up
    // as a value still at 10.
    controller->triggers()[row]->setValue(10);
    gtk_drop_down_set_selected(GTK_DROP_DOWN(controller->cellControl(row, "unitPopUpButton")), guint(c.unitIndex));
    enterValue(row, c.text);
    EXPECT_EQ(controller->triggers()[row]->value(), c.expected);
    EXPECT_EQ(gtk_editable_get_text(GTK_EDITABLE(controller->cellControl(row, "valueTextField"))),
              std::to_string(c.expected));
    // A message is shown exactly when the entry was refused, and it is cleared by the next
    // accepted one.
    EXPECT_EQ(controller->valueMessage().empty(), c.expected != 10) << controller->valueMessage();
  }
  // The last case used minutes (index 4), so the message states the minute bound. The bound stays
  // after the unit change because no later entry was taken.
  EXPECT_EQ(controller->valueMessage(), "Enter a whole number from 1 to 52596000 minutes.");
  // The bound keeps the delivery date computable.
  auto trigger = ZRVOptionTrigger::triggerWithUnit(4, ZRVPreferencesViewController::maximumValueForUnit(4), 1, true);
  auto event = makeEvent(ZRVEventStateActive, localDate(2024, 6, 1, 12));
  EXPECT_TRUE(trigger->deliveryDateForEvent(*event).has_value());
}

// The user types into a new trigger's value and ends editing without Return: Tab (then a unit
// chosen), a click elsewhere, or Apply at once. The value shown is the value stored; a value the
// field refuses stops Apply.
TEST_F(Preferences, ATypedValueIsTakenWhenItsEditingEnds) {
  // Typed keys and focus changes need real keyboard focus. X input focus is given to the window,
  // and the test waits until GTK reports it active.
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XSetInputFocus(display, gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window))), RevertToNone,
                 CurrentTime);
  XFlush(display);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_window_is_active(GTK_WINDOW(window)); }, 5));
  enum class End { TabThenMinutes, ClickElsewhere, Apply };
  struct Case {
    const char* label;
    const char* typed;
    End end;
    // Cases with a value expect it stored with that unit. With none, the first Apply must be
    // refused.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> stored;  // value and unit; none: not applied
  };
  const Case cases[] = {
      {"Tab, then minutes chosen", "2", End::TabThenMinutes, std::pair{2ull, 64ull}},
      {"a click on another row", "3", End::ClickElsewhere, std::pair{3ull, 16ull}},
      {"Apply with the value still being edited", "4", End::Apply, std::pair{4ull, 16ull}},
      {"Apply with a value the field refuses", "0", End::Apply, std::nullopt},
  };
  auto clickOn = [](GtkWidget* widget) {
    return click(widget, gtk_widget_get_width(widget) / 2.0, gtk_widget_get_height(widget) / 2.0);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    outcomes.clear();
    // The new row goes to row 0. Two frames let it be laid out before it is clicked.
    g_signal_emit_by_name(controller->outlet("addTriggerButton"), "clicked");
    ASSERT_TRUE(nextFrame(window));
    ASSERT_TRUE(nextFrame(window));
    // The uuid is kept because the row index of this trigger changes once the next case adds its
    // own row.
    const std::string uuid = *controller->triggers()[0]->uuid();
    GtkWidget* value = controller->cellControl(0, "valueTextField");
    ASSERT_TRUE(clickOn(value));
    // Focus lands on the value widget's first child, its inner text. The test waits for that
    // before typing.
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return gtk_widget_has_focus(gtk_widget_get_first_child(value)); }, 5));
    // Selecting all first makes the typed digits replace the starting "1" instead of adding to it.
    xdotool("key ctrl+a");
    xdotool("type " + std::string(c.typed));
    switch (c.end) {
      case End::TabThenMinutes:
        xdotool("key Tab");
        // The Tab is done once the inner text has lost focus. Only then is a unit chosen, so the
        // typed 2 must already be taken and kept as 2 minutes (unit 64).
        ASSERT_TRUE(
            platform::runMainLoopUntil([&] { return !gtk_widget_has_focus(gtk_widget_get_first_child(value)); }, 5));
        gtk_drop_down_set_selected(GTK_DROP_DOWN(controller->cellControl(0, "unitPopUpButton")), 4);  // minutes
        break;
      case End::ClickElsewhere:
        ASSERT_TRUE(clickOn(controller->cellControl(rowOf("T2"), "whenTextField")));
        break;
      case End::Apply:
        break;
    }
    ASSERT_TRUE(clickOn(controller->outlet("applyButton")));
    // When a refusal is expected, the test only waits 0.3 s to give a wrongful close time to show.
    // The loop's result is ignored.
    platform::runMainLoopUntil([&] { return !outcomes.empty(); }, c.stored ? 5 : 0.3);
    auto after = stored();
    if (!c.stored) {
      EXPECT_TRUE(outcomes.empty()) << "the sheet stays";
      EXPECT_FALSE(after.count(uuid));
      // "0" was refused, so the field falls back to the row's 1. The message gives the days bound
      // because a new row is in days.
      EXPECT_EQ(gtk_editable_get_text(GTK_EDITABLE(value)), std::string("1")) << "the field shows the value again";
      GtkWidget* message = controller->outlet("valueMessageLabel");
      EXPECT_TRUE(gtk_widget_get_mapped(message));
      EXPECT_EQ(gtk_label_get_text(GTK_LABEL(message)), std::string("Enter a whole number from 1 to 36525 days."));
      // Seen, the next Apply stores what the field shows.
      ASSERT_TRUE(clickOn(controller->outlet("applyButton")));
      ASSERT_TRUE(platform::runMainLoopUntil([&] { return !outcomes.empty(); }, 5));
      ASSERT_TRUE(stored().count(uuid));
      EXPECT_EQ(stored().at(uuid)->value(), 1u);
      continue;
    }
    EXPECT_EQ(outcomes, std::vector{ZRVPreferencesViewController::Outcome::Accepted});
    ASSERT_TRUE(after.count(uuid));
    EXPECT_EQ(after.at(uuid)->value(), c.stored->first);
    EXPECT_EQ(after.at(uuid)->unit(), c.stored->second);
  }
}

// A value refused and then corrected is taken: the message goes with the correction, and the first
// Apply stores it. A refusal in another row that was never corrected still stops the first Apply.
TEST_F(Preferences, ACorrectedValueIsAppliedByTheFirstApply) {
  enum class Correction { Return, ShownAtApply, OtherRowRefused };
  struct Case {
    const char* label;
    Correction correction;
    bool firstApplyStores;
  };
  const Case cases[] = {
      {"corrected and Return", Correction::Return, true},
      {"corrected text still in the field at Apply", Correction::ShownAtApply, true},
      {"another row's refusal uncorrected", Correction::OtherRowRefused, false},
  };
  GtkWidget* message = controller->outlet("valueMessageLabel");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    outcomes.clear();
    g_signal_emit_by_name(controller->outlet("addTriggerButton"), "clicked");
    const std::string uuid = *controller->triggers()[0]->uuid();
    // Gives 2, 3 and 4 for the three cases. Each new 'days' row then differs from the others, and
    // no two triggers become alike, which would stop Apply.
    const std::uint64_t value = 2 + (&c - cases);  // a value of its own in each case
    // "0" is refused, so the model keeps the new row's 1 and the message appears.
    enterValue(0, "0");
    ASSERT_TRUE(gtk_widget_get_visible(message)) << "refused";
    ASSERT_EQ(controller->triggers()[0]->value(), 1u);
    switch (c.correction) {
      case Correction::Return:
        enterValue(0, std::to_string(value).c_str());
        EXPECT_FALSE(gtk_widget_get_visible(message)) << "the message goes once the value is taken";
        EXPECT_EQ(controller->valueMessage(), "");
        EXPECT_EQ(gtk_widget_get_tooltip_text(controller->cellControl(0, "valueTextField")), nullptr);
        break;
      case Correction::ShownAtApply:
        // No activate is sent, so only Apply can take this text. It must take it and not refuse on
        // the old "0".
        gtk_editable_set_text(GTK_EDITABLE(controller->cellControl(0, "valueTextField")),
                              std::to_string(value).c_str());
        break;
      case Correction::OtherRowRefused:
        // U1's "abc" is refused against its minute bound. Correcting row 0 afterwards must not
        // clear that message.
        enterValue(rowOf("U1"), "abc");
        enterValue(0, std::to_string(value).c_str());
        EXPECT_EQ(controller->valueMessage(), "Enter a whole number from 1 to 52596000 minutes.")
            << "the other row's refusal is still told";
        break;
    }
    // Stores at once unless a refusal is still standing. In that case the first press only shows
    // the refusal, and the second stores.
    const bool stored = controller->applyButtonDidPressed();
    EXPECT_EQ(stored, c.firstApplyStores);
    if (!stored) {
      EXPECT_TRUE(outcomes.empty()) << "the sheet stays";
      // this-> is needed because the local bool named stored hides the helper.
      EXPECT_FALSE(this->stored().count(uuid));
      ASSERT_TRUE(controller->applyButtonDidPressed()) << "seen, the next Apply stores";
    }
    EXPECT_EQ(outcomes, std::vector{ZRVPreferencesViewController::Outcome::Accepted});
    ASSERT_TRUE(this->stored().count(uuid));
    EXPECT_EQ(this->stored().at(uuid)->value(), value);
  }
}

// Two notifications with the same value and unit are refused with a message, however the second
// came to be alike, until one of them is changed or removed.
TEST_F(Preferences, ASecondNotificationWithTheSameValueAndUnitIsRefused) {
  enum class Make { TypedValue, ChosenUnit };
  enum class Mend { Value, Unit, Remove };
  struct Case {
    const char* label;
    Make make;
    Mend mend;
  };
  const Case cases[] = {
      {"typed alike, mended by its value", Make::TypedValue, Mend::Value},
      {"unit chosen alike, mended by its unit", Make::ChosenUnit, Mend::Unit},
      {"typed alike, removed", Make::TypedValue, Mend::Remove},
  };
  GtkWidget* message = controller->outlet("valueMessageLabel");
  const std::string alike = "There are two notifications 10 minutes before: change or remove one of them.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    outcomes.clear();
    g_signal_emit_by_name(controller->outlet("addTriggerButton"), "clicked");
    // The new 1 day matches none of 7 days, 1 hour or 10 minutes, so no message yet.
    ASSERT_EQ(controller->valueMessage(), "") << "1 day is not yet there";
    GtkDropDown* unit = GTK_DROP_DOWN(controller->cellControl(0, "unitPopUpButton"));
    // Alike U1: 10 minutes.
    if (c.make == Make::TypedValue) {
      // Unit first and then value, so the duplicate appears when the value is entered.
      gtk_drop_down_set_selected(unit, 4);  // minutes
      enterValue(0, "10");
    } else {
      // Value first and then unit, so the duplicate appears only on the unit change.
      enterValue(0, "10");
      gtk_drop_down_set_selected(unit, 4);
    }
    EXPECT_EQ(controller->valueMessage(), alike);
    EXPECT_TRUE(gtk_widget_get_visible(message));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(message)), alike.c_str());
    const auto before = commits();
    // Unlike a refused value, the duplicate refusal does not give way on a second press. Both
    // presses make no commit and no outcome.
    EXPECT_FALSE(controller->applyButtonDidPressed());
    EXPECT_FALSE(controller->applyButtonDidPressed()) << "refused again while they are alike";
    EXPECT_EQ(commits(), before);
    EXPECT_TRUE(outcomes.empty());
    switch (c.mend) {
      case Mend::Value:
        enterValue(0, "11");
        break;
      case Mend::Unit:
        gtk_drop_down_set_selected(unit, 3);  // hours
        break;
      case Mend::Remove:
        controller->selectRow(0);
        g_signal_emit_by_name(controller->outlet("removeTriggerButton"), "clicked");
        break;
    }
    EXPECT_EQ(controller->valueMessage(), "");
    EXPECT_FALSE(gtk_widget_get_visible(message));
    ASSERT_TRUE(controller->applyButtonDidPressed());
    EXPECT_EQ(outcomes, std::vector{ZRVPreferencesViewController::Outcome::Accepted});
  }
  // Case one leaves 11 minutes, case two leaves 10 hours and case three removes its row: 3 + 2 =
  // 5.
  EXPECT_EQ(stored().size(), 5u) << "the three built before, 11 minutes and 10 hours";
}

// A value the newly chosen unit cannot hold becomes its largest, and the field shows that value, so
// that Apply stores what is shown (and does not refuse text the field no longer means).
TEST_F(Preferences, AValueTheNewUnitCannotHoldShowsItsLargest) {
  struct Case {
    const char* label;
    std::size_t fromUnit;  // in the pop-up: years, months, days, hours, minutes, seconds
    const char* typed;
    std::size_t toUnit;
    std::uint64_t unit;
    std::uint64_t shown;
  };
  // The number is not converted between units but capped at the new unit's largest. 36525 days
  // becomes 100 years (unit 4), and 876600 hours becomes 36525 days (unit 16). 90 minutes fits in
  // hours, so it stays 90 (unit 32).
  const Case cases[] = {
      {"a hundred years of days to years", 2, "36525", 0, 4, 100},
      {"more hours than a hundred years of days", 3, "876600", 2, 16, 36525},
      {"a value the new unit holds stays", 4, "90", 3, 32, 90},
  };
  const std::size_t row = rowOf("U1");
  GtkDropDown* unit = GTK_DROP_DOWN(controller->cellControl(row, "unitPopUpButton"));
  GtkWidget* field = controller->cellControl(row, "valueTextField");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    outcomes.clear();
    // U1 is reused in each case, so the starting unit is chosen again before the typed value is
    // entered.
    gtk_drop_down_set_selected(unit, guint(c.fromUnit));
    enterValue(row, c.typed);
    gtk_drop_down_set_selected(unit, guint(c.toUnit));
    EXPECT_EQ(gtk_editable_get_text(GTK_EDITABLE(field)), std::to_string(c.shown));
    // Apply must succeed with the capped value shown. On failure the refusal message is printed.
    ASSERT_TRUE(controller->applyButtonDidPressed()) << controller->valueMessage();
    EXPECT_EQ(stored().at("U1")->value(), c.shown);
    EXPECT_EQ(stored().at("U1")->unit(), c.unit);
  }
}

// A unit reads as it does after its value: "1 hour before", "2 hours before".
TEST_F(Preferences, TheUnitIsSingularAfterOne) {
  // The names a row's unit shows: its label, or its drop-down's choices and the chosen one.
  auto names = [&](std::size_t row) {
    // A built-in row shows a label and has no pop-up, so its single text is returned. Otherwise
    // all choices are listed, and the selected one is added last.
    std::vector<std::string> all;
    if (GtkWidget* label = controller->cellControl(row, "unitSystemTextField")) {
      all.push_back(gtk_label_get_text(GTK_LABEL(label)));
      return all;
    }
    auto* dropDown = GTK_DROP_DOWN(controller->cellControl(row, "unitPopUpButton"));
    GListModel* model = gtk_drop_down_get_model(dropDown);
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i)
      all.push_back(gtk_string_list_get_string(GTK_STRING_LIST(model), i));
    all.push_back("chosen: " + all.at(gtk_drop_down_get_selected(dropDown)));
    return all;
  };
  using Names = std::vector<std::string>;
  // T2 is 1 hour, so its label is singular. T1's 7 gives "days".
  EXPECT_EQ(names(rowOf("T2")), Names{"hour"}) << "a built-in 1 hour";
  EXPECT_EQ(names(rowOf("T1")), Names{"days"}) << "a built-in 7 days";
  const std::size_t row = rowOf("U1");
  struct Case {
    const char* typed;
    Names expected;
  };
  const Case cases[] = {
      {"1", {"year", "month", "day", "hour", "minute", "second", "chosen: minute"}},
      {"2", {"years", "months", "days", "hours", "minutes", "seconds", "chosen: minutes"}},
      {"1", {"year", "month", "day", "hour", "minute", "second", "chosen: minute"}},
      {"0", {"year", "month", "day", "hour", "minute", "second", "chosen: minute"}},  // refused: still 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    enterValue(row, c.typed);
    EXPECT_EQ(names(row), c.expected);
    // Rebuilding the pop-up's names must keep the selection on minutes (unit 64).
    EXPECT_EQ(controller->triggers()[row]->unit(), 64u) << "renaming chose no other unit";
  }
  // The refused "0" makes the first Apply fail. The second stores U1 unchanged as 1 minute.
  EXPECT_FALSE(controller->applyButtonDidPressed()) << "the refusal of 0 is seen first";
  ASSERT_TRUE(controller->applyButtonDidPressed());
  EXPECT_EQ(stored().at("U1")->value(), 1u);
  EXPECT_EQ(stored().at("U1")->unit(), 64u);
}

// The most frequent pixel of the widget painted on its own (without its parents' backgrounds), as
// premultiplied BGRA.
std::array<guchar, 4> mostFrequentPixel(GtkWidget* widget) {
  // The widget's paintable is rendered alone through its window's renderer. The texture is
  // downloaded with a stride of w × 4 bytes, and each 4-byte pixel is counted. A widget of zero
  // size returns all zeros, which reads as transparent.
  const int w = gtk_widget_get_width(widget), h = gtk_widget_get_height(widget);
  std::array<guchar, 4> result{};
  if (w <= 0 || h <= 0) return result;
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, snapshot, w, h);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  g_object_unref(paintable);
  // An empty node means nothing was painted. The zeroed result then stands for fully transparent.
  if (!node) return result;
  GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
  graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, float(w), float(h));
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &viewport);
  gsk_render_node_unref(node);
  std::vector<guchar> pixels(std::size_t(w) * h * 4);
  gdk_texture_download(texture, pixels.data(), std::size_t(w) * 4);
  g_object_unref(texture);
  std::map<std::array<guchar, 4>, int> counts;
  for (std::size_t i = 0; i < pixels.size(); i += 4) ++counts[{pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]}];
  int best = 0;
  for (const auto& [pixel, count] : counts)
    if (count > best) best = count, result = pixel;
  return result;
}

// A built-in trigger's value reads as text: its field paints no background of its own, where a
// user trigger's field does.
TEST_F(Preferences, ABuiltInTriggersValueIsDrawnAsTextNotAsAField) {
  ASSERT_TRUE(nextFrame(window));
  struct Case {
    const char* label;
    const char* uuid;
    bool field;
  };
  const Case cases[] = {{"built-in", "T1", false}, {"built-in, off", "T2", false}, {"the user's", "U1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GtkWidget* value = controller->cellControl(rowOf(c.uuid), "valueTextField");
    ASSERT_TRUE(value);
    // The user's field takes focus and the built-in rows' fields do not. Both the focusable and
    // can-focus flags are checked.
    EXPECT_EQ(gtk_widget_get_focusable(value) || gtk_widget_get_can_focus(value), c.field);
    const auto pixel = mostFrequentPixel(value);
    // Index 3 is alpha in BGRA. A field background makes its most common pixel opaque, while bare
    // digits leave mostly transparent pixels.
    if (c.field)
      EXPECT_EQ(pixel[3], 255) << "an opaque field";
    else
      EXPECT_EQ(pixel[3], 0) << "nothing but the digits drawn";
  }
}

// A new trigger's row is the first, and the table shows it whole wherever it was scrolled to.
TEST_F(Preferences, ANewTriggerRowIsShownWhole) {
  GtkWidget* scrollView = controller->outlet("tableScrollView");
  ASSERT_TRUE(scrollView);
  GtkAdjustment* scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrollView));
  // Repeated six times so that the table grows past its height and scrolling actually happens.
  for (int added = 1; added <= 6; ++added) {
    SCOPED_TRACE(added);
    ASSERT_TRUE(nextFrame(window));
    // The user scrolled to the end first.
    gtk_adjustment_set_value(scroll, gtk_adjustment_get_upper(scroll));
    ASSERT_TRUE(nextFrame(window));
    g_signal_emit_by_name(controller->outlet("addTriggerButton"), "clicked");
    ASSERT_TRUE(nextFrame(window));
    // One frame to lay out the new row and one for any scroll made to show it.
    ASSERT_TRUE(nextFrame(window));
    GtkWidget* row = GTK_WIDGET(gtk_list_box_get_row_at_index(GTK_LIST_BOX(controller->outlet("tableView")), 0));
    ASSERT_EQ(controller->triggers()[0]->type(), ZRVOptionTriggerTypeUser);
    graphene_rect_t r;
    ASSERT_TRUE(gtk_widget_compute_bounds(row, scrollView, &r));
    // Half a pixel of slack either way for fractional layout. The row must start and end within
    // the visible table.
    EXPECT_GE(r.origin.y, -0.5);
    EXPECT_LE(r.origin.y + r.size.height, gtk_widget_get_height(scrollView) + 0.5)
        << "the row at " << r.origin.y << ", " << r.size.height << " high, in a table "
        << gtk_widget_get_height(scrollView) << " high";
  }
}

// The texts of a selected row and the Apply button read at 4.5:1 or more against what is painted
// behind them (the stock theme's blue under white text reads at 3.8:1).
TEST_F(Preferences, TheSelectedRowsTextsAndApplyReadAtFourAndAHalf) {
  GtkWidget* view = controller->view();
  GtkListBox* table = GTK_LIST_BOX(controller->outlet("tableView"));
  GtkListBoxRow* row = gtk_list_box_get_row_at_index(table, int(rowOf("T1")));
  ASSERT_TRUE(row);
  gtk_list_box_select_row(table, row);
  ASSERT_TRUE(gtk_list_box_row_is_selected(row));
  // The pointer is moved to a corner so that no hover colour changes what is measured.
  ASSERT_TRUE(movePointer(window, 1, 1));  // nothing under the pointer
  // Every shown text of the row, and Apply's.
  std::vector<std::pair<std::string, GtkWidget*>> texts;
  // Depth-first walk from the row. Hidden widgets and natives such as popovers are skipped, since
  // they are not painted in the row.
  std::vector<GtkWidget*> pending{GTK_WIDGET(row)};
  while (!pending.empty()) {
    GtkWidget* w = pending.back();
    pending.pop_back();
    if (!gtk_widget_get_visible(w) || GTK_IS_NATIVE(w)) continue;
    // Labels and editable texts with any text are collected. Empty ones have nothing to read.
    if (GTK_IS_LABEL(w) && *gtk_label_get_text(GTK_LABEL(w)))
      texts.emplace_back(std::string("the selected row's \"") + gtk_label_get_text(GTK_LABEL(w)) + "\"", w);
    if (GTK_IS_TEXT(w) && *gtk_editable_get_text(GTK_EDITABLE(w)))
      texts.emplace_back(std::string("the selected row's field \"") + gtk_editable_get_text(GTK_EDITABLE(w)) + "\"", w);
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) pending.push_back(c);
  }
  // A user could not read the row without at least its value, its unit and "before".
  ASSERT_GE(texts.size(), 3u) << "the value, the unit and \"before\"";
  GtkWidget* apply = gtk_button_get_child(GTK_BUTTON(controller->outlet("applyButton")));
  ASSERT_TRUE(GTK_IS_LABEL(apply));
  texts.emplace_back("Apply", apply);
  for (const auto& [label, text] : texts) {
    SCOPED_TRACE(label);
    // Each text's painted contrast against what lies behind it in the view must reach 4.5.
    EXPECT_GE(paintedMarkContrast(view, text, text), 4.5);
  }
}

// A trigger's check box reads at 3:1 or more against its row, ticked or not, under the pointer or
// not, on a selected row too: its box is the only mark an unticked trigger has (the theme's pale
// frame read at 1.96:1 on white).
TEST_F(Preferences, TheCheckBoxesReadAtThreeToOne) {
  GtkWidget* view = controller->view();
  GtkListBox* table = GTK_LIST_BOX(controller->outlet("tableView"));
  struct Case {
    const char* label;
    const char* trigger;
    bool ticked;
    bool underThePointer;
    bool selected;
  };
  const Case cases[] = {
      {"unticked", "T2", false, false, false},
      {"unticked, under the pointer", "T2", false, true, false},
      {"unticked, on the selected row", "T2", false, false, true},
      {"ticked", "T1", true, false, false},
      {"ticked, under the pointer", "T1", true, true, false},
      {"ticked, on the selected row", "T1", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t index = rowOf(c.trigger);
    GtkWidget* check = controller->cellControl(index, "checkButton");
    ASSERT_TRUE(check && GTK_IS_CHECK_BUTTON(check));
    // The starting states hold: T1 is ticked and T2 is not.
    EXPECT_EQ(bool(gtk_check_button_get_active(GTK_CHECK_BUTTON(check))), c.ticked);
    // The box itself: the check button's indicator.
    GtkWidget* box = gtk_widget_get_first_child(check);
    ASSERT_TRUE(box);
    // The first child must be the "check" indicator, so that the contrast below measures the box
    // and not its label.
    ASSERT_STREQ(gtk_widget_get_css_name(box), "check");
    if (c.selected)
      gtk_list_box_select_row(table, gtk_list_box_get_row_at_index(table, int(index)));
    else
      gtk_list_box_unselect_all(table);
    if (c.underThePointer)
      ASSERT_TRUE(movePointer(box, gtk_widget_get_width(box) / 2.0, gtk_widget_get_height(box) / 2.0));
    else
      ASSERT_TRUE(movePointer(window, 1, 1));
    // Waits until the hover state matches the case, so that the box is measured in the intended
    // state.
    ASSERT_TRUE(platform::runMainLoopUntil(
        [&] { return bool(gtk_widget_get_state_flags(check) & GTK_STATE_FLAG_PRELIGHT) == c.underThePointer; }, 5));
    // The box's painted contrast against its surroundings in the view must reach 3.
    EXPECT_GE(paintedMarkContrast(view, box, box), 3.0);
  }
}

}  // namespace
