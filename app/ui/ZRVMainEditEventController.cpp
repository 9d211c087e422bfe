#include "app/ui/ZRVMainEditEventController.h"

#include <algorithm>
#include <string>
#include <utility>

#include "app/DateUtilities.h"
#include "app/ZRVAnalytics.h"
#include "app/ZRVClock.h"
#include "app/ui/PellDatePicker.h"
#include "app/ui/ZRVImages.h"
#include "app/ui/ZRVLayout.h"
#include "app/ui/ZRVUnsavedDataAlert.h"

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

// A message under a field: a popover at the field that takes neither the focus nor the pointer,
// so that typing goes on in the field while it shows.
GtkWidget* makeFieldMessage(GtkWidget* field) {
  GtkWidget* popover = gtk_popover_new();
  gtk_popover_set_autohide(GTK_POPOVER(popover), FALSE);
  gtk_popover_set_has_arrow(GTK_POPOVER(popover), TRUE);
  gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
  gtk_widget_set_can_focus(popover, FALSE);
  gtk_widget_set_can_target(popover, FALSE);
  gtk_widget_add_css_class(popover, "fieldMessage");
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 40);
  gtk_popover_set_child(GTK_POPOVER(popover), label);
  ZRVAttachPopover(popover, field);
  return popover;
}

void showFieldMessage(GtkWidget* popover, std::string_view text) {
  gtk_label_set_text(GTK_LABEL(gtk_popover_get_child(GTK_POPOVER(popover))), std::string(text).c_str());
  gtk_popover_popup(GTK_POPOVER(popover));
}

void hideFieldMessage(GtkWidget* popover) {
  if (popover && gtk_widget_get_visible(popover)) gtk_popover_popdown(GTK_POPOVER(popover));
}

}  // namespace

ZRVMainEditEventController::ZRVMainEditEventController(Key, ZRVDatabaseManager::Ptr databaseManager)
    : databaseManager_(std::move(databaseManager)) {}

ZRVMainEditEventController::~ZRVMainEditEventController() {
  if (monitor_) monitor_->stop();
  dismissAlert();
  for (GtkWidget* message : {nameMessage_, linkMessage_})
    if (message) gtk_widget_unparent(message);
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
  auto* picker = PellDatePicker::fromWidget(outlet("eventDatePicker"));
  picker->setPopoverDelegate(showingPopoverDelegate());
  picker->setPreferredPopoverEdge(3);
  nameMessage_ = makeFieldMessage(outlet("eventNameTextField"));
  linkMessage_ = makeFieldMessage(outlet("linkTextField"));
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
        if (auto self = static_cast<Holder*>(data)->lock()) hideFieldMessage(self->nameMessage_);
      }),
      new Holder(weak), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  connectWeak(outlet("eventTimeHourSpinButton"), "value-changed", weak, [](auto& self) { self.timePickerDidChange(); });
  connectWeak(outlet("eventTimeMinuteSpinButton"), "value-changed", weak,
              [](auto& self) { self.timePickerDidChange(); });
  connectWeak<GParamSpec*>(outlet("skinCollectionPopUp"), "notify::selected", weak,
                           [](auto& self) { self.skinCollectionPopUpDidChange(); });
  PellDatePicker::fromWidget(outlet("eventDatePicker"))->setOwnerAction([weak](PellDatePicker&) {
    if (auto self = weak.lock()) self->datePickerDidChange();
  });
}

// ---- Binding ----

void ZRVMainEditEventController::updateWithEvent(const ZRVEvent& event) {
  event_ = std::static_pointer_cast<ZRVEvent>(event.copy());
  validator_ = platform::make<ZRVMainEditEventValidator>(*event_);
  counter_ = platform::make<ZRVMainItemCounter>(*event_);
  counter_->updateWithCurrentDate(ZRVClock::now(), event_->date());
  updating_ = true;
  updateCounterLabels();
  updateDatePicker();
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
    monitor_ = ZRVEventMonitor::initLocal(
        ZRVEventMaskKeyDown, GTK_WIDGET(root),
        [weak](const ZRVMonitoredEvent& key) -> std::optional<ZRVMonitoredEvent> {
          auto self = weak.lock();
          if (!self || !self->event_) return key;
          // A key that closes the editor goes no further: the focused control
          // (the skin drop-down) would otherwise open its list over the list.
          if (key.keyCode == ZRVKeyCodeReturn) {
            // In the open calendar, Return picks the marked day.
            if (PellDatePicker::fromWidget(self->outlet("eventDatePicker"))->isCalendarFocused()) return key;
            // What the focused field shows counts, read or not.
            self->readTypedValues();
            // Like the accept button, which is disabled while the copy cannot be
            // saved.
            if (!self->validator_->isEventCanBeSaved(*self->event_)) return key;
            self->acceptButtonDidPressed();
            return std::nullopt;
          }
          if (key.keyCode == ZRVKeyCodeEscape) {
            self->escapePressed();
            return std::nullopt;
          }
          return key;
        });
    monitor_->start();
  }
  gtk_widget_grab_focus(outlet("eventNameTextField"));
}

void ZRVMainEditEventController::prepareForReuse() {
  updating_ = true;
  gtk_editable_set_text(GTK_EDITABLE(outlet("eventNameTextField")), "");
  gtk_entry_set_max_length(GTK_ENTRY(outlet("eventNameTextField")), kMaxNameLength);
  gtk_editable_set_text(GTK_EDITABLE(outlet("linkTextField")), "");
  updating_ = false;
  validator_ = nullptr;
  if (monitor_) monitor_->stop();
  static_cast<void>(closePopups());  // whether any was open does not matter here
  dismissAlert();
}

void ZRVMainEditEventController::updateCounterWithCurrentDate(platform::Date now) {
  if (!event_ || !counter_) return;
  counter_->updateWithCurrentDate(now, event_->date());
  updateCounterLabels();
}

// ---- Refreshers ----

void ZRVMainEditEventController::updateCounterLabels() {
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
  if (event_->link()) gtk_editable_set_text(GTK_EDITABLE(outlet("linkTextField")), event_->link()->c_str());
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
  gtk_widget_set_sensitive(outlet("prevSkinButton"), !pagerSkins_.empty() && selectedIndex_ > 0);
  gtk_widget_set_sensitive(outlet("nextSkinButton"), !pagerSkins_.empty() && selectedIndex_ + 1 < pagerSkins_.size());
}

void ZRVMainEditEventController::updateButtons() {
  if (!validator_ || !event_) return;
  gtk_widget_set_visible(outlet("deleteButton"), validator_->isEventCanBeDeleted(*event_));
  const bool canSave = validator_->isEventCanBeSaved(*event_);
  gtk_widget_set_sensitive(outlet("acceptButton"), canSave);
  gtk_widget_set_opacity(outlet("acceptButton"), canSave ? 1.0 : 0.3);
}

// ---- Control changes ----

void ZRVMainEditEventController::nameDidChange() {
  if (updating_ || !event_) return;
  event_->setName(std::string(gtk_editable_get_text(GTK_EDITABLE(outlet("eventNameTextField")))));
  updateButtons();
}

static_assert(ZRVMainEditEventController::kMaxNameLength == 256, "the name messages name the maximum");

void ZRVMainEditEventController::nameWillInsert(const char* text, int length) {
  if (updating_ || !event_) return;
  GtkWidget* field = outlet("eventNameTextField");
  const int maximum = gtk_entry_get_max_length(GTK_ENTRY(field));
  const glong shown = g_utf8_strlen(gtk_editable_get_text(GTK_EDITABLE(field)), -1);
  const glong inserted = g_utf8_strlen(text, length);
  if (maximum > 0 && shown + inserted > maximum)
    showFieldMessage(nameMessage_, maximum > kMaxNameLength ? kLongNameFullMessage : kNameCutMessage);
  else
    hideFieldMessage(nameMessage_);
}

void ZRVMainEditEventController::linkDidChange() {
  if (updating_ || !event_) return;
  hideFieldMessage(linkMessage_);
  // Text that is no web address leaves no link in the copy; a save then stops (linkCanBeSaved).
  event_->setLink(webAddressForText(gtk_editable_get_text(GTK_EDITABLE(outlet("linkTextField")))));
  updateButtons();
}

std::optional<std::string> ZRVMainEditEventController::webAddressForText(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos) return std::nullopt;
  const std::string trimmed(text.substr(first, text.find_last_not_of(" \t\n\r") - first + 1));
  // "example.com:8080" would read as the scheme "example.com": a scheme counts only before "//",
  // or as one of the schemes that have none.
  std::string address = trimmed;
  const char* scheme = g_uri_peek_scheme(trimmed.c_str());  // interned: not ours to free
  const bool named = scheme && (trimmed.find("://") != std::string::npos || g_strcmp0(scheme, "mailto") == 0 ||
                                g_strcmp0(scheme, "tel") == 0);
  if (!named) address = "https://" + trimmed;
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  bool web = true;
  const std::string uriScheme = g_uri_get_scheme(uri);
  if (uriScheme == "http" || uriScheme == "https") {
    // A host a browser can reach: a name with a dot, localhost, or an IP address.
    const char* host = g_uri_get_host(uri);
    const std::string_view h = host ? host : "";
    const bool dotted = h.find('.') != std::string_view::npos && h.front() != '.' && h.back() != '.';
    web = dotted || h == "localhost" || h.find(':') != std::string_view::npos;
  }
  g_uri_unref(uri);
  if (!web) return std::nullopt;
  return address;
}

void ZRVMainEditEventController::datePickerDidChange() {
  if (updating_ || !event_) return;
  auto* picker = PellDatePicker::fromWidget(outlet("eventDatePicker"));
  const platform::Date current = event_->date().value_or(ZRVClock::now());
  event_->setDate(DateUtilities::replaceDatePart(current, picker->date()));
  counter_->updateWithCurrentDate(ZRVClock::now(), event_->date());
  updateCounterLabels();
  if (picker->isPopoverShown()) picker->closePopover();
  updateButtons();
}

void ZRVMainEditEventController::timePickerDidChange() {
  if (updating_ || !event_) return;
  const platform::Date current = event_->date().value_or(ZRVClock::now());
  const auto hour = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(outlet("eventTimeHourSpinButton")));
  const auto minute = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(outlet("eventTimeMinuteSpinButton")));
  platform::DateComponents parts = DateUtilities::currentCalendar().components(
      platform::CalendarUnitYear | platform::CalendarUnitMonth | platform::CalendarUnitDay, current);
  parts.hour = hour;
  parts.minute = minute;
  parts.second = 0;
  if (auto time = DateUtilities::currentCalendar().dateFromComponents(parts))
    event_->setDate(DateUtilities::replaceTimePart(current, *time));
  counter_->updateWithCurrentDate(ZRVClock::now(), event_->date());
  updateCounterLabels();
  updateButtons();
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
}

void ZRVMainEditEventController::nextSkinButtonPressed() {
  if (!event_ || pagerSkins_.empty()) return;
  selectedIndex_ = std::min(selectedIndex_ + 1, pagerSkins_.size() - 1);
  event_->setSkinId(pagerSkins_[selectedIndex_]->uuid());
  gtk_stack_set_visible_child_name(GTK_STACK(outlet("pageControllerView")),
                                   pagerSkins_[selectedIndex_]->uuid().value_or("").c_str());
  updateSkinSwitchButtons();
  updateButtons();
}

void ZRVMainEditEventController::prevSkinButtonPressed() {
  if (!event_ || pagerSkins_.empty()) return;
  selectedIndex_ = selectedIndex_ > 0 ? selectedIndex_ - 1 : 0;
  event_->setSkinId(pagerSkins_[selectedIndex_]->uuid());
  gtk_stack_set_visible_child_name(GTK_STACK(outlet("pageControllerView")),
                                   pagerSkins_[selectedIndex_]->uuid().value_or("").c_str());
  updateSkinSwitchButtons();
  updateButtons();
}

// ---- Accept, cancel, delete ----

void ZRVMainEditEventController::acceptButtonDidPressed() {
  if (!event_ || !validator_) return;
  readTypedValues();
  if (!linkCanBeSaved()) return;
  send(validator_->isEventHasChanges(*event_) ? ZRVMainEditActionAccept : ZRVMainEditActionCancel);
}

void ZRVMainEditEventController::readTypedValues() {
  if (!event_) return;
  // Each reads its text only when it differs from what it holds, and tells the copy as the user's
  // own change would.
  gtk_spin_button_update(GTK_SPIN_BUTTON(outlet("eventTimeHourSpinButton")));
  gtk_spin_button_update(GTK_SPIN_BUTTON(outlet("eventTimeMinuteSpinButton")));
  PellDatePicker::fromWidget(outlet("eventDatePicker"))->readTypedText();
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
  if (closePopups()) return;
  readTypedValues();
  if (validator_->isEventHasChanges(*event_))
    askBeforeDropping();
  else
    cancelButtonDidPressed();
}

void ZRVMainEditEventController::askBeforeDropping() {
  // One alert at a time, whoever asked (the status item's click asks too).
  if (GtkWidget* shown = ZRVUnsavedDataAlertShown()) {
    gtk_window_present(GTK_WINDOW(shown));
    return;
  }
  GtkRoot* root = gtk_widget_get_root(view_);
  GtkWindow* window = root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
  focusBeforeAlert_ = ZRVFocusReturn(window, nullptr);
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
}

void ZRVMainEditEventController::alertDidEnd(int response) {
  if (!alert_) return;
  dismissAlert();
  // The keys go back to the panel, to the control that had them.
  std::exchange(focusBeforeAlert_, ZRVFocusReturn()).restore();
  // Only "Ok" drops the changes; any other answer goes on editing.
  if (response == ZRVAlertFirstButtonReturn) cancelButtonDidPressed();
}

void ZRVMainEditEventController::dismissAlert() {
  if (GtkWidget* alert = std::exchange(alert_, nullptr)) gtk_window_destroy(GTK_WINDOW(alert));
}

void ZRVMainEditEventController::deleteButtonDidPressed() { send(ZRVMainEditActionDelete); }

bool ZRVMainEditEventController::closePopups() {
  // The skin drop-down's list, the calendar and the messages are popovers of the editor's
  // controls: they must not outlive the editor on screen.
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
  for (GtkWidget* message : {nameMessage_, linkMessage_}) {
    if (message && gtk_widget_get_visible(message)) {
      hideFieldMessage(message);
      closed = true;
    }
  }
  return closed;
}

void ZRVMainEditEventController::send(ZRVMainEditAction action) {
  if (!event_) return;
  if (monitor_) monitor_->stop();
  static_cast<void>(closePopups());  // whether any was open does not matter here
  dismissAlert();
  auto self = std::static_pointer_cast<ZRVMainEditEventController>(shared_from_this());
  auto event = event_;
  if (editingDelegate_) {
    editingDelegate_(*this, action, event);
  } else if (!carryOut(*databaseManager_, action, *event)) {
    g_warning("The editor's action %llu did not reach the store", static_cast<unsigned long long>(action));
  }
}

bool ZRVMainEditEventController::carryOut(ZRVDatabaseManager& manager, ZRVMainEditAction action,
                                          const ZRVEvent& event) {
  switch (action) {
    case ZRVMainEditActionAccept: {
      auto copy = std::static_pointer_cast<ZRVEvent>(event.copy());
      if (copy->state() == ZRVEventStateAdding) copy->setCreatedAt(ZRVClock::now());
      copy->setState(ZRVEventStateActive);
      if (!manager.saveEvent(copy)) return false;
      // Only a skin the store has is reported.
      if (auto skin = manager.skinForEvent(*copy)) {
        if (auto collection = manager.collectionForSkin(*skin))
          ZRVAnalytics::sharedSink().logCustomEvent(
              "Skin selected", {{"skin", skin->name().value_or("")}, {"collection", collection->name().value_or("")}});
      }
      return true;
    }
    case ZRVMainEditActionCancel:
      if (event.state() != ZRVEventStateAdding) return manager.setState(ZRVEventStateActive, event);
      return manager.deleteEvent(event);
    case ZRVMainEditActionDelete:
      return manager.deleteEvent(event);
  }
  return false;
}
