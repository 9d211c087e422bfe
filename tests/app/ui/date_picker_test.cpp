#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "app/DateUtilities.h"
#include "app/ui/PellDatePicker.h"
#include "app/ui/ZRVLayout.h"
#include "platform/dispatch/run_loop.h"
#include "platform/system/calendar.h"
#include "support/interface/pointer.h"
#include "support/interface/test_window.h"

namespace {

using platform::Date;

struct AllowingDelegate : PellDatePickerDelegate {
  bool datePickerShouldShowPopover(PellDatePicker&) override {
    ++asked;
    return answer;
  }
  bool answer = true;
  int asked = 0;
};

// A delegate that does not answer the question at all.
struct SilentDelegate : PellDatePickerDelegate {};

// 15 March 2027, 14:30:00 in the test's zone (Europe/Berlin).
Date marchFifteenth() {
  platform::DateFormatter formatter("yyyy-MM-dd HH:mm:ss");
  return *formatter.dateFromString("2027-03-15 14:30:00");
}

std::string localText(Date date) { return DateUtilities::stringWithFormat(date, "yyyy-MM-dd HH:mm:ss"); }

// Whether the focus is in the widget (an entry's focus is in its text child).
bool hasFocus(GtkWidget* widget) {
  GtkRoot* root = gtk_widget_get_root(widget);
  GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
  return focus && (focus == widget || gtk_widget_is_ancestor(focus, widget));
}

// A picker (made by its type name, as layout files do) and a second field to move the focus to.
struct Form {
  Form() {
    ZRVRegisterControlTypes();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    GtkWidget* widget = GTK_WIDGET(g_object_new(g_type_from_name("PellDatePicker"), nullptr));
    picker = PellDatePicker::fromWidget(widget);
    other = gtk_entry_new();
    // Something that takes no focus, as a toolbar.
    bar = gtk_label_new("Bar");
    gtk_widget_set_size_request(bar, -1, 40);
    gtk_box_append(GTK_BOX(box), bar);
    gtk_box_append(GTK_BOX(box), other);
    gtk_box_append(GTK_BOX(box), widget);
    window = zorvel::test::showInWindow(box, 300, 400);
    picker->setDate(marchFifteenth());
    picker->setOwnerAction([this](PellDatePicker& sender) {
      EXPECT_EQ(&sender, picker);
      ++ownerActions;
    });
    picker->setRefusalAction([this](PellDatePicker& sender) {
      EXPECT_EQ(&sender, picker);
      ++refusals;
    });
  }
  ~Form() {
    if (window) gtk_window_destroy(GTK_WINDOW(window));
  }
  // The user clicks into the field.
  bool focusPicker() {
    GtkWidget* entry = GTK_WIDGET(picker->entry());
    if (!zorvel::test::click(entry, 10, gtk_widget_get_height(entry) / 2.0)) return false;
    return platform::runMainLoopUntil([&] { return hasFocus(entry); }, 5);
  }
  GtkWidget* window = nullptr;
  PellDatePicker* picker = nullptr;
  GtkWidget* bar = nullptr;
  GtkWidget* other = nullptr;
  int ownerActions = 0;
  int refusals = 0;
};

GDateTime* calendarDate(PellDatePicker* picker) { return gtk_calendar_get_date(picker->calendar()); }

// The label of day `day` of the month the calendar shows.
GtkWidget* dayLabel(GtkWidget* widget, const std::string& day) {
  if (GTK_IS_LABEL(widget) && gtk_widget_has_css_class(widget, "day-number") &&
      !gtk_widget_has_css_class(widget, "other-month") && day == gtk_label_get_text(GTK_LABEL(widget))) {
    return widget;
  }
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
    if (GtkWidget* found = dayLabel(child, day)) return found;
  }
  return nullptr;
}

TEST(DatePicker, AClickOpensTheCalendarOnTheFieldsDateAndPickingADayUpdatesTheFieldOnce) {
  ZORVEL_ASSERT_DISPLAY();
  Form form;
  ASSERT_TRUE(form.window);
  auto delegate = std::make_shared<AllowingDelegate>();
  form.picker->setPopoverDelegate(delegate);
  EXPECT_EQ(form.picker->preferredPopoverEdge(), 2u);
  EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(form.picker->entry()))), "Mar 15, 2027");

  ASSERT_TRUE(form.focusPicker());
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return form.picker->isPopoverShown(); }, 5));
  EXPECT_EQ(delegate->asked, 1);
  GDateTime* shown = calendarDate(form.picker);
  EXPECT_EQ(g_date_time_get_year(shown), 2027);
  EXPECT_EQ(g_date_time_get_month(shown), 3);
  EXPECT_EQ(g_date_time_get_day_of_month(shown), 15);
  g_date_time_unref(shown);
  EXPECT_EQ(form.ownerActions, 0);  // copying the date in is not the user's change

  // The user clicks the 20th.
  ASSERT_TRUE(zorvel::test::nextFrame(GTK_WIDGET(form.picker->popover())));
  GtkWidget* twentieth = dayLabel(GTK_WIDGET(form.picker->calendar()), "20");
  ASSERT_NE(twentieth, nullptr);
  ASSERT_TRUE(
      zorvel::test::click(twentieth, gtk_widget_get_width(twentieth) / 2.0, gtk_widget_get_height(twentieth) / 2.0));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return form.ownerActions > 0; }, 5));
  platform::runMainLoopUntil([] { return false; }, 0.2);  // no second notification comes
  EXPECT_EQ(form.ownerActions, 1);
  EXPECT_EQ(localText(form.picker->date()), "2027-03-20 14:30:00");  // the time of day is kept
  EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(form.picker->entry()))), "Mar 20, 2027");
  // The focus stays within the picker, so the calendar stays until its owner closes it.
  EXPECT_TRUE(form.picker->isPopoverShown());

  gtk_widget_grab_focus(form.other);
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return !form.picker->isPopoverShown(); }, 5));
  EXPECT_EQ(form.ownerActions, 1);
}

// The keyboard: Tab and Shift+Tab pass the field without opening the calendar; Down, or Space
// before anything was typed, opens it with the focus in it; closed by its owner, the focus is back
// in the field.
TEST(DatePicker, TabPassesTheFieldAndDownOpensTheCalendar) {
  ZORVEL_ASSERT_DISPLAY();
  Form form;
  ASSERT_TRUE(form.window);
  auto delegate = std::make_shared<AllowingDelegate>();
  form.picker->setPopoverDelegate(delegate);
  ASSERT_TRUE(zorvel::test::giveKeys(form.window));
  GtkWidget* entry = GTK_WIDGET(form.picker->entry());
  ASSERT_TRUE(gtk_widget_grab_focus(form.other));
  auto key = [](const char* keys) {
    zorvel::test::xdotool(std::string("key ") + keys);
    platform::runMainLoopUntil([] { return false; }, 0.15);
  };
  struct Step {
    const char* keys;
    GtkWidget* focus;  // where the focus is after the keys (null: in the calendar)
    bool calendar;     // whether the calendar is shown
  };
  const Step steps[] = {
      {"Tab", entry, false},
      {"shift+Tab", form.other, false},
      {"Tab", entry, false},
      {"Down", nullptr, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.keys);
    key(step.keys);
    EXPECT_EQ(form.picker->isPopoverShown(), step.calendar);
    if (step.focus)
      EXPECT_TRUE(hasFocus(step.focus));
    else
      EXPECT_TRUE(form.picker->isCalendarFocused());
  }
  EXPECT_EQ(delegate->asked, 1);
  // Space in the calendar picks the day the arrows went to.
  key("Right");
  key("space");
  EXPECT_EQ(form.ownerActions, 1);
  EXPECT_EQ(localText(form.picker->date()), "2027-03-16 14:30:00") << "the day after the field's";
  form.picker->closePopover();
  EXPECT_TRUE(hasFocus(entry)) << "the focus is back in the field";
  // The caret at the end of the date picked, nothing selected.
  int start = 0, end = 0;
  EXPECT_FALSE(gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), &start, &end))
      << "selected " << start << "-" << end;
  EXPECT_EQ(gtk_editable_get_position(GTK_EDITABLE(entry)),
            int(g_utf8_strlen(gtk_editable_get_text(GTK_EDITABLE(entry)), -1)));
  // Space is a space, whatever the field shows: a date is typed with spaces.
  key("space");
  EXPECT_FALSE(form.picker->isPopoverShown());
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(entry)), "Mar 16, 2027 ");
  key("BackSpace");
  key("Home");
  key("space");
  EXPECT_FALSE(form.picker->isPopoverShown());
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(entry)), " Mar 16, 2027");
  EXPECT_EQ(delegate->asked, 1);
}

TEST(DatePicker, APickedDayKeepsTheWallClockTimeAcrossADaylightSavingChange) {
  ZORVEL_ASSERT_DISPLAY();
  struct Case {
    const char* label;
    const char* start;
    const char* day;
    const char* picked;
  } cases[] = {
      {"into summer time (28 March 2027)", "2027-03-27 14:30:00", "29", "2027-03-29 14:30:00"},
      {"back to winter time (31 October 2027)", "2027-10-30 01:15:00", "31", "2027-10-31 01:15:00"},
  };
  platform::DateFormatter formatter("yyyy-MM-dd HH:mm:ss");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Form form;
    ASSERT_TRUE(form.window);
    form.picker->setDate(*formatter.dateFromString(c.start));
    auto delegate = std::make_shared<AllowingDelegate>();
    form.picker->setPopoverDelegate(delegate);
    ASSERT_TRUE(form.focusPicker());
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return form.picker->isPopoverShown(); }, 5));
    ASSERT_TRUE(zorvel::test::nextFrame(GTK_WIDGET(form.picker->popover())));
    GtkWidget* label = dayLabel(GTK_WIDGET(form.picker->calendar()), c.day);
    ASSERT_NE(label, nullptr);
    ASSERT_TRUE(zorvel::test::click(label, gtk_widget_get_width(label) / 2.0, gtk_widget_get_height(label) / 2.0));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return form.ownerActions > 0; }, 5));
    EXPECT_EQ(localText(form.picker->date()), c.picked);
  }
}

TEST(DatePicker, WithoutADelegateThatAllowsItTheFieldTakesFocusButShowsNoCalendar) {
  ZORVEL_ASSERT_DISPLAY();
  struct Case {
    const char* label;
    std::shared_ptr<PellDatePickerDelegate> delegate;
  };
  auto refusing = std::make_shared<AllowingDelegate>();
  refusing->answer = false;
  const Case cases[] = {
      {"no delegate", nullptr},
      {"a delegate that does not answer", std::make_shared<SilentDelegate>()},
      {"a delegate that answers false", refusing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Form form;
    ASSERT_TRUE(form.window);
    form.picker->setPopoverDelegate(c.delegate);
    ASSERT_TRUE(form.focusPicker());
    platform::runMainLoopUntil([] { return false; }, 0.2);
    EXPECT_FALSE(form.picker->isPopoverShown());
  }
  EXPECT_GE(refusing->asked, 1);
}

TEST(DatePicker, ADelegateHeldOnlyByThePickerIsNotKept) {
  ZORVEL_ASSERT_DISPLAY();
  Form form;
  ASSERT_TRUE(form.window);
  auto delegate = std::make_shared<AllowingDelegate>();
  form.picker->setPopoverDelegate(delegate);
  delegate.reset();
  EXPECT_EQ(form.picker->popoverDelegate(), nullptr);
  ASSERT_TRUE(form.focusPicker());
  platform::runMainLoopUntil([] { return false; }, 0.2);
  EXPECT_FALSE(form.picker->isPopoverShown());
}

// A click on what takes no focus (a toolbar) closes the calendar, and the keys stay in the field;
// a click on the field itself leaves it open.
TEST(DatePicker, AClickElsewhereClosesTheCalendarAndTheKeysStayInTheField) {
  ZORVEL_ASSERT_DISPLAY();
  Form form;
  ASSERT_TRUE(form.window);
  auto delegate = std::make_shared<AllowingDelegate>();
  form.picker->setPopoverDelegate(delegate);
  GtkWidget* entry = GTK_WIDGET(form.picker->entry());
  ASSERT_TRUE(form.focusPicker());
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return form.picker->isPopoverShown(); }, 5));
  ASSERT_TRUE(zorvel::test::click(entry, gtk_widget_get_width(entry) - 10.0, gtk_widget_get_height(entry) / 2.0));
  platform::runMainLoopUntil([] { return false; }, 0.2);
  EXPECT_TRUE(form.picker->isPopoverShown()) << "a click on the field";
  ASSERT_TRUE(zorvel::test::click(form.bar, 10, 10));
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return !form.picker->isPopoverShown(); }, 5)) << "a click on the bar";
  EXPECT_TRUE(hasFocus(entry));
  // The next opening is watched too.
  ASSERT_TRUE(zorvel::test::click(entry, 10, gtk_widget_get_height(entry) / 2.0));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return form.picker->isPopoverShown(); }, 5));
  ASSERT_TRUE(zorvel::test::click(form.bar, 10, 10));
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return !form.picker->isPopoverShown(); }, 5));
  EXPECT_EQ(form.ownerActions, 0);
}

// The click that opens the calendar selects the whole date; however the calendar closes with the
// keys in the field, nothing stays selected: the next letter goes on after the date, never over it.
TEST(DatePicker, TheCalendarClosedWithTheKeysInTheFieldLeavesNothingSelected) {
  ZORVEL_ASSERT_DISPLAY();
  struct Case {
    const char* label;
    std::function<void(Form&)> close;
  };
  const Case cases[] = {
      {"Return in the field", [](Form&) { zorvel::test::xdotool("key Return"); }},
      {"its owner (Escape in the editor)", [](Form& form) { form.picker->closePopover(); }},
      {"a click elsewhere", [](Form& form) { ASSERT_TRUE(zorvel::test::click(form.bar, 10, 10)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Form form;
    ASSERT_TRUE(form.window);
    auto delegate = std::make_shared<AllowingDelegate>();
    form.picker->setPopoverDelegate(delegate);
    ASSERT_TRUE(zorvel::test::giveKeys(form.window));
    GtkEditable* entry = GTK_EDITABLE(form.picker->entry());
    ASSERT_TRUE(form.focusPicker());
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return form.picker->isPopoverShown(); }, 5));
    int start = 0, end = 0;
    ASSERT_TRUE(gtk_editable_get_selection_bounds(entry, &start, &end)) << "the click selects the date";
    c.close(form);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !form.picker->isPopoverShown(); }, 5));
    EXPECT_TRUE(hasFocus(GTK_WIDGET(entry)));
    EXPECT_FALSE(gtk_editable_get_selection_bounds(entry, &start, &end)) << "selected " << start << "-" << end;
    EXPECT_EQ(gtk_editable_get_position(entry), int(g_utf8_strlen(gtk_editable_get_text(entry), -1)));
    zorvel::test::xdotool("key x");
    EXPECT_TRUE(
        platform::runMainLoopUntil([&] { return std::string(gtk_editable_get_text(entry)) != "Mar 15, 2027"; }, 5));
    EXPECT_EQ(std::string(gtk_editable_get_text(entry)), "Mar 15, 2027x");
    EXPECT_EQ(form.ownerActions, 0);
  }
}

// The keys leaving the field with the calendar open (the click selected the date) take the
// selection to the next field as a Tab there always does: the next field's text is selected and
// holds the primary selection, which was never given up to no owner on the way (the server's notice
// of that, read after the next field took it with the same timestamp, would take its selection, and
// the next digit would go before its text instead of over it).
TEST(DatePicker, TheKeysLeavingTheFieldWithTheCalendarOpenLeaveTheNextFieldSelected) {
  ZORVEL_ASSERT_DISPLAY();
  for (const char* keys : {"Tab", "shift+Tab"}) {
    SCOPED_TRACE(keys);
    Form form;
    ASSERT_TRUE(form.window);
    auto delegate = std::make_shared<AllowingDelegate>();
    form.picker->setPopoverDelegate(delegate);
    ASSERT_TRUE(zorvel::test::giveKeys(form.window));
    gtk_editable_set_text(GTK_EDITABLE(form.other), "12");
    ASSERT_TRUE(form.focusPicker());
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return form.picker->isPopoverShown(); }, 5));
    GdkClipboard* primary = gtk_widget_get_primary_clipboard(form.window);
    ASSERT_TRUE(gdk_clipboard_is_local(primary) && gdk_clipboard_get_content(primary)) << "the click selects the date";
    int givenUp = 0;
    const gulong changed = g_signal_connect(primary, "changed", G_CALLBACK(+[](GdkClipboard* clipboard, int* count) {
                                              if (!gdk_clipboard_get_content(clipboard)) ++*count;
                                            }),
                                            &givenUp);
    zorvel::test::xdotool(std::string("key ") + keys);
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return hasFocus(form.other) && !form.picker->isPopoverShown(); }, 5));
    platform::runMainLoopUntil([] { return false; }, 0.2);
    g_signal_handler_disconnect(primary, changed);
    EXPECT_EQ(givenUp, 0) << "the primary selection was given up on the way";
    int start = 0, end = 0;
    EXPECT_TRUE(gtk_editable_get_selection_bounds(GTK_EDITABLE(form.other), &start, &end) && start == 0 && end == 2)
        << "selected " << start << "-" << end;
    zorvel::test::xdotool("key 9");
    EXPECT_TRUE(platform::runMainLoopUntil(
        [&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(form.other))) != "12"; }, 5));
    EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(form.other))), "9");
  }
}

// In a calendar entered from the field by Down or Alt+Down, Tab and Shift+Tab leave the picker as
// they do from the field: the calendar closes without taking the day marked in it, and the next key
// goes to the next control, over its text.
TEST(DatePicker, TabAndShiftTabLeaveACalendarEnteredByTheKeys) {
  ZORVEL_ASSERT_DISPLAY();
  struct Case {
    const char* typed;  // before the calendar is entered (null: nothing)
    const char* enter;
    const char* leave;
  };
  const Case cases[] = {{nullptr, "Down", "Tab"},       {nullptr, "Down", "shift+Tab"},
                        {nullptr, "alt+Down", "Tab"},   {nullptr, "alt+Down", "shift+Tab"},
                        {"next friday", "Down", "Tab"}, {"next friday", "Down", "shift+Tab"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.typed ? c.typed : "nothing") + " typed, " + c.enter + ", then " + c.leave);
    Form form;
    ASSERT_TRUE(form.window);
    auto delegate = std::make_shared<AllowingDelegate>();
    form.picker->setPopoverDelegate(delegate);
    ASSERT_TRUE(zorvel::test::giveKeys(form.window));
    gtk_editable_set_text(GTK_EDITABLE(form.other), "12");
    ASSERT_TRUE(gtk_widget_grab_focus(GTK_WIDGET(form.picker->entry())));
    if (c.typed) gtk_editable_set_text(GTK_EDITABLE(form.picker->entry()), c.typed);
    zorvel::test::xdotool(std::string("key ") + c.enter);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return form.picker->isCalendarFocused(); }, 5));
    zorvel::test::xdotool("key Right");
    zorvel::test::xdotool(std::string("key ") + c.leave);
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return hasFocus(form.other) && !form.picker->isPopoverShown(); }, 5))
        << "the keys stayed in the picker";
    EXPECT_EQ(form.ownerActions, 0) << "the marked day was taken";
    EXPECT_EQ(localText(form.picker->date()), "2027-03-15 14:30:00");
    zorvel::test::xdotool("key 9");
    EXPECT_TRUE(platform::runMainLoopUntil(
        [&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(form.other))) != "12"; }, 5));
    EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(form.other))), "9");
    // Text that is no date stays, told to the owner as the keys leave.
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(form.picker->entry())), c.typed ? c.typed : "Mar 15, 2027");
    EXPECT_EQ(form.refusals, c.typed ? 1 : 0);
  }
}

// Typed text in the ISO, numeric or written forms becomes the picker's date; text that is no date
// stays in the field for the user to correct, the picker's date stays, and Return refuses it to the
// owner.
TEST(DatePicker, TypedTextBecomesTheDateAndTheCalendarsOrIsRefused) {
  ZORVEL_ASSERT_DISPLAY();
  struct Case {
    const char* label;
    const char* typed;
    const char* date;   // the picker's date afterwards
    const char* field;  // the field's text afterwards
    int ownerActions;
    bool refused;  // the field keeps text that is no date
  };
  const Case cases[] = {
      {"a new date keeps the time of day", "Apr 2, 2027", "2027-04-02 14:30:00", "Apr 2, 2027", 1, false},
      {"the ISO form", "2027-04-02", "2027-04-02 14:30:00", "Apr 2, 2027", 1, false},
      {"the numeric form", "4/2/2027", "2027-04-02 14:30:00", "Apr 2, 2027", 1, false},
      {"the day before the month's name", "2 Apr 2027", "2027-04-02 14:30:00", "Apr 2, 2027", 1, false},
      {"the same date again is no change", "Mar 15, 2027", "2027-03-15 14:30:00", "Mar 15, 2027", 0, false},
      {"the same date in another form is no change", "2027-03-15", "2027-03-15 14:30:00", "Mar 15, 2027", 0, false},
      {"text that is no date is refused and kept", "next tuesday", "2027-03-15 14:30:00", "next tuesday", 0, true},
      {"an impossible day is refused and kept", "Feb 30, 2027", "2027-03-15 14:30:00", "Feb 30, 2027", 0, true},
      {"empty text is refused", "", "2027-03-15 14:30:00", "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Form form;
    ASSERT_TRUE(form.window);
    ASSERT_TRUE(form.focusPicker());
    gtk_editable_set_text(GTK_EDITABLE(form.picker->entry()), c.typed);
    g_signal_emit_by_name(form.picker->entry(), "activate");
    EXPECT_EQ(localText(form.picker->date()), c.date);
    EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(form.picker->entry()))), c.field);
    EXPECT_EQ(form.ownerActions, c.ownerActions);
    EXPECT_EQ(form.refusals, c.refused ? 1 : 0);
    EXPECT_EQ(form.picker->showsItsDate(), !c.refused);
    if (c.ownerActions) {
      GDateTime* shown = calendarDate(form.picker);
      EXPECT_EQ(g_date_time_get_month(shown), 4);
      EXPECT_EQ(g_date_time_get_day_of_month(shown), 2);
      g_date_time_unref(shown);
    }
  }
}

TEST(DatePicker, LeavingTheFieldReadsWhatWasTyped) {
  ZORVEL_ASSERT_DISPLAY();
  Form form;
  ASSERT_TRUE(form.window);
  ASSERT_TRUE(form.focusPicker());
  gtk_editable_set_text(GTK_EDITABLE(form.picker->entry()), "Dec 24, 2027");
  gtk_widget_grab_focus(form.other);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return form.ownerActions == 1; }, 5));
  EXPECT_EQ(localText(form.picker->date()), "2027-12-24 14:30:00");
}

TEST(DatePicker, TheOwnerClosesTheCalendarAndTheEdgeSetsItsSide) {
  ZORVEL_ASSERT_DISPLAY();
  Form form;
  ASSERT_TRUE(form.window);
  auto delegate = std::make_shared<AllowingDelegate>();
  form.picker->setPopoverDelegate(delegate);
  form.picker->setPreferredPopoverEdge(3);
  EXPECT_EQ(gtk_popover_get_position(form.picker->popover()), GTK_POS_TOP);
  ASSERT_TRUE(form.focusPicker());
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return form.picker->isPopoverShown(); }, 5));
  form.picker->closePopover();
  EXPECT_FALSE(form.picker->isPopoverShown());
  form.picker->setPreferredPopoverEdge(2);
  EXPECT_EQ(gtk_popover_get_position(form.picker->popover()), GTK_POS_BOTTOM);
}

}  // namespace
