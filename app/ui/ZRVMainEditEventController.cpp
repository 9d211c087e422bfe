#include "app/ui/ZRVMainEditEventController.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "app/DateUtilities.h"
#include "app/ZRVAnalytics.h"
#include "app/ZRVClock.h"
#include "app/ui/PellDatePicker.h"
#include "app/ui/ZRVImages.h"
#include "app/ui/ZRVLayout.h"
#include "app/ui/ZRVUnsavedDataAlert.h"
#include "platform/dispatch/dispatch.h"

namespace {

// The calendar may always open in the editor.
struct ShowingPopoverDelegate final : PellDatePickerDelegate {
  bool datePickerShouldShowPopover(PellDatePicker&) override { return true; }
};

const std::shared_ptr<PellDatePickerDelegate>& showingPopoverDelegate() {
  static auto* delegate = new std::shared_ptr<PellDatePickerDelegate>(std::make_shared<ShowingPopoverDelegate>());
  return *delegate;
}

// Connects a signal to a member call on a controller held weakly: a signal that outlives the
// controller does nothing. `SignalArgs` are the signal's arguments between the instance and the
// user data (GParamSpec* for notify::...), which the handler does not see.
template <class... SignalArgs, class Handler>
void connectWeak(GtkWidget* widget, const char* signal, std::weak_ptr<ZRVMainEditEventController> weak,
                 Handler handler) {
  struct Closure {
    std::weak_ptr<ZRVMainEditEventController> weak;
    Handler handler;
  };
  auto* closure = new Closure{std::move(weak), std::move(handler)};
  g_signal_connect_data(
      widget, signal, G_CALLBACK(+[](GObject*, SignalArgs..., gpointer data) {
        auto* c = static_cast<Closure*>(data);
        if (auto self = c->weak.lock()) c->handler(*self);
      }),
      closure, [](gpointer data, GClosure*) { delete static_cast<Closure*>(data); }, GConnectFlags(0));
}

// A message is an answer to what the user did (a refused save, a cut name), or a note on the
// copy's state (no name, a time passed), which Escape takes away on its way without counting it as
// something closed.
constexpr const char* kFieldNoteKey = "zorvel-field-note";

bool isFieldMessageShown(GtkWidget* label) { return label && gtk_widget_get_visible(label); }
bool isFieldNoteShown(GtkWidget* label) {
  return isFieldMessageShown(label) && g_object_get_data(G_OBJECT(label), kFieldNoteKey);
}

// The time fields read whole numbers within their range alone. Other text is refused: the field
// keeps it, and its value (the update policy "if-valid" keeps the value on a refusal), for the
// save to tell about; set right after a refusal, this mark keeps the field's text through the
// redisplay that follows.
constexpr const char* kKeepTypedTextKey = "zorvel-keep-typed-text";

std::optional<int> typedTimeValue(GtkSpinButton* spin) {
  double lower = 0, upper = 0;
  gtk_spin_button_get_range(spin, &lower, &upper);
  return ZRVMainEditEventController::timeFieldValue(gtk_editable_get_text(GTK_EDITABLE(spin)), int(lower), int(upper));
}

gint readTimeField(GtkSpinButton* spin, double* value, gpointer) {
  if (std::optional<int> read = typedTimeValue(spin)) {
    *value = *read;
    return TRUE;
  }
  *value = gtk_spin_button_get_value(spin);
  g_object_set_data(G_OBJECT(spin), kKeepTypedTextKey, GINT_TO_POINTER(1));
  return GTK_INPUT_ERROR;
}

gboolean showTimeField(GtkSpinButton* spin, gpointer) {
  const bool keep = g_object_steal_data(G_OBJECT(spin), kKeepTypedTextKey) != nullptr;
  return keep && !typedTimeValue(spin);  // TRUE: the text stays as typed
}

constexpr const char* kEditorTimeFields[] = {"eventTimeHourSpinButton", "eventTimeMinuteSpinButton"};

// The fields whose keys leaving them keep the draft at once.
constexpr const char* kEditorDraftFields[] = {"eventNameTextField", "linkTextField", "eventDatePicker",
                                              "eventTimeHourSpinButton", "eventTimeMinuteSpinButton"};

// A date on its whole minute, as the date and time fields show it.
platform::Date onItsMinute(platform::Date date) {
  platform::DateComponents parts = DateUtilities::currentCalendar().components(
      platform::CalendarUnitYear | platform::CalendarUnitMonth | platform::CalendarUnitDay |
          platform::CalendarUnitHour | platform::CalendarUnitMinute,
      date);
  parts.second = 0;
  return DateUtilities::currentCalendar().dateFromComponents(parts).value_or(date);
}

double& draftDelaySeconds() {
  static double seconds = ZRVMainEditEventController::kDraftDelay;
  return seconds;
}

}  // namespace

double ZRVMainEditEventController::draftDelay() { return draftDelaySeconds(); }
void ZRVMainEditEventController::setDraftDelay(double seconds) { draftDelaySeconds() = std::max(seconds, 0.0); }

ZRVMainEditEventController::ZRVMainEditEventController(Key, ZRVDatabaseManager::Ptr databaseManager)
    : databaseManager_(std::move(databaseManager)) {
  draftKeeper_ = [manager = databaseManager_](const std::shared_ptr<ZRVEventDraft>& draft) {
    return manager && manager->keepDraft(draft);
  };
}

ZRVMainEditEventController::~ZRVMainEditEventController() {
  cancelDraftTimer();
  if (monitor_) monitor_->stop();
  dismissAlert();
  if (builder_) g_object_unref(builder_);
  if (view_) g_object_unref(view_);
}

ZRVMainEditEventController::Ptr ZRVMainEditEventController::create(ZRVDatabaseManager::Ptr databaseManager) {
  auto controller = platform::make<ZRVMainEditEventController>(Key{}, std::move(databaseManager));
  if (!controller->load()) return nullptr;
  return controller;
}

bool ZRVMainEditEventController::load() {
  GError* error = nullptr;
  builder_ = ZRVLoadLayout("ZRVMainEditCollectionViewItem", &error);
  if (!builder_) {
    if (error) g_warning("The editor's layout does not build: %s", error->message);
    g_clear_error(&error);
    return false;
  }
  view_ = GTK_WIDGET(g_object_ref(gtk_builder_get_object(builder_, "view")));
  setupSkinCollectionPopUp();
  // The name field on a half-transparent white.
  gtk_widget_add_css_class(outlet("eventNameTextField"), "editNameField");
  gtk_entry_set_max_length(GTK_ENTRY(outlet("eventNameTextField")), kMaxNameLength);
  for (const char* field : {"eventNameTextField", "linkTextField"}) ZRVFocusFieldOnClick(GTK_ENTRY(outlet(field)));
  auto* picker = PellDatePicker::fromWidget(outlet("eventDatePicker"));
  picker->setPopoverDelegate(showingPopoverDelegate());
  picker->setPreferredPopoverEdge(3);
  nameMessage_ = outlet("nameMessageLabel");
  linkMessage_ = outlet("linkMessageLabel");
  dateMessage_ = outlet("dateMessageLabel");
  timeMessage_ = outlet("timeMessageLabel");
  refusalMessage_ = outlet("refusalMessageLabel");
  connectControls();
  return true;
}

GtkWidget* ZRVMainEditEventController::outlet(const char* name) const {
  return GTK_WIDGET(gtk_builder_get_object(builder_, name));
}

void ZRVMainEditEventController::setupSkinCollectionPopUp() {
  availableCollections_ = databaseManager_->availableCollections();
  GtkStringList* names = gtk_string_list_new(nullptr);
  for (const auto& collection : availableCollections_)
    gtk_string_list_append(names, collection->name().value_or("").c_str());
  gtk_drop_down_set_model(GTK_DROP_DOWN(outlet("skinCollectionPopUp")), G_LIST_MODEL(names));
  g_object_unref(names);
}

void ZRVMainEditEventController::connectControls() {
  std::weak_ptr<ZRVMainEditEventController> weak =
      std::static_pointer_cast<ZRVMainEditEventController>(shared_from_this());
  connectWeak(outlet("acceptButton"), "clicked", weak, [](auto& self) { self.acceptButtonDidPressed(); });
  connectWeak(outlet("cancelButton"), "clicked", weak, [](auto& self) { self.cancelButtonDidPressed(); });
  connectWeak(outlet("deleteButton"), "clicked", weak, [](auto& self) { self.deleteButtonDidPressed(); });
  connectWeak(outlet("nextSkinButton"), "clicked", weak, [](auto& self) { self.nextSkinButtonPressed(); });
  connectWeak(outlet("prevSkinButton"), "clicked", weak, [](auto& self) { self.prevSkinButtonPressed(); });
  connectWeak(outlet("eventNameTextField"), "changed", weak, [](auto& self) { self.nameDidChange(); });
  connectWeak(outlet("linkTextField"), "changed", weak, [](auto& self) { self.linkDidChange(); });
  // What is typed or pasted reaches the field's text, whose length the field bounds.
  using Holder = std::weak_ptr<ZRVMainEditEventController>;
  GtkEditable* nameText = gtk_editable_get_delegate(GTK_EDITABLE(outlet("eventNameTextField")));
  g_signal_connect_data(
      nameText, "insert-text", G_CALLBACK(+[](GtkEditable*, const char* text, int length, int*, gpointer data) {
        if (auto self = static_cast<Holder*>(data)->lock()) self->nameWillInsert(text, length);
      }),
      new Holder(weak), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  g_signal_connect_data(
      nameText, "delete-text", G_CALLBACK(+[](GtkEditable*, int, int, gpointer data) {
        if (auto self = static_cast<Holder*>(data)->lock()) self->hideFieldMessage(self->nameMessage_);
      }),
      new Holder(weak), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  // The link field refuses what would make it longer than it holds, and takes back what a refused
  // paste or key over a selection deleted first.
  GtkEditable* linkText = gtk_editable_get_delegate(GTK_EDITABLE(outlet("linkTextField")));
  g_signal_connect_data(
      linkText, "insert-text",
      G_CALLBACK(+[](GtkEditable* text, const char* inserted, int length, int* position, gpointer data) {
        auto self = static_cast<Holder*>(data)->lock();
        if (self && !self->linkWillInsert(text, inserted, length, position))
          g_signal_stop_emission_by_name(text, "insert-text");
      }),
      new Holder(weak), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  g_signal_connect_data(
      linkText, "delete-text", G_CALLBACK(+[](GtkEditable* text, int start, int end, gpointer data) {
        auto self = static_cast<Holder*>(data)->lock();
        if (!self) return;
        gchar* deleted = gtk_editable_get_chars(text, start, end);
        self->linkDeleted_.emplace(std::string(deleted ? deleted : ""), start);
        g_free(deleted);
      }),
      new Holder(weak), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  for (const char* field : kEditorTimeFields) {
    g_signal_connect(outlet(field), "input", G_CALLBACK(readTimeField), nullptr);
    g_signal_connect(outlet(field), "output", G_CALLBACK(showTimeField), nullptr);
    connectWeak(outlet(field), "value-changed", weak, [](auto& self) { self.timePickerDidChange(); });
    // The countdown follows what is typed, and the message under the fields says at once why text
    // typed there cannot be read (an hour past 23), never what the time it does not set would do.
    connectWeak(outlet(field), "changed", weak, [](auto& self) {
      self.tellTimeAsTyped();
      self.timePickerDidChange();
      self.draftDidChange();
    });
    // Text that is no time, left with the keys, is told under the fields at once, as a date is.
    GtkEventController* leave = gtk_event_controller_focus_new();
    g_signal_connect_data(
        leave, "leave", G_CALLBACK(+[](GtkEventControllerFocus* focus, gpointer data) {
          auto self = static_cast<Holder*>(data)->lock();
          GtkWidget* spin = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(focus));
          // The keys gone to another control (not another window: they come back to the field as
          // it was), the field keeps no selection, which would show grey without the focus (GTK
          // selects a time field's text whenever the keys come to it).
          GtkRoot* root = gtk_widget_get_root(spin);
          GtkWidget* now = root ? gtk_root_get_focus(root) : nullptr;
          int start = 0;
          int end = 0;
          if ((!now || (now != spin && !gtk_widget_is_ancestor(now, spin))) &&
              gtk_editable_get_selection_bounds(GTK_EDITABLE(spin), &start, &end))
            gtk_editable_select_region(GTK_EDITABLE(spin), end, end);
          if (self && self->event_ && !typedTimeValue(GTK_SPIN_BUTTON(spin))) self->tellUnreadFields(false);
        }),
        new Holder(weak), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
    gtk_widget_add_controller(outlet(field), leave);
  }
  connectWeak(GTK_WIDGET(PellDatePicker::fromWidget(outlet("eventDatePicker"))->entry()), "changed", weak,
              [](auto& self) {
                self.hideFieldMessage(self.dateMessage_);
                self.draftDidChange();
              });
  // The keys leaving a field (to another, or the window losing them) keep what it holds at once.
  for (const char* field : kEditorDraftFields) {
    GtkEventController* focus = gtk_event_controller_focus_new();
    g_signal_connect_data(
        focus, "leave", G_CALLBACK(+[](GtkEventControllerFocus*, gpointer data) {
          // A refusal is logged by the store; the next change tries again.
          if (auto self = static_cast<Holder*>(data)->lock(); self && !self->keepDraftNow())
            g_warning("The editor's draft was not kept");
        }),
        new Holder(weak), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
    gtk_widget_add_controller(outlet(field), focus);
  }
  connectWeak<GParamSpec*>(outlet("skinCollectionPopUp"), "notify::selected", weak,
                           [](auto& self) { self.skinCollectionPopUpDidChange(); });
  PellDatePicker::fromWidget(outlet("eventDatePicker"))->setOwnerAction([weak](PellDatePicker&) {
    if (auto self = weak.lock()) self->datePickerDidChange();
  });
  // Text that is no date, left with Tab or Shift+Tab or taken with Return, is told under the field
  // at once (the keys go on).
  PellDatePicker::fromWidget(outlet("eventDatePicker"))->setRefusalAction([weak](PellDatePicker&) {
    if (auto self = weak.lock()) self->showFieldMessage(self->dateMessage_, kDateRefusedMessage);
  });
}

// ---- Binding ----

void ZRVMainEditEventController::updateWithEvent(const ZRVEvent& event) {
  event_ = std::static_pointer_cast<ZRVEvent>(event.copy());
  validator_ = platform::make<ZRVMainEditEventValidator>(*event_);
  counter_ = platform::make<ZRVMainItemCounter>(*event_);
  counter_->updateWithCurrentDate(ZRVClock::now(), event_->date());
  updating_ = true;
  // (The countdown once the time fields show the copy's time.)
  updateDatePicker();
  updateCounterLabels();
  updateNameTextField();
  updateLinkTextField();
  updateSkinCollectionPopUp();
  updatePageController();
  updateSkinSwitchButtons();
  updateButtons();
  updating_ = false;

  // One key monitor at a time, on the window the editor is in.
  if (monitor_) monitor_->stop();
  monitor_ = nullptr;
  if (GtkRoot* root = gtk_widget_get_root(view_)) {
    std::weak_ptr<ZRVMainEditEventController> weak =
        std::static_pointer_cast<ZRVMainEditEventController>(shared_from_this());
    monitor_ = ZRVEventMonitor::initLocal(ZRVEventMaskKeyDown, GTK_WIDGET(root),
                                          [weak](const ZRVMonitoredEvent& key) -> std::optional<ZRVMonitoredEvent> {
                                            auto self = weak.lock();
                                            if (!self || !self->event_) return key;
                                            // A key that closes the editor goes no further: the focused control
                                            // (the skin drop-down) would otherwise open its list over the list.
                                            if (key.keyCode == ZRVKeyCodeReturn) {
                                              if (self->returnPressed()) return std::nullopt;
                                              return key;
                                            }
                                            if (key.keyCode == ZRVKeyCodeEscape) {
                                              self->escapePressed();
                                              return std::nullopt;
                                            }
                                            return key;
                                          });
    monitor_->start();
  }
  cancelDraftTimer();
  changesNotKept_ = false;
  giveKeysToName();
}

bool ZRVMainEditEventController::returnPressed() {
  if (!event_) return false;
  // While the calendar is open Return saves nothing: in the calendar it picks the marked day, in
  // the date field it reads what was typed and closes the calendar (the field's own Return), the
  // keys staying there.
  if (PellDatePicker::fromWidget(outlet("eventDatePicker"))->isPopoverShown()) return false;
  // What the focused field shows counts, read or not; text a field cannot read stops the save,
  // told under the field.
  const bool read = readTypedValues();
  if (!read) {
    acceptButtonDidPressed();
    return true;
  }
  // Like the accept button, which is disabled while the copy cannot be saved.
  if (!validator_->isEventCanBeSaved(*event_)) return false;
  acceptButtonDidPressed();
  return true;
}

void ZRVMainEditEventController::giveKeysToName() {
  GtkWidget* name = outlet("eventNameTextField");
  GtkEditable* text = gtk_editable_get_delegate(GTK_EDITABLE(name));
  if (!text || !GTK_IS_TEXT(text)) {
    gtk_widget_grab_focus(name);
    return;
  }
  // The name goes on where it ends: the next key must not replace it (an event opened to add a word
  // to its name, or a draft typed before).
  gtk_text_grab_focus_without_selecting(GTK_TEXT(text));
  gtk_editable_set_position(GTK_EDITABLE(name), -1);
  // Nothing is selected where the keys are not (a reused editor's time field may hold a selection).
  for (const char* field : kEditorTimeFields) {
    int start = 0, end = 0;
    if (gtk_editable_get_selection_bounds(GTK_EDITABLE(outlet(field)), &start, &end))
      gtk_editable_select_region(GTK_EDITABLE(outlet(field)), end, end);
  }
}

// ---- Keeping the draft ----

void ZRVMainEditEventController::draftDidChange() {
  if (updating_ || !event_) return;
  changesNotKept_ = true;
  if (draftTimer_ || !draftKeeper_) return;
  // One keep for the changes of the delay (a word typed is one commit, not one a key).
  auto* holder = new std::weak_ptr<ZRVMainEditEventController>(
      std::static_pointer_cast<ZRVMainEditEventController>(shared_from_this()));
  draftTimer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, guint(draftDelay() * 1000),
      +[](gpointer data) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<ZRVMainEditEventController>*>(data)->lock()) {
          self->draftTimer_ = 0;
          // A refusal is logged by the store; the next change or the keys leaving a field try again.
          if (!self->keepDraftNow()) g_warning("The editor's draft was not kept");
        }
        return G_SOURCE_REMOVE;
      },
      holder, [](gpointer data) { delete static_cast<std::weak_ptr<ZRVMainEditEventController>*>(data); });
}

void ZRVMainEditEventController::cancelDraftTimer() {
  if (draftTimer_) g_source_remove(std::exchange(draftTimer_, 0));
}

bool ZRVMainEditEventController::keepDraftNow(bool evenUnchanged) {
  cancelDraftTimer();
  if (!(changesNotKept_ || evenUnchanged) || !event_ || !draftKeeper_) return true;
  DraftKeeper keeper = draftKeeper_;  // the keeper may replace itself
  changesNotKept_ = !keeper(draft());
  return !changesNotKept_;
}

// ---- The draft ----

std::shared_ptr<ZRVEventDraft> ZRVMainEditEventController::draft() const {
  if (!event_) return nullptr;
  auto draft = ZRVEventDraft::draftOfEvent(*event_);
  draft->setLinkText(std::string(gtk_editable_get_text(GTK_EDITABLE(outlet("linkTextField")))));
  draft->setDateText(
      std::string(gtk_editable_get_text(GTK_EDITABLE(PellDatePicker::fromWidget(outlet("eventDatePicker"))->entry()))));
  draft->setHourText(std::string(gtk_editable_get_text(GTK_EDITABLE(outlet(kEditorTimeFields[0])))));
  draft->setMinuteText(std::string(gtk_editable_get_text(GTK_EDITABLE(outlet(kEditorTimeFields[1])))));
  return draft;
}

void ZRVMainEditEventController::restoreDraft(const ZRVEventDraft& draft) {
  if (!event_ || !draft.uuid() || event_->uuid() != draft.uuid()) return;
  event_->setName(draft.name());
  event_->setDate(draft.date());
  event_->setSkinId(draft.skinId());
  event_->setLink(draft.link());
  counter_->updateWithCurrentDate(ZRVClock::now(), event_->date());
  updating_ = true;
  updateCounterLabels();
  updateDatePicker();
  gtk_editable_set_text(GTK_EDITABLE(outlet("eventNameTextField")), "");
  updateNameTextField();
  // The caret at the end of the name, nothing selected, also where the name field has the keys
  // already (and when it takes them next: giveKeysToName).
  gtk_editable_set_position(GTK_EDITABLE(outlet("eventNameTextField")), -1);
  hideFieldMessage(linkMessage_);
  gtk_editable_set_text(GTK_EDITABLE(outlet("linkTextField")), "");
  updateLinkTextField();
  updateSkinCollectionPopUp();
  updatePageController();
  updateSkinSwitchButtons();
  // What the fields showed and had not read yet (a date being typed, an hour they refused) is back
  // as it was typed.
  auto* picker = PellDatePicker::fromWidget(outlet("eventDatePicker"));
  const std::pair<GtkEditable*, std::optional<std::string>> texts[] = {
      {GTK_EDITABLE(outlet("linkTextField")), draft.linkText()},
      {GTK_EDITABLE(picker->entry()), draft.dateText()},
      {GTK_EDITABLE(outlet(kEditorTimeFields[0])), draft.hourText()},
      {GTK_EDITABLE(outlet(kEditorTimeFields[1])), draft.minuteText()},
  };
  for (const auto& [field, text] : texts)
    if (text && *text != gtk_editable_get_text(field)) gtk_editable_set_text(field, text->c_str());
  // (No countdown while a time field holds text that is no time.)
  updateCounterLabels();
  updating_ = false;
  // The user had emptied the name: Save still needs one.
  if (event_->name() && event_->name()->empty()) showFieldMessage(nameMessage_, kNoNameMessage, true);
  // Text a field cannot read is told under it again, as when it was typed.
  tellUnreadFields(false);
  updateButtons();
}

void ZRVMainEditEventController::prepareForReuse() {
  // The edit the editor was on has ended: what it held is not kept any more.
  cancelDraftTimer();
  changesNotKept_ = false;
  updating_ = true;
  gtk_editable_set_text(GTK_EDITABLE(outlet("eventNameTextField")), "");
  gtk_entry_set_max_length(GTK_ENTRY(outlet("eventNameTextField")), kMaxNameLength);
  gtk_editable_set_text(GTK_EDITABLE(outlet("linkTextField")), "");
  updating_ = false;
  validator_ = nullptr;
  timePassedTold_ = false;
  notesBeforeAlert_.clear();
  linkRefusedAt_.reset();
  if (monitor_) monitor_->stop();
  static_cast<void>(closePopups());  // whether any was open does not matter here
  dismissAlert();
}

void ZRVMainEditEventController::updateCounterWithCurrentDate(platform::Date now) {
  if (!event_ || !counter_) return;
  counter_->updateWithCurrentDate(now, event_->date());
  updateCounterLabels();
  // The copy's time may have passed meanwhile.
  updateButtons();
}

// ---- Refreshers ----

bool ZRVMainEditEventController::timeFieldsRead() {
  for (const char* field : kEditorTimeFields)
    if (!typedTimeValue(GTK_SPIN_BUTTON(outlet(field)))) return false;
  return true;
}

void ZRVMainEditEventController::updateCounterLabels() {
  // While a time field holds text that is no time ("52" for an hour, or nothing), no countdown is
  // shown: any would count to a time nobody typed.
  if (!timeFieldsRead()) {
    gtk_widget_set_visible(outlet("yearsCounterLabel"), FALSE);
    gtk_widget_set_visible(outlet("yearsNameLabel"), FALSE);
    for (const char* label : {"daysCounterLabel", "hoursCounterLabel", "minutesCounterLabel", "secondsCounterLabel"})
      gtk_label_set_text(GTK_LABEL(outlet(label)), std::string(kNoCountdown).c_str());
    return;
  }
  const bool showYears = counter_->years() >= 1;
  gtk_widget_set_visible(outlet("yearsCounterLabel"), showYears);
  gtk_widget_set_visible(outlet("yearsNameLabel"), showYears);
  if (showYears)
    gtk_label_set_text(GTK_LABEL(outlet("yearsCounterLabel")),
                       counter_->stringValueForUnitType(ZRVMainItemCounterUnitYears).c_str());
  const std::pair<const char*, ZRVMainItemCounterUnitType> units[] = {
      {"daysCounterLabel", ZRVMainItemCounterUnitDays},
      {"hoursCounterLabel", ZRVMainItemCounterUnitHours},
      {"minutesCounterLabel", ZRVMainItemCounterUnitMinutes},
      {"secondsCounterLabel", ZRVMainItemCounterUnitSeconds},
  };
  for (const auto& [label, unit] : units)
    gtk_label_set_text(GTK_LABEL(outlet(label)), counter_->stringValueForUnitType(unit).c_str());
}

void ZRVMainEditEventController::updateDatePicker() {
  if (!event_->date()) return;
  const platform::Date date = *event_->date();
  const bool wasUpdating = updating_;
  updating_ = true;
  PellDatePicker::fromWidget(outlet("eventDatePicker"))->setDate(date);
  const platform::DateComponents parts =
      DateUtilities::currentCalendar().components(platform::CalendarUnitHour | platform::CalendarUnitMinute, date);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(outlet("eventTimeHourSpinButton")), double(parts.hour));
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(outlet("eventTimeMinuteSpinButton")), double(parts.minute));
  updating_ = wasUpdating;
}

void ZRVMainEditEventController::updateNameTextField() {
  if (!event_->name()) return;
  // A longer name made elsewhere is shown whole, never cut by the field.
  const std::string& name = *event_->name();
  const glong length = g_utf8_strlen(name.c_str(), static_cast<gssize>(name.size()));
  gtk_entry_set_max_length(GTK_ENTRY(outlet("eventNameTextField")),
                           std::max<int>(kMaxNameLength, static_cast<int>(std::min<glong>(length, G_MAXINT))));
  gtk_editable_set_text(GTK_EDITABLE(outlet("eventNameTextField")), name.c_str());
}

void ZRVMainEditEventController::updateLinkTextField() {
  if (!event_->link()) return;
  gtk_editable_set_text(GTK_EDITABLE(outlet("linkTextField")), event_->link()->c_str());
  // Made elsewhere, longer than the field holds: the field shows it cut, the copy keeps it whole.
  if (event_->link()->size() > std::size_t(kMaxLinkBytes))
    showFieldMessage(linkMessage_, kLinkLongerThanFieldMessage, true);
}

std::shared_ptr<ZRVCollection> ZRVMainEditEventController::collectionOfCopy() const {
  auto skin = databaseManager_->skinForEvent(*event_);
  return skin ? databaseManager_->collectionForSkin(*skin) : nullptr;
}

void ZRVMainEditEventController::updateSkinCollectionPopUp() {
  auto collection = event_->skinId() ? collectionOfCopy() : nullptr;
  if (!collection) {
    // No skin, or one the store no longer has: wear the first skin there is, or none.
    event_->setSkinId(std::nullopt);
    for (const auto& candidate : availableCollections_) {
      auto skins = databaseManager_->skinsForCollection(*candidate);
      if (skins.empty()) continue;
      event_->setSkinId(skins.front()->uuid());
      collection = candidate;
      break;
    }
  }
  if (!collection) return;
  auto found = std::find_if(availableCollections_.begin(), availableCollections_.end(),
                            [&](const auto& c) { return c->uuid() == collection->uuid(); });
  if (found != availableCollections_.end())
    gtk_drop_down_set_selected(GTK_DROP_DOWN(outlet("skinCollectionPopUp")),
                               guint(found - availableCollections_.begin()));
}

void ZRVMainEditEventController::updatePageController() {
  GtkStack* stack = GTK_STACK(outlet("pageControllerView"));
  while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(stack))) gtk_stack_remove(stack, child);
  pagerSkins_.clear();
  selectedIndex_ = 0;
  auto collection = collectionOfCopy();
  if (!collection) return;
  pagerSkins_ = databaseManager_->skinsForCollection(*collection);
  for (std::size_t i = 0; i < pagerSkins_.size(); ++i) {
    GtkBuilder* page = ZRVLoadLayout("ZRVMainEditSkinViewController");
    if (!page) continue;
    GtkWidget* pageView = GTK_WIDGET(gtk_builder_get_object(page, "view"));
    if (GdkTexture* image = ZRVImageNamed(pagerSkins_[i]->name().value_or("")))
      gtk_picture_set_paintable(GTK_PICTURE(gtk_builder_get_object(page, "skinImageView")), GDK_PAINTABLE(image));
    gtk_stack_add_named(stack, pageView, pagerSkins_[i]->uuid().value_or("").c_str());
    g_object_unref(page);
    if (pagerSkins_[i]->uuid() == event_->skinId()) selectedIndex_ = i;
  }
  gtk_stack_set_visible_child_name(stack, pagerSkins_[selectedIndex_]->uuid().value_or("").c_str());
}

void ZRVMainEditEventController::updateSkinSwitchButtons() {
  GtkWidget* prev = outlet("prevSkinButton");
  GtkWidget* next = outlet("nextSkinButton");
  const bool prevSensitive = !pagerSkins_.empty() && selectedIndex_ > 0;
  const bool nextSensitive = !pagerSkins_.empty() && selectedIndex_ + 1 < pagerSkins_.size();
  // An arrow that greys with the keys on it (clicked to the end) gives them to the other arrow,
  // else to the name field; an arrow that comes back is sensitive first, to take them.
  if (prevSensitive) gtk_widget_set_sensitive(prev, TRUE);
  if (nextSensitive) gtk_widget_set_sensitive(next, TRUE);
  ZRVSetSensitiveKeepingKeys(prev, prevSensitive, {next, outlet("eventNameTextField")});
  ZRVSetSensitiveKeepingKeys(next, nextSensitive, {prev, outlet("eventNameTextField")});
}

void ZRVMainEditEventController::updateButtons() {
  if (!validator_ || !event_) return;
  gtk_widget_set_visible(outlet("deleteButton"), validator_->isEventCanBeDeleted(*event_));
  const unsigned refusals = validator_->saveRefusals(*event_);
  const bool canSave = refusals == ZRVMainEditEventSaveRefusalNone;
  // Greyed with the keys on it (the time passed meanwhile), it gives them to Cancel beside it.
  ZRVSetSensitiveKeepingKeys(outlet("acceptButton"), canSave, {outlet("cancelButton"), outlet("eventNameTextField")});
  gtk_widget_set_opacity(outlet("acceptButton"), canSave ? 1.0 : 0.3);
  // Why Save is greyed: on the button, and a time passed under the time fields, once for each time
  // it passes (Escape takes the note away).
  std::string why;
  if (refusals & ZRVMainEditEventSaveRefusalNoName) why = kNoNameMessage;
  if (refusals & ZRVMainEditEventSaveRefusalNotInFuture)
    why += (why.empty() ? "" : "\n") + std::string(kTimePassedMessage);
  // (Set only when it changes: the counter's tick comes here every second.)
  const char* shown = gtk_widget_get_tooltip_text(outlet("acceptButton"));
  if (why != (shown ? shown : ""))
    gtk_widget_set_tooltip_text(outlet("acceptButton"), why.empty() ? nullptr : why.c_str());
  if (!(refusals & ZRVMainEditEventSaveRefusalNotInFuture)) {
    timePassedTold_ = false;
    if (isFieldNoteShown(timeMessage_)) hideFieldMessage(timeMessage_);
  } else if (!timePassedTold_ && !isFieldMessageShown(timeMessage_)) {
    showFieldMessage(timeMessage_, kTimePassedMessage, true);
    timePassedTold_ = true;
  }
}

// ---- Messages and height ----

void ZRVMainEditEventController::showFieldMessage(GtkWidget* label, std::string_view text, bool note) {
  const std::string shown(text);
  if (isFieldMessageShown(label) && shown == gtk_label_get_text(GTK_LABEL(label))) {
    g_object_set_data(G_OBJECT(label), kFieldNoteKey, GINT_TO_POINTER(note ? 1 : 0));
    return;
  }
  gtk_label_set_text(GTK_LABEL(label), shown.c_str());
  g_object_set_data(G_OBJECT(label), kFieldNoteKey, GINT_TO_POINTER(note ? 1 : 0));
  gtk_widget_set_visible(label, TRUE);
  messagesDidChange();
}

void ZRVMainEditEventController::hideFieldMessage(GtkWidget* label) {
  if (!isFieldMessageShown(label)) return;
  gtk_widget_set_visible(label, FALSE);
  messagesDidChange();
}

double ZRVMainEditEventController::preferredHeight() const {
  // As wide as the row is, or as the layout asks before the row has been laid out.
  int width = gtk_widget_get_width(view_);
  if (width <= 0) gtk_widget_get_size_request(view_, &width, nullptr);
  int minimum = 0, natural = 0;
  gtk_widget_measure(view_, GTK_ORIENTATION_VERTICAL, std::max(width, 1), &minimum, &natural, nullptr, nullptr);
  return minimum;
}

void ZRVMainEditEventController::messagesDidChange() {
  // Told once for the changes of one turn of the main loop, outside whatever made them (the list
  // binding the editor, a key).
  if (heightCheckPending_) return;
  heightCheckPending_ = true;
  std::weak_ptr<ZRVMainEditEventController> weak =
      std::static_pointer_cast<ZRVMainEditEventController>(shared_from_this());
  platform::DispatchQueue::main()->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->heightCheckPending_ = false;
    const double height = self->preferredHeight();
    if (height == self->toldHeight_) return;
    self->toldHeight_ = height;
    if (self->heightDidChange_) {
      auto told = self->heightDidChange_;  // the handler may replace itself
      told();
    }
  });
}

// ---- Control changes ----

void ZRVMainEditEventController::nameDidChange() {
  if (updating_ || !event_) return;
  const std::string name = gtk_editable_get_text(GTK_EDITABLE(outlet("eventNameTextField")));
  event_->setName(name);
  // The user emptied the name: say that Save needs one.
  if (name.empty())
    showFieldMessage(nameMessage_, kNoNameMessage, true);
  else if (isFieldNoteShown(nameMessage_))
    hideFieldMessage(nameMessage_);
  updateButtons();
  draftDidChange();
}

static_assert(ZRVMainEditEventController::kMaxNameLength == 256, "the name messages name the maximum");

void ZRVMainEditEventController::nameWillInsert(const char* text, int length) {
  if (updating_ || !event_) return;
  GtkWidget* field = outlet("eventNameTextField");
  const int maximum = gtk_entry_get_max_length(GTK_ENTRY(field));
  const glong shown = g_utf8_strlen(gtk_editable_get_text(GTK_EDITABLE(field)), -1);
  const glong inserted = g_utf8_strlen(text, length);
  if (inserted == 0) return;  // nothing comes in (the field emptied by code): the note stays
  if (maximum > 0 && shown + inserted > maximum)
    showFieldMessage(nameMessage_, maximum > kMaxNameLength ? kLongNameFullMessage : kNameCutMessage);
  else
    hideFieldMessage(nameMessage_);
}

void ZRVMainEditEventController::linkDidChange() {
  linkDeleted_.reset();  // the field's change has ended
  if (updating_ || !event_) return;
  const std::string text = gtk_editable_get_text(GTK_EDITABLE(outlet("linkTextField")));
  // A refused insertion leaves the text as it was: its message stays until the link changes.
  if (!linkRefusedAt_ || *linkRefusedAt_ != text) {
    linkRefusedAt_.reset();
    hideFieldMessage(linkMessage_);
  }
  // Text that is no web address leaves no link in the copy; a save then stops (linkCanBeSaved).
  event_->setLink(webAddressForText(text));
  updateButtons();
  draftDidChange();
}

bool ZRVMainEditEventController::linkWillInsert(GtkEditable* text, const char* inserted, int length, int* position) {
  if (updating_ || !event_) return true;
  const std::size_t adding = length < 0 ? std::strlen(inserted) : std::size_t(length);
  if (std::strlen(gtk_editable_get_text(text)) + adding <= std::size_t(kMaxLinkBytes)) return true;
  // What the text was to replace (a selection) is gone already: it goes back where it was.
  if (auto deleted = std::exchange(linkDeleted_, std::nullopt); deleted && deleted->second == *position) {
    int at = *position;
    gtk_editable_insert_text(text, deleted->first.c_str(), -1, &at);
    *position = at;
  }
  linkRefusedAt_ = gtk_editable_get_text(text);
  showFieldMessage(linkMessage_, kLinkTooLongMessage);
  return false;
}

namespace {

// Whether `text`, after a "scheme:", is a port ("8080", "8080/a"): then the scheme was a host.
bool startsWithPort(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && g_ascii_isdigit(text[digits])) ++digits;
  return digits > 0 && (digits == text.size() || text[digits] == '/' || text[digits] == '?' || text[digits] == '#');
}

// A host a browser can reach: localhost, an IP address, or a name of at least two dot-separated
// labels of letters (any script: checked in their ASCII form), digits and hyphens, 1 to 63 each,
// no hyphen at either end, whose last label is not a number.
bool isWebHost(const char* host) {
  if (!host || !*host) return false;
  if (g_ascii_strcasecmp(host, "localhost") == 0 || g_hostname_is_ip_address(host)) return true;
  gchar* ascii = g_hostname_to_ascii(host);
  if (!ascii) return false;
  const std::string name(ascii);
  g_free(ascii);
  if (name.size() > 253) return false;
  std::size_t labels = 0;
  bool lastIsNumber = false;
  for (std::size_t begin = 0; begin <= name.size(); ++labels) {
    const std::size_t end = std::min(name.find('.', begin), name.size());
    const std::string_view label = std::string_view(name).substr(begin, end - begin);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return g_ascii_isalnum(c) || c == '-'; })) return false;
    lastIsNumber = std::all_of(label.begin(), label.end(), [](char c) { return g_ascii_isdigit(c); });
    begin = end + 1;
  }
  return labels >= 2 && !lastIsNumber;
}

}  // namespace

std::optional<std::string> ZRVMainEditEventController::webAddressForText(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos) return std::nullopt;
  const std::string trimmed(text.substr(first, text.find_last_not_of(" \t\n\r") - first + 1));
  // A web address holds no spaces: text with one is words, or more than one address.
  for (const char* c = trimmed.c_str(); *c; c = g_utf8_next_char(c))
    if (g_unichar_isspace(g_utf8_get_char(c))) return std::nullopt;
  // "example.com:8080" would read as the scheme "example.com": a scheme counts unless a port
  // follows it.
  std::string address = trimmed;
  const char* scheme = g_uri_peek_scheme(trimmed.c_str());  // interned: not ours to free
  if (!scheme || startsWithPort(std::string_view(trimmed).substr(std::strlen(scheme) + 1)))
    address = "https://" + trimmed;
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  const std::string_view uriScheme = g_uri_get_scheme(uri);
  const bool web = (uriScheme == "http" || uriScheme == "https") && isWebHost(g_uri_get_host(uri));
  g_uri_unref(uri);
  if (!web) return std::nullopt;
  return address;
}

void ZRVMainEditEventController::datePickerDidChange() {
  if (updating_ || !event_) return;
  auto* picker = PellDatePicker::fromWidget(outlet("eventDatePicker"));
  const platform::Date current = event_->date().value_or(ZRVClock::now());
  // On its minute, as the time fields show it (a new event's date holds the seconds of the moment
  // it was made).
  event_->setDate(onItsMinute(DateUtilities::replaceDatePart(current, picker->date())));
  counter_->updateWithCurrentDate(ZRVClock::now(), event_->date());
  updateCounterLabels();
  if (picker->isPopoverShown()) picker->closePopover();
  updateButtons();
  draftDidChange();
}

void ZRVMainEditEventController::timePickerDidChange() {
  if (updating_ || !event_) return;
  const platform::Date current = event_->date().value_or(ZRVClock::now());
  // What each field shows, read or not: the text being typed where it is a time already, else the
  // field's value (which text it cannot read leaves as it was). The countdown shows none while a
  // field holds text that is no time (updateCounterLabels).
  auto shown = [&](const char* field) {
    GtkSpinButton* spin = GTK_SPIN_BUTTON(outlet(field));
    return typedTimeValue(spin).value_or(gtk_spin_button_get_value_as_int(spin));
  };
  const int hour = shown(kEditorTimeFields[0]);
  const int minute = shown(kEditorTimeFields[1]);
  platform::DateComponents parts = DateUtilities::currentCalendar().components(
      platform::CalendarUnitYear | platform::CalendarUnitMonth | platform::CalendarUnitDay, current);
  parts.hour = hour;
  parts.minute = minute;
  parts.second = 0;
  if (auto time = DateUtilities::currentCalendar().dateFromComponents(parts))
    event_->setDate(onItsMinute(DateUtilities::replaceTimePart(current, *time)));
  counter_->updateWithCurrentDate(ZRVClock::now(), event_->date());
  updateCounterLabels();
  updateButtons();
  draftDidChange();
}

void ZRVMainEditEventController::skinCollectionPopUpDidChange() {
  if (updating_ || !event_) return;
  const guint index = gtk_drop_down_get_selected(GTK_DROP_DOWN(outlet("skinCollectionPopUp")));
  if (index >= availableCollections_.size()) return;
  const auto& chosen = availableCollections_[index];
  auto current = collectionOfCopy();
  if (!current || current->uuid() != chosen->uuid()) {
    auto skins = databaseManager_->skinsForCollection(*chosen);
    event_->setSkinId(skins.empty() ? std::nullopt : skins.front()->uuid());
    updatePageController();
    updateSkinSwitchButtons();
  }
  updateButtons();
  draftDidChange();
}

void ZRVMainEditEventController::nextSkinButtonPressed() {
  if (!event_ || pagerSkins_.empty()) return;
  selectedIndex_ = std::min(selectedIndex_ + 1, pagerSkins_.size() - 1);
  event_->setSkinId(pagerSkins_[selectedIndex_]->uuid());
  gtk_stack_set_visible_child_name(GTK_STACK(outlet("pageControllerView")),
                                   pagerSkins_[selectedIndex_]->uuid().value_or("").c_str());
  updateSkinSwitchButtons();
  updateButtons();
  draftDidChange();
}

void ZRVMainEditEventController::prevSkinButtonPressed() {
  if (!event_ || pagerSkins_.empty()) return;
  selectedIndex_ = selectedIndex_ > 0 ? selectedIndex_ - 1 : 0;
  event_->setSkinId(pagerSkins_[selectedIndex_]->uuid());
  gtk_stack_set_visible_child_name(GTK_STACK(outlet("pageControllerView")),
                                   pagerSkins_[selectedIndex_]->uuid().value_or("").c_str());
  updateSkinSwitchButtons();
  updateButtons();
  draftDidChange();
}

// ---- Accept, cancel, delete ----

void ZRVMainEditEventController::acceptButtonDidPressed() {
  if (!event_ || !validator_) return;
  const bool typedRead = readTypedValues();
  const bool linkSaved = linkCanBeSaved();  // the link's message and the focus when not
  if (!typedRead) tellUnreadFields(linkSaved);
  if (!typedRead || !linkSaved) return;
  if (!validator_->isEventHasChanges(*event_)) {
    send(ZRVMainEditActionCancel);
    return;
  }
  // A date read just now may have passed: the button greys and says so.
  if (!validator_->isEventCanBeSaved(*event_)) {
    updateButtons();
    return;
  }
  send(ZRVMainEditActionAccept);
}

std::optional<int> ZRVMainEditEventController::timeFieldValue(std::string_view text, int lower, int upper) {
  const auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(first, text.find_last_not_of(" \t\n\r") - first + 1);
  if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int value = std::stoi(std::string(digits));
  if (value < lower || value > upper) return std::nullopt;
  return value;
}

bool ZRVMainEditEventController::readTypedValues() {
  if (!event_) return true;
  // Each reads its text only when it differs from what it holds, and tells the copy as the user's
  // own change would; text a field cannot read stays in it.
  bool read = true;
  for (const char* field : kEditorTimeFields) {
    gtk_spin_button_update(GTK_SPIN_BUTTON(outlet(field)));
    if (!typedTimeValue(GTK_SPIN_BUTTON(outlet(field)))) read = false;
  }
  auto* picker = PellDatePicker::fromWidget(outlet("eventDatePicker"));
  picker->readTypedText();
  return read && picker->showsItsDate();
}

void ZRVMainEditEventController::tellUnreadFields(bool moveFocus) {
  GtkWidget* first = nullptr;
  auto* picker = PellDatePicker::fromWidget(outlet("eventDatePicker"));
  // (A date typed and not read yet, as a draft brings it back, is no refusal.)
  if (!picker->showsItsDate() &&
      !DateUtilities::dateFromTypedText(gtk_editable_get_text(GTK_EDITABLE(picker->entry())), picker->date())) {
    showFieldMessage(dateMessage_, kDateRefusedMessage);
    first = GTK_WIDGET(picker->entry());
  }
  std::string time;
  const std::pair<const char*, std::string_view> messages[] = {{kEditorTimeFields[0], kHourRefusedMessage},
                                                               {kEditorTimeFields[1], kMinuteRefusedMessage}};
  for (const auto& [field, message] : messages) {
    if (typedTimeValue(GTK_SPIN_BUTTON(outlet(field)))) continue;
    time += (time.empty() ? "" : "\n") + std::string(message);
    if (!first) first = outlet(field);
  }
  if (!time.empty()) showFieldMessage(timeMessage_, time);
  if (moveFocus && first) gtk_widget_grab_focus(first);
}

void ZRVMainEditEventController::tellTimeAsTyped() {
  if (updating_) return;
  std::string refused;
  const std::pair<const char*, std::string_view> messages[] = {{kEditorTimeFields[0], kHourRefusedMessage},
                                                               {kEditorTimeFields[1], kMinuteRefusedMessage}};
  for (const auto& [field, message] : messages) {
    GtkSpinButton* spin = GTK_SPIN_BUTTON(outlet(field));
    // (A field emptied to type anew says nothing yet: the keys leaving it, or a save, tell it.)
    const std::string text = gtk_editable_get_text(GTK_EDITABLE(spin));
    if (text.find_first_not_of(" \t\n\r") == std::string::npos || typedTimeValue(spin)) continue;
    refused += (refused.empty() ? "" : "\n") + std::string(message);
  }
  if (refused.empty()) {
    // Typing takes a refusal's message away; a note stays for as long as it holds.
    if (!isFieldNoteShown(timeMessage_)) hideFieldMessage(timeMessage_);
    return;
  }
  // A note of the time passed that gives way says so again once the fields read a time that passed.
  if (isFieldNoteShown(timeMessage_)) timePassedTold_ = false;
  showFieldMessage(timeMessage_, refused);
}

bool ZRVMainEditEventController::linkCanBeSaved() {
  GtkWidget* field = outlet("linkTextField");
  const std::string text = gtk_editable_get_text(GTK_EDITABLE(field));
  if (text.find_first_not_of(" \t\n\r") == std::string::npos || webAddressForText(text)) return true;
  gtk_widget_grab_focus(field);
  showFieldMessage(linkMessage_, kLinkRefusedMessage);
  return false;
}

void ZRVMainEditEventController::cancelButtonDidPressed() { send(ZRVMainEditActionCancel); }

void ZRVMainEditEventController::escapePressed() {
  if (!event_ || !validator_) return;
  // An open list or calendar goes alone: what the fields' messages say still holds.
  if (closeLists()) return;
  // The notes it takes away on its way come back when the user goes on editing after the alert.
  for (GtkWidget* message : {nameMessage_, linkMessage_, dateMessage_, timeMessage_})
    if (isFieldNoteShown(message)) notesBeforeAlert_.push_back(message);
  // With changes every Escape asks: a message is no stop on the way (it took the first Escape, and
  // the person's discard went nowhere); what the messages say comes back should they go on editing.
  if (hasChanges() && !ZRVUnsavedDataAlertShown()) {
    answersBeforeAlert_.clear();
    for (GtkWidget* message : {nameMessage_, linkMessage_, dateMessage_, timeMessage_, refusalMessage_})
      if (isFieldMessageShown(message) && !isFieldNoteShown(message))
        answersBeforeAlert_.emplace_back(message, gtk_label_get_text(GTK_LABEL(message)));
    static_cast<void>(closePopups());  // they go on the way either way
  } else if (closePopups()) {
    return;
  }
  if (!askBeforeDropping([](ZRVMainEditEventController& self) { self.cancelButtonDidPressed(); }))
    cancelButtonDidPressed();
}

bool ZRVMainEditEventController::hasChanges() {
  if (!event_ || !validator_) return false;
  // Text a field cannot read ("31 Febr", an hour of "52") is the user's too: it would be lost
  // unasked. The fields show the bound event readably, so such text is always typed.
  if (!readTypedValues()) return true;
  // So is a link that reads as no web address ("apple0"): the copy holds no link for it, as an
  // event without one does.
  const std::string link = gtk_editable_get_text(GTK_EDITABLE(outlet("linkTextField")));
  if (link.find_first_not_of(" \t\n\r") != std::string::npos && !webAddressForText(link)) return true;
  return validator_->isEventHasChanges(*event_);
}

bool ZRVMainEditEventController::askBeforeDropping(std::function<void(ZRVMainEditEventController&)> drop) {
  if (!hasChanges()) return false;
  // One alert at a time, whoever asked (the status item's click asks too).
  if (GtkWidget* shown = ZRVUnsavedDataAlertShown()) {
    gtk_window_present(GTK_WINDOW(shown));
    return true;
  }
  dropOnOk_ = std::move(drop);
  GtkRoot* root = gtk_widget_get_root(view_);
  GtkWindow* window = root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
  focusBeforeAlert_ = ZRVFocusReturn(window, outlet("eventNameTextField"));
  alert_ = ZRVUnsavedDataAlertMake(window, ZRVUnsavedDataAlertEditorInformative);
  if (GtkApplication* application = window ? gtk_window_get_application(window) : nullptr)
    gtk_window_set_application(GTK_WINDOW(alert_), application);
  using Holder = std::weak_ptr<ZRVMainEditEventController>;
  g_signal_connect_data(
      alert_, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer data) {
        if (auto self = static_cast<Holder*>(data)->lock()) self->alertDidEnd(response);
      }),
      new Holder(std::static_pointer_cast<ZRVMainEditEventController>(shared_from_this())),
      [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(alert_));
  return true;
}

void ZRVMainEditEventController::alertDidEnd(int response) {
  if (!alert_) return;
  auto drop = std::exchange(dropOnOk_, nullptr);
  // From the answer on the keys are the panel's: those that still reach the alert go on to it, and
  // the alert goes once the panel has the keys again.
  GtkRoot* root = gtk_widget_get_root(view_);
  GtkWindow* window = root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
  const ZRVUnsavedDataAlertTyped typed = ZRVUnsavedDataAlertAnswered(std::exchange(alert_, nullptr), window);
  // The keys go back to the panel, to the control that had them, asked of the window system before
  // the drop's work (a new editor's store write and list update keep the main loop, which would send
  // the request only after it, the keys typed meanwhile reaching no window of ours).
  std::exchange(focusBeforeAlert_, ZRVFocusReturn()).restore();
  gdk_display_flush(gtk_widget_get_display(view_));
  const std::vector<GtkWidget*> notes = std::exchange(notesBeforeAlert_, {});
  const auto answers = std::exchange(answersBeforeAlert_, {});
  // Only "Ok" drops the changes; any other answer goes on editing.
  if (response == ZRVAlertFirstButtonReturn) {
    // All of it: what was typed on as the question came up was typed for what the drop opens.
    typedWithAnswer_ = typed.beforeAnswer;
    if (drop) drop(*this);
    typedWithAnswer_.clear();
    return;
  }
  // The messages Escape took away say again what they said (typing then takes them away as usual).
  for (const auto& [message, text] : answers)
    if (!isFieldMessageShown(message)) showFieldMessage(message, text);
  // What was typed as Cancel was clicked goes on in the field that has the keys again; what was
  // typed on as the question came up was for what the drop would have opened, and the edit kept is
  // left as the person had it.
  GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
  if (!typed.asClicked.empty() && focus && GTK_IS_EDITABLE(focus) && gtk_widget_is_ancestor(focus, view_)) {
    int position = gtk_editable_get_position(GTK_EDITABLE(focus));
    gtk_editable_insert_text(GTK_EDITABLE(focus), typed.asClicked.c_str(), -1, &position);
    gtk_editable_set_position(GTK_EDITABLE(focus), position);
  }
  // Save is still greyed for what the notes Escape took away said: they say it again.
  for (GtkWidget* note : notes) {
    if (note == timeMessage_) {
      timePassedTold_ = false;
      updateButtons();
    } else if (note == nameMessage_ && event_ && event_->name().value_or("").empty()) {
      showFieldMessage(nameMessage_, kNoNameMessage, true);
    } else if (note == linkMessage_ && event_ && event_->link() &&
               event_->link()->size() > std::size_t(kMaxLinkBytes)) {
      showFieldMessage(linkMessage_, kLinkLongerThanFieldMessage, true);
    }
  }
}

void ZRVMainEditEventController::dismissAlert() {
  dropOnOk_ = nullptr;
  answersBeforeAlert_.clear();
  if (GtkWidget* alert = std::exchange(alert_, nullptr)) gtk_window_destroy(GTK_WINDOW(alert));
}

void ZRVMainEditEventController::deleteButtonDidPressed() { send(ZRVMainEditActionDelete); }

bool ZRVMainEditEventController::closePopups() {
  // The skin drop-down's list, the calendar and the messages are popovers of the editor's
  // controls: they must not outlive the editor on screen.
  bool closed = closeLists();
  for (GtkWidget* message : {nameMessage_, linkMessage_, dateMessage_, timeMessage_, refusalMessage_}) {
    if (!isFieldMessageShown(message)) continue;
    if (!isFieldNoteShown(message)) closed = true;
    hideFieldMessage(message);
  }
  return closed;
}

bool ZRVMainEditEventController::closeLists() {
  bool closed = false;
  for (GtkWidget* child = gtk_widget_get_first_child(outlet("skinCollectionPopUp")); child;
       child = gtk_widget_get_next_sibling(child)) {
    if (GTK_IS_POPOVER(child) && gtk_widget_get_visible(child)) {
      gtk_popover_popdown(GTK_POPOVER(child));
      closed = true;
    }
  }
  auto* picker = PellDatePicker::fromWidget(outlet("eventDatePicker"));
  if (picker && picker->isPopoverShown()) {
    picker->closePopover();
    closed = true;
  }
  return closed;
}

void ZRVMainEditEventController::send(ZRVMainEditAction action) {
  if (!event_) return;
  // The action ends the edit, and the store its draft with it: nothing more is kept.
  cancelDraftTimer();
  changesNotKept_ = false;
  if (monitor_) monitor_->stop();
  static_cast<void>(closePopups());  // whether any was open does not matter here
  dismissAlert();
  auto self = std::static_pointer_cast<ZRVMainEditEventController>(shared_from_this());
  auto event = event_;
  platform::ErrorPtr refusal;
  if (editingDelegate_) {
    editingDelegate_(*this, action, event);
  } else if (!carryOut(*databaseManager_, action, *event, &refusal)) {
    g_warning("The editor's action %llu did not reach the store", static_cast<unsigned long long>(action));
    sayRefused(refusal);
  }
}

void ZRVMainEditEventController::sayRefused(const platform::ErrorPtr& refusal) {
  if (!event_) return;
  if (refusal) showFieldMessage(refusalMessage_, refusal->localizedDescription());
  // The editor goes on, and so do its Return and Escape (the action stopped them), and the keeping
  // of its draft.
  if (monitor_) monitor_->start();
  draftDidChange();
}

bool ZRVMainEditEventController::carryOut(ZRVDatabaseManager& manager, ZRVMainEditAction action, const ZRVEvent& event,
                                          platform::ErrorPtr* refusal) {
  switch (action) {
    case ZRVMainEditActionAccept: {
      auto copy = std::static_pointer_cast<ZRVEvent>(event.copy());
      if (copy->state() == ZRVEventStateAdding) copy->setCreatedAt(ZRVClock::now());
      copy->setState(ZRVEventStateActive);
      if (!manager.saveEvent(copy, refusal)) return false;
      // Only a skin the store has is reported.
      if (auto skin = manager.skinForEvent(*copy)) {
        if (auto collection = manager.collectionForSkin(*skin))
          ZRVAnalytics::sharedSink().logCustomEvent(
              "Skin selected", {{"skin", skin->name().value_or("")}, {"collection", collection->name().value_or("")}});
      }
      return true;
    }
    case ZRVMainEditActionCancel:
      if (event.state() != ZRVEventStateAdding) return manager.setState(ZRVEventStateActive, event, refusal);
      return manager.deleteEvent(event, refusal);
    case ZRVMainEditActionDelete:
      return manager.deleteEvent(event, refusal);
  }
  return false;
}
