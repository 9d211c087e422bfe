// A date field with a calendar in a popover, which the user opens on the field.
//
// The widget type "PellDatePicker" (layout files name it so, see ZRVRegisterControlTypes) holds
// a text entry showing the date in the medium date style (the time of day is kept but not
// shown) and a popover with the calendar, a 180 x 180 view with the calendar at (22, 17). The
// popover does not close by itself (it would take the keys from the field): it is open from the
// user's opening it while the picker holds the focus, and closes when the focus leaves the picker
// (clicking a day keeps the focus inside the picker), on a click elsewhere in the picker's window
// (on what takes no focus, such as a toolbar), on Return, Tab or Shift+Tab in the field, or when
// the owner closes it.
//
// - The user opens the calendar: a click on the field, or Down or Alt+Down in it (as a drop-down's
//   list opens); Space in the field is a space, as dates are typed with spaces ("Oct 10 2027").
//   The click that brings the keys into the field gives them to it wherever on the field it is,
//   its text selected (ZRVFocusFieldOnClick): what is typed then takes the date's place, and the
//   keys stay in the field. When the popover delegate answers true to
//   datePickerShouldShowPopover, the picker's date is copied into the calendar and the popover
//   opens on preferredPopoverEdge; opened with a key, the calendar takes the focus (arrows move
//   the marked day by a day or a week from the picker's date, Space or Return picks it; Down reads
//   a date typed into the field first, so the calendar opens on it). A picker without a delegate,
//   or whose delegate answers false (the default answer), never shows the calendar. The focus
//   entering the field (Tab) opens nothing, so Tab and Shift+Tab pass the field like any other.
// - Tab and Shift+Tab in the field always leave the picker for the next or previous control,
//   whatever the field holds: what was typed is read first (below) and the calendar closes. Only
//   Down enters the calendar; in it, Tab and Shift+Tab go through its controls, then on past the
//   picker, or back to the field.
// - Return in the field reads what was typed and closes the calendar.
// - Focus leaves the picker: what was typed is read, and the popover closes. Closed while the
//   calendar had the focus (Escape in it, its owner on a day picked), the focus goes back to the
//   field with the caret where Down found it and nothing selected (at the end of a date shown anew
//   meanwhile). Closed while the field had the keys (Return, Escape, a click elsewhere, its owner),
//   the field keeps them with nothing selected, the caret at the end of what was selected (the
//   click that opened it selected the whole date). The focus going from the field into the
//   calendar reads nothing: a day picked there takes the typed text's place.
// - The user types a date and presses Return or leaves the picker (dateAction): the text is read as
//   DateUtilities::dateFromTypedText reads it (the ISO form, the locale's numeric and written
//   forms), taking the time of day from the current date, and shown again in the medium style (the
//   caret at the end of the text shown anew); a new date is copied into the calendar and the
//   owner's action runs. Text that is no date stays in the field for the user to correct
//   (showsItsDate() is false) and the date stays as it was; on Return, Tab or Shift+Tab the owner's
//   refusal action runs, for the owner to tell the user.
// - The user picks a day in the calendar (popoverDateAction): the picker's date gets that day,
//   keeping its time of day, and the owner's action runs once. The popover stays open; the owner
//   closes it if it wants (closePopover).
// setDate() changes the date without running the owner's action.
//
// Edges as numbers: 0 left, 1 bottom, 2 bottom (the default), 3 top.
//
// Failure: text that is no date is refused as above; nothing else fails.
// Threads: main thread only. The C++ object lives inside its widget (fromWidget) and goes with it.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "platform/system/date.h"

class PellDatePicker;

class PellDatePickerDelegate {
 public:
  virtual ~PellDatePickerDelegate() = default;
  // Whether the calendar may open now. A delegate that does not override it never lets it open.
  virtual bool datePickerShouldShowPopover(PellDatePicker& picker);
};

class PellDatePicker {
 public:
  // The widget type "PellDatePicker".
  static GType widgetType();
  // A new picker (its widget floating, to be taken by a parent), dated now (ZRVClock).
  static PellDatePicker* make();
  // The picker of a PellDatePicker widget; nullptr for any other widget.
  static PellDatePicker* fromWidget(GtkWidget* widget);

  PellDatePicker(const PellDatePicker&) = delete;
  PellDatePicker& operator=(const PellDatePicker&) = delete;

  GtkWidget* widget() const { return widget_; }
  GtkEntry* entry() const { return GTK_ENTRY(entry_); }
  GtkPopover* popover() const { return GTK_POPOVER(popover_); }
  GtkCalendar* calendar() const { return GTK_CALENDAR(calendar_); }

  platform::Date date() const { return date_; }
  void setDate(platform::Date date);

  // Held weakly.
  std::shared_ptr<PellDatePickerDelegate> popoverDelegate() const { return popoverDelegate_.lock(); }
  void setPopoverDelegate(const std::shared_ptr<PellDatePickerDelegate>& delegate) { popoverDelegate_ = delegate; }
  unsigned preferredPopoverEdge() const { return preferredPopoverEdge_; }
  void setPreferredPopoverEdge(unsigned edge);
  // What the picker sends when the user changed its date (typed, or picked in the calendar).
  using Action = std::function<void(PellDatePicker& sender)>;
  void setOwnerAction(Action action) { ownerAction_ = std::move(action); }
  // What the picker sends when Return, Tab or Shift+Tab in the field read text that is no date
  // (the text stays in the field).
  void setRefusalAction(Action action) { refusalAction_ = std::move(action); }

  bool isPopoverShown() const;
  void closePopover();
  // Opens the calendar as the user does (the delegate asked); with `focusCalendar`, the calendar
  // takes the focus. False when it did not open.
  bool openPopover(bool focusCalendar);
  // Whether the focus is in the calendar's popover.
  bool isCalendarFocused() const;

  // Reads what the user typed into the field, as leaving the field does (an owner that acts on a
  // key before the field sees it, such as a save on Return, calls it first); it sends no refusal.
  void readTypedText() { dateAction(false); }
  // Whether the field shows the picker's date: false while it holds text not read yet, or text
  // that is no date (after a read).
  bool showsItsDate() const;

 private:
  friend struct PellDatePickerGlue;
  PellDatePicker(GtkWidget* widget);

  void resignFirstResponder();
  // Return, Tab or Shift+Tab in the field: what was typed is read (text that is no date refused
  // to the owner) and the calendar closes.
  void fieldDidFinish();
  // A key pressed in the field (with Alt or not); true when it opened the calendar.
  bool fieldKeyPressed(unsigned keyval);
  // The focus back in the field from the calendar (see "Focus leaves the picker").
  void giveKeysToField();
  // The calendar closed with the keys in the field: a selection in it goes, the caret at its end.
  void clearFieldSelection();
  // The field's text, which holds the keys when the field has them.
  GtkWidget* keysWidget() const;
  // A key pressed in the calendar; true when it moved the marked day or picked it.
  bool calendarKeyPressed(unsigned keyval);
  void dateAction(bool sendRefusal);
  void popoverDateAction();
  // While the calendar is shown, clicks in the picker's window are watched: one elsewhere than on
  // the picker closes the calendar.
  void watchClicksElsewhere();
  void stopWatchingClicks();
  void windowClicked(double x, double y);
  void copyDateIntoCalendar();
  void showDate();
  void sendOwnerAction();

  GtkWidget* widget_;
  GtkWidget* entry_;
  GtkWidget* popover_;
  GtkWidget* calendar_;
  platform::Date date_;
  std::weak_ptr<PellDatePickerDelegate> popoverDelegate_;
  unsigned preferredPopoverEdge_ = 2;
  Action ownerAction_;
  Action refusalAction_;
  // The window whose clicks are watched (a weak pointer) and its controller.
  GtkWidget* clickWindow_ = nullptr;
  GtkEventController* windowClicks_ = nullptr;
  // Set while the calendar is changed by code, whose signals are not the user's.
  bool copyingIntoCalendar_ = false;
  // The field's caret when Down entered the calendar (-1: the end of the text).
  int caretBeforeCalendar_ = -1;
  // Set while Tab or Shift+Tab takes the keys on from the field, the calendar closing behind them.
  bool keysLeavingField_ = false;
};
