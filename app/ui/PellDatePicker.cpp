#include "app/ui/PellDatePicker.h"

#include <algorithm>
#include <string>
#include <utility>

#include "app/DateUtilities.h"
#include "app/ZRVClock.h"
#include "app/ui/ZRVControlWidget.h"
#include "app/ui/ZRVFocus.h"
#include "platform/system/calendar.h"

bool PellDatePickerDelegate::datePickerShouldShowPopover(PellDatePicker&) { return false; }

namespace {

platform::DateFormatter& mediumFormatter() {
  static platform::DateFormatter formatter;
  static const bool styled = [] {
    formatter.setDateStyle(platform::DateFormatterStyle::Medium);
    formatter.setTimeStyle(platform::DateFormatterStyle::None);
    return true;
  }();
  (void)styled;
  return formatter;
}

GtkPositionType positionForEdge(unsigned edge) {
  switch (edge) {
    case 0:
      return GTK_POS_LEFT;
    case 3:
      return GTK_POS_TOP;
    default:
      return GTK_POS_BOTTOM;
  }
}

}  // namespace

struct PellDatePickerGlue : ZRVControlWidget<PellDatePicker, GtkWidget, GtkWidgetClass> {
  static void init(GTypeInstance* instance, gpointer) {
    setControl(instance, new PellDatePicker(GTK_WIDGET(instance)));
  }

  static void dispose(GObject* object) {
    // Cleared before they go, so that focus signals sent on the way find nothing to act on.
    PellDatePicker* picker = control(object);
    picker->stopWatchingClicks();
    picker->calendar_ = nullptr;
    if (GtkWidget* popover = std::exchange(picker->popover_, nullptr)) gtk_widget_unparent(popover);
    if (GtkWidget* entry = std::exchange(picker->entry_, nullptr)) gtk_widget_unparent(entry);
    parentClass->dispose(object);
  }

  static void measure(GtkWidget* widget, GtkOrientation orientation, int forSize, int* minimum, int* natural,
                      int* minimumBaseline, int* naturalBaseline) {
    GtkWidget* entry = control(widget)->entry_;
    if (!entry) {
      *minimum = *natural = 0;
      return;
    }
    gtk_widget_measure(entry, orientation, forSize, minimum, natural, minimumBaseline, naturalBaseline);
  }

  static void sizeAllocate(GtkWidget* widget, int width, int height, int baseline) {
    PellDatePicker* picker = control(widget);
    const GtkAllocation allocation{0, 0, width, height};
    if (picker->entry_) gtk_widget_size_allocate(picker->entry_, &allocation, baseline);
    if (picker->popover_) gtk_popover_present(GTK_POPOVER(picker->popover_));
  }

  static void classInit(gpointer cls, gpointer) {
    GObjectClass* objectClass = initClass(cls);
    objectClass->dispose = dispose;
    GtkWidgetClass* widgetClass = GTK_WIDGET_CLASS(cls);
    widgetClass->measure = measure;
    widgetClass->size_allocate = sizeAllocate;
    widgetClass->grab_focus = [](GtkWidget* widget) -> gboolean {
      return gtk_widget_grab_focus(control(widget)->entry_);
    };
    widgetClass->focus = focus;
  }

  // Moving the focus with Tab (or arrows): from the field or from the calendar on past the picker,
  // the calendar closed (only Down enters it); with arrows in the calendar through its controls, then
  // on past the picker or back to the field. (GTK's own move stayed in the picker on Shift+Tab, and
  // a popover's own move goes round inside it.)
  static gboolean focus(GtkWidget* widget, GtkDirectionType direction) {
    PellDatePicker* picker = control(widget);
    if (!picker->entry_) return FALSE;
    const bool forward = direction == GTK_DIR_TAB_FORWARD || direction == GTK_DIR_DOWN || direction == GTK_DIR_RIGHT;
    const bool tab = direction == GTK_DIR_TAB_FORWARD || direction == GTK_DIR_TAB_BACKWARD;
    if (picker->isCalendarFocused() && tab) {
      // As from the field: the calendar closes without taking the day marked in it (Space, Return
      // or a click takes it), text in the field that is no date is told, and the keys pass through
      // the field, nothing selected, and go on.
      picker->keysLeavingField_ = true;
      picker->fieldDidFinish();
      picker->keysLeavingField_ = false;
      return FALSE;
    }
    if (picker->isCalendarFocused()) {
      GtkWidget* calendar = picker->isPopoverShown() ? gtk_popover_get_child(GTK_POPOVER(picker->popover_)) : nullptr;
      if (calendar && gtk_widget_child_focus(calendar, direction)) return TRUE;
      return forward ? FALSE : gtk_widget_grab_focus(picker->entry_);
    }
    GtkRoot* root = gtk_widget_get_root(widget);
    GtkWidget* focused = root ? gtk_root_get_focus(root) : nullptr;
    if (focused && (focused == picker->entry_ || gtk_widget_is_ancestor(focused, picker->entry_))) {
      // Whatever the field holds, the keys go on to the next or previous control: what was typed is
      // read first, and the calendar closes behind them. The field's selection stays until the
      // next field's takes its place: given up first, the server's notice that nobody holds the
      // primary selection could arrive after the next field took it, in the same millisecond, and
      // take the next field's selection (its next key would go before its text, not over it).
      picker->keysLeavingField_ = true;
      picker->fieldDidFinish();
      picker->keysLeavingField_ = false;
      return FALSE;
    }
    return gtk_widget_child_focus(picker->entry_, direction);
  }
};

PellDatePicker::PellDatePicker(GtkWidget* widget) : widget_(widget), date_(ZRVClock::now()) {
  entry_ = gtk_entry_new();
  gtk_widget_set_parent(entry_, widget_);
  g_signal_connect_swapped(entry_, "activate", G_CALLBACK(+[](PellDatePicker* self) { self->fieldDidFinish(); }), this);

  // The calendar's view: 180 x 180, the calendar at (22, 17).
  GtkWidget* content = gtk_fixed_new();
  gtk_widget_set_size_request(content, 180, 180);
  calendar_ = gtk_calendar_new();
  gtk_widget_set_size_request(calendar_, 139, 148);
  gtk_fixed_put(GTK_FIXED(content), calendar_, 22, 17);
  g_signal_connect_swapped(calendar_, "day-selected",
                           G_CALLBACK(+[](PellDatePicker* self) { self->popoverDateAction(); }), this);
  // The keyboard in the calendar: arrows move the marked day (a day or a week), Space or Return
  // picks it. (GTK's calendar starts its own keyboard day at its first cell, not at the date.)
  GtkEventController* calendarKeys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(calendarKeys, GTK_PHASE_CAPTURE);
  g_signal_connect_swapped(
      calendarKeys, "key-pressed",
      G_CALLBACK(+[](PellDatePicker* self, guint keyval, guint, GdkModifierType state) -> gboolean {
        if (state & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SHIFT_MASK)) return FALSE;
        return self->calendarKeyPressed(keyval);
      }),
      this);
  gtk_widget_add_controller(calendar_, calendarKeys);

  popover_ = gtk_popover_new();
  gtk_popover_set_autohide(GTK_POPOVER(popover_), FALSE);
  gtk_popover_set_has_arrow(GTK_POPOVER(popover_), TRUE);
  gtk_popover_set_child(GTK_POPOVER(popover_), content);
  gtk_popover_set_position(GTK_POPOVER(popover_), positionForEdge(preferredPopoverEdge_));
  gtk_widget_set_parent(popover_, widget_);
  // However it closes (its owner, Escape in it), the focus must not stay in a popover that is no
  // longer shown: it goes back to the field.
  g_signal_connect_swapped(popover_, "closed", G_CALLBACK(+[](PellDatePicker* self) {
                             self->stopWatchingClicks();
                             if (!self->entry_) return;
                             if (self->isCalendarFocused())
                               self->giveKeysToField();
                             else if (!self->keysLeavingField_)
                               self->clearFieldSelection();
                           }),
                           this);

  // The user opens the calendar on the field: a click (seen before the text takes it, and left to
  // it), Down or Alt+Down. The click that brings the keys into the field gives them to it wherever
  // on the field it is, its date selected: what is typed takes the date's place, beside the
  // calendar.
  GtkGesture* click = gtk_gesture_click_new();
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(click), GTK_PHASE_CAPTURE);
  g_signal_connect_swapped(click, "pressed", G_CALLBACK(+[](PellDatePicker* self) { self->openPopover(false); }), this);
  gtk_widget_add_controller(entry_, GTK_EVENT_CONTROLLER(click));
  ZRVFocusFieldOnClick(GTK_ENTRY(entry_), true);
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect_swapped(
      keys, "key-pressed",
      G_CALLBACK(+[](PellDatePicker* self, guint keyval, guint, GdkModifierType state) -> gboolean {
        if (state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) return FALSE;
        return self->fieldKeyPressed(keyval);
      }),
      this);
  gtk_widget_add_controller(entry_, keys);

  // Focus anywhere in the picker (the entry, or the calendar in its popover) is the picker's.
  GtkEventController* focus = gtk_event_controller_focus_new();
  g_signal_connect_swapped(focus, "leave", G_CALLBACK(+[](PellDatePicker* self) { self->resignFirstResponder(); }),
                           this);
  gtk_widget_add_controller(widget_, focus);
  showDate();
}

GType PellDatePicker::widgetType() {
  static const GType type = PellDatePickerGlue::registerType(GTK_TYPE_WIDGET, "PellDatePicker",
                                                             PellDatePickerGlue::classInit, PellDatePickerGlue::init);
  return type;
}

PellDatePicker* PellDatePicker::make() { return fromWidget(GTK_WIDGET(g_object_new(widgetType(), nullptr))); }

PellDatePicker* PellDatePicker::fromWidget(GtkWidget* widget) {
  return PellDatePickerGlue::fromWidget(widget, widgetType());
}

void PellDatePicker::setDate(platform::Date date) {
  date_ = date;
  showDate();
}

void PellDatePicker::setPreferredPopoverEdge(unsigned edge) {
  preferredPopoverEdge_ = edge;
  if (popover_) gtk_popover_set_position(GTK_POPOVER(popover_), positionForEdge(edge));
}

bool PellDatePicker::isPopoverShown() const { return popover_ && gtk_widget_get_visible(popover_); }

bool PellDatePicker::isCalendarFocused() const {
  GtkRoot* root = popover_ ? gtk_widget_get_root(popover_) : nullptr;
  GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
  return focus && gtk_widget_is_ancestor(focus, popover_);
}

void PellDatePicker::closePopover() {
  // (The focus in the calendar goes back to the field as it closes.)
  if (isPopoverShown()) gtk_popover_popdown(GTK_POPOVER(popover_));
}

void PellDatePicker::giveKeysToField() {
  // Back where the caret was when Down entered the calendar (at the end of a date shown anew
  // meanwhile), nothing selected: the next key goes on from there, never over the whole date.
  GtkEditable* text = gtk_editable_get_delegate(GTK_EDITABLE(entry_));
  if (!text || !GTK_IS_TEXT(text)) {
    gtk_widget_grab_focus(entry_);
    return;
  }
  gtk_text_grab_focus_without_selecting(GTK_TEXT(text));
  // On their way through to the next control the keys leave the selection for it to take over.
  if (keysLeavingField_) return;
  const int length = gtk_text_get_text_length(GTK_TEXT(text));
  const int caret = caretBeforeCalendar_ < 0 ? length : std::min(caretBeforeCalendar_, length);
  gtk_editable_select_region(GTK_EDITABLE(entry_), caret, caret);
}

void PellDatePicker::clearFieldSelection() {
  // The click that opened the calendar selected the whole date; the calendar gone (Return, Escape, a
  // click elsewhere, its owner), the next key goes on after it instead of replacing it.
  int start = 0, end = 0;
  if (!gtk_widget_has_focus(keysWidget()) || !gtk_editable_get_selection_bounds(GTK_EDITABLE(entry_), &start, &end))
    return;
  gtk_editable_select_region(GTK_EDITABLE(entry_), end, end);
}

GtkWidget* PellDatePicker::keysWidget() const {
  GtkEditable* text = gtk_editable_get_delegate(GTK_EDITABLE(entry_));
  return text ? GTK_WIDGET(text) : entry_;
}

bool PellDatePicker::openPopover(bool focusCalendar) {
  // Nothing opens in a window that is hidden or closing.
  if (!popover_ || !gtk_widget_get_mapped(widget_)) return false;
  if (!isPopoverShown()) {
    std::shared_ptr<PellDatePickerDelegate> delegate = popoverDelegate_.lock();
    if (!delegate || !delegate->datePickerShouldShowPopover(*this)) return false;
    copyDateIntoCalendar();
    caretBeforeCalendar_ = -1;
    gtk_popover_popup(GTK_POPOVER(popover_));
    watchClicksElsewhere();
  }
  if (focusCalendar) gtk_widget_grab_focus(calendar_);
  return true;
}

bool PellDatePicker::fieldKeyPressed(unsigned keyval) {
  switch (keyval) {
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down: {
      // The calendar opens on what the field shows: a date typed is read first (its owner may
      // close the calendar on it; it opens again). The caret is where the keys come back to.
      dateAction(false);
      const int caret = gtk_editable_get_position(GTK_EDITABLE(entry_));
      if (!openPopover(true)) return false;
      caretBeforeCalendar_ = caret;
      return true;
    }
    default:
      // (Space is a space: a date is typed with spaces.)
      return false;
  }
}

void PellDatePicker::resignFirstResponder() {
  // What was typed is read as the focus leaves the picker: going from the field into its calendar,
  // it is not (a day picked there takes the text's place).
  dateAction(false);
  closePopover();
}

void PellDatePicker::fieldDidFinish() {
  dateAction(true);
  closePopover();
}

void PellDatePicker::watchClicksElsewhere() {
  GtkRoot* root = gtk_widget_get_root(widget_);
  if (!root || !GTK_IS_WINDOW(root) || clickWindow_ == GTK_WIDGET(root)) return;
  stopWatchingClicks();
  clickWindow_ = GTK_WIDGET(root);
  g_object_add_weak_pointer(G_OBJECT(clickWindow_), reinterpret_cast<gpointer*>(&clickWindow_));
  // Seen first, and left to whatever the click is on.
  GtkGesture* click = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), 0);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(click), GTK_PHASE_CAPTURE);
  g_signal_connect_swapped(
      click, "pressed", G_CALLBACK(+[](PellDatePicker* self, int, double x, double y) { self->windowClicked(x, y); }),
      this);
  windowClicks_ = GTK_EVENT_CONTROLLER(click);
  gtk_widget_add_controller(clickWindow_, windowClicks_);
}

void PellDatePicker::stopWatchingClicks() {
  if (!clickWindow_) return;
  gtk_widget_remove_controller(clickWindow_, std::exchange(windowClicks_, nullptr));
  g_object_remove_weak_pointer(G_OBJECT(clickWindow_), reinterpret_cast<gpointer*>(&clickWindow_));
  clickWindow_ = nullptr;
}

void PellDatePicker::windowClicked(double x, double y) {
  if (!clickWindow_ || !windowClicks_ || !isPopoverShown()) return;
  // Only the window's own surface: a click in the calendar (or another pop-up) is on a surface of
  // its own.
  GdkEvent* event = gtk_event_controller_get_current_event(windowClicks_);
  if (!event || gdk_event_get_surface(event) != gtk_native_get_surface(GTK_NATIVE(clickWindow_))) return;
  GtkWidget* picked = gtk_widget_pick(clickWindow_, x, y, GTK_PICK_DEFAULT);
  if (picked && (picked == widget_ || gtk_widget_is_ancestor(picked, widget_))) return;
  closePopover();
}

bool PellDatePicker::showsItsDate() const {
  return entry_ && gtk_editable_get_text(GTK_EDITABLE(entry_)) == mediumFormatter().stringFromDate(date_);
}

void PellDatePicker::dateAction(bool sendRefusal) {
  if (!entry_ || showsItsDate()) return;  // nothing typed
  const std::optional<platform::Date> typed =
      DateUtilities::dateFromTypedText(gtk_editable_get_text(GTK_EDITABLE(entry_)), date_);
  if (!typed) {
    // The text stays for the user to correct.
    if (sendRefusal && refusalAction_) {
      Action action = refusalAction_;  // the action may replace itself
      action(*this);
    }
    return;
  }
  const bool changed = *typed != date_;
  date_ = *typed;
  showDate();
  if (!changed) return;
  copyDateIntoCalendar();
  sendOwnerAction();
}

bool PellDatePicker::calendarKeyPressed(unsigned keyval) {
  int days = 0;
  switch (keyval) {
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
      days = gtk_widget_get_direction(calendar_) == GTK_TEXT_DIR_RTL ? 1 : -1;
      break;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
      days = gtk_widget_get_direction(calendar_) == GTK_TEXT_DIR_RTL ? -1 : 1;
      break;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
      days = -7;
      break;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
      days = 7;
      break;
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      popoverDateAction();
      return true;
    default:
      return false;
  }
  GDateTime* marked = gtk_calendar_get_date(GTK_CALENDAR(calendar_));
  GDateTime* moved = g_date_time_add_days(marked, days);
  g_date_time_unref(marked);
  if (!moved) return true;
  copyingIntoCalendar_ = true;
  gtk_calendar_select_day(GTK_CALENDAR(calendar_), moved);
  copyingIntoCalendar_ = false;
  g_date_time_unref(moved);
  return true;
}

void PellDatePicker::popoverDateAction() {
  if (copyingIntoCalendar_ || !calendar_) return;
  GDateTime* picked = gtk_calendar_get_date(GTK_CALENDAR(calendar_));
  // The calendar's day at noon, so no time zone offset can move it to another day.
  GDateTime* noon = g_date_time_new_local(g_date_time_get_year(picked), g_date_time_get_month(picked),
                                          g_date_time_get_day_of_month(picked), 12, 0, 0);
  const platform::Date day = platform::Date::fromTimeIntervalSince1970(static_cast<double>(g_date_time_to_unix(noon)));
  g_date_time_unref(noon);
  g_date_time_unref(picked);
  date_ = DateUtilities::replaceDatePart(date_, day);
  showDate();
  sendOwnerAction();
}

void PellDatePicker::copyDateIntoCalendar() {
  if (!calendar_) return;
  GDateTime* local = g_date_time_new_from_unix_local(static_cast<gint64>(date_.timeIntervalSince1970()));
  if (!local) return;
  copyingIntoCalendar_ = true;
  gtk_calendar_select_day(GTK_CALENDAR(calendar_), local);
  copyingIntoCalendar_ = false;
  g_date_time_unref(local);
}

void PellDatePicker::showDate() {
  if (!entry_) return;
  const std::string shown = mediumFormatter().stringFromDate(date_);
  if (shown == gtk_editable_get_text(GTK_EDITABLE(entry_))) return;
  // Text shown anew (a date typed in another form, a day picked) has the caret at its end: the
  // caret of the text it replaced would fall in the middle of it.
  gtk_editable_set_text(GTK_EDITABLE(entry_), shown.c_str());
  gtk_editable_set_position(GTK_EDITABLE(entry_), -1);
  caretBeforeCalendar_ = -1;
}

void PellDatePicker::sendOwnerAction() {
  if (ownerAction_) {
    Action action = ownerAction_;  // the action may replace itself
    action(*this);
  }
}
