/*
 * Shows the stored notification triggers in a list box, one row per trigger assembled from cells
 * of the preferences' layout file, lets the user edit copies of them, and writes the differences
 * back on Apply. load() builds the view, wires the buttons through weak holders and fills
 * triggers_. Each row's index equals its trigger's index in triggers_, which rowOfWidget and
 * cellControl rely on. Typed values are checked against maximumValueForUnit and refusals are kept
 * per trigger. On Apply, triggers_ is matched against the stored triggers by uuid, and changes,
 * additions and removals go through one read-write transaction before the delegate hears Accepted.
 */
#include "app/ui/ZRVPreferencesViewController.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "app/ui/ZRVLayout.h"

namespace {

// The controller edits the objects that copy() returns, cast back, and the manager's own triggers
// are only compared against them on Apply.
std::shared_ptr<ZRVOptionTrigger> copyOf(const ZRVOptionTrigger& trigger) {
  return std::static_pointer_cast<ZRVOptionTrigger>(trigger.copy());
}

// The cell `id` of the preferences' layout file, built anew.
GtkWidget* makeCell(const char* id) {
  GtkBuilder* builder = gtk_builder_new();
  const char* ids[] = {id, nullptr};
  GError* error = nullptr;
  const std::string path = ZRVLayoutPath("ZRVPreferencesViewController");
  GtkWidget* cell = nullptr;
  ZRVRegisterControlTypes();
  // On success the object is referenced before the builder is released, so the caller owns one
  // reference; makeRow drops it after appending. On failure a warning is logged and nullptr is
  // returned.
  if (gtk_builder_add_objects_from_resource(builder, path.c_str(), ids, &error))
    cell = GTK_WIDGET(g_object_ref(gtk_builder_get_object(builder, id)));
  else
    g_warning("The preferences' cell %s does not build: %s", id, error ? error->message : "");
  g_clear_error(&error);
  g_object_unref(builder);
  return cell;
}

// A control inside a cell, found by its widget name (the cell's outlet id).
GtkWidget* findNamed(GtkWidget* root, const char* name) {
  if (!root) return nullptr;
  // Depth-first and pre-order: the root is checked before its children, and the first match in
  // that order wins. A null root yields null.
  if (g_strcmp0(gtk_buildable_get_buildable_id(GTK_BUILDABLE(root)), name) == 0) return root;
  for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child))
    if (GtkWidget* found = findNamed(child, name)) return found;
  return nullptr;
}

}  // namespace

std::uint64_t ZRVPreferencesViewController::maximumValueForUnit(std::uint64_t unit) {
  // A hundred years in each unit: far enough ahead for any reminder, near enough that the
  // calendar arithmetic of the delivery date stays within its range.
  switch (unit) {
    case 4:
      return 100;
    case 8:
      return 100 * 12;
    case 16:
      return 36525;
    case 32:
      return 36525ull * 24;
    case 64:
      return 36525ull * 24 * 60;
    case 128:
      return 36525ull * 24 * 60 * 60;
    // Any other unit gives 0, so valueUpdated refuses every value in it, because a value must be
    // above 0 and at most the maximum.
    default:
      return 0;
  }
}

ZRVPreferencesViewController::ZRVPreferencesViewController(Key, ZRVDatabaseManager::Ptr databaseManager,
                                                           Delegate delegate)
    : databaseManager_(std::move(databaseManager)), delegate_(std::move(delegate)) {}

ZRVPreferencesViewController::~ZRVPreferencesViewController() {
  if (view_) g_object_unref(view_);
  if (builder_) g_object_unref(builder_);
}

ZRVPreferencesViewController::Ptr ZRVPreferencesViewController::create(ZRVDatabaseManager::Ptr databaseManager,
                                                                       Delegate delegate) {
  auto controller =
      platform::make<ZRVPreferencesViewController>(Key{}, std::move(databaseManager), std::move(delegate));
  // A layout that fails to load gives nullptr, not a half-built controller.
  if (!controller->load()) return nullptr;
  return controller;
}

bool ZRVPreferencesViewController::load() {
  builder_ = ZRVLoadLayout("ZRVPreferencesViewController");
  if (!builder_) return false;
  view_ = GTK_WIDGET(g_object_ref(gtk_builder_get_object(builder_, "view")));
  // Handlers hold the controller weakly, so they never keep it alive and do nothing once it is
  // gone.
  std::weak_ptr<ZRVPreferencesViewController> weak =
      std::static_pointer_cast<ZRVPreferencesViewController>(shared_from_this());
  using Holder = std::pair<std::weak_ptr<ZRVPreferencesViewController>, void (*)(ZRVPreferencesViewController&)>;
  // Each connection owns a heap Holder that the closure's destroy notifier frees when the handler
  // is disconnected or the widget is finalized.
  auto connect = [&](GtkWidget* widget, const char* signal, void (*action)(ZRVPreferencesViewController&)) {
    g_signal_connect_data(
        widget, signal, G_CALLBACK(+[](GtkWidget*, gpointer data) {
          auto* holder = static_cast<Holder*>(data);
          if (auto self = holder->first.lock()) holder->second(*self);
        }),
        new Holder(weak, action), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); },
        GConnectFlags(0));
  };
  connect(outlet("addTriggerButton"), "clicked", [](auto& self) { self.addTriggerButtonDidPressed(); });
  connect(outlet("removeTriggerButton"), "clicked", [](auto& self) { self.removeTriggerButtonDidPressed(); });
  // An empty message means no refusal and no duplicate stopped Apply, so a false result can only
  // come from a failed commit.
  connect(outlet("applyButton"), "clicked", [](auto& self) {
    // A refused value has told the user already, at its field.
    if (!self.applyButtonDidPressed() && self.valueMessage().empty())
      g_warning("The notification settings could not be stored");
  });
  connect(outlet("cancelButton"), "clicked", [](auto& self) { self.cancelButtonDidPressed(); });
  connect(outlet("tableView"), "selected-rows-changed", [](auto& self) { self.tableViewSelectionDidChange(); });
  fetchTriggers();
  // A freshly filled table has no selected row, so Remove starts insensitive.
  gtk_widget_set_sensitive(outlet("removeTriggerButton"), false);
  return true;
}

void ZRVPreferencesViewController::fetchTriggers() {
  triggers_.clear();
  for (const auto& trigger : databaseManager_->allTriggers()) triggers_.push_back(copyOf(*trigger));
  reloadRows();
}

void ZRVPreferencesViewController::reloadRows() {
  GtkListBox* table = GTK_LIST_BOX(outlet("tableView"));
  while (GtkListBoxRow* row = gtk_list_box_get_row_at_index(table, 0)) gtk_list_box_remove(table, GTK_WIDGET(row));
  // Row i shows triggers_[i]; each later insert or remove must touch both at the same index.
  for (const auto& trigger : triggers_) gtk_list_box_append(table, makeRow(trigger));
}

GtkWidget* ZRVPreferencesViewController::makeRow(const std::shared_ptr<ZRVOptionTrigger>& trigger) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  // A user trigger gets the editable unit pop-up and value field; a built-in one gets read-only
  // text.
  const bool user = trigger->type() == ZRVOptionTriggerTypeUser;
  for (const char* id : {"Enabled Cell", "Value Cell", user ? "Unit Cell User" : "Unit Cell System", "When Cell"}) {
    if (GtkWidget* cell = makeCell(id)) {
      gtk_box_append(GTK_BOX(row), cell);
      g_object_unref(cell);
    }
  }
  std::weak_ptr<ZRVPreferencesViewController> weak =
      std::static_pointer_cast<ZRVPreferencesViewController>(shared_from_this());
  // The toggle handler writes only into a trigger that still lives, so a removed row's trigger
  // expires and its late toggles are dropped.
  std::weak_ptr<ZRVOptionTrigger> weakTrigger = trigger;
  // Enabled.
  GtkWidget* check = findNamed(row, "checkButton");
  // Set before the handler is connected, so showing the stored state does not call setActive.
  gtk_check_button_set_active(GTK_CHECK_BUTTON(check), trigger->active());
  g_signal_connect_data(
      check, "toggled", G_CALLBACK(+[](GtkCheckButton* button, gpointer data) {
        if (auto t = static_cast<std::weak_ptr<ZRVOptionTrigger>*>(data)->lock())
          t->setActive(gtk_check_button_get_active(button));
      }),
      new std::weak_ptr<ZRVOptionTrigger>(weakTrigger),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<ZRVOptionTrigger>*>(data); }, GConnectFlags(0));
  // Unit (named as it reads after the value).
  const auto units = ZRVOptionTrigger::availableUnits();
  showUnitNames(row, *trigger);
  using Holder = std::weak_ptr<ZRVPreferencesViewController>;
  if (GtkWidget* popUp = findNamed(row, "unitPopUpButton")) {
    // A unit missing from availableUnits leaves the pop-up at index 0 while the trigger keeps its
    // unit until the user picks one.
    guint selected = 0;
    for (std::size_t i = 0; i < units.size(); ++i)
      if (units[i] == trigger->unit()) selected = guint(i);
    gtk_drop_down_set_selected(GTK_DROP_DOWN(popUp), selected);
    g_signal_connect_data(
        popUp, "notify::selected", G_CALLBACK(+[](GtkDropDown* dropDown, GParamSpec*, gpointer data) {
          auto self = static_cast<Holder*>(data)->lock();
          // While showUnitNames swaps the model, selection notifications are not user choices and
          // must not change the trigger.
          if (!self || self->namingUnits_) return;
          if (auto row = self->rowOfWidget(GTK_WIDGET(dropDown))) self->unitChanged(*row);
        }),
        new Holder(weak), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  }
  // Value.
  GtkWidget* value = findNamed(row, "valueTextField");
  gtk_editable_set_text(GTK_EDITABLE(value), std::to_string(trigger->value()).c_str());
  gtk_editable_set_editable(GTK_EDITABLE(value), user);
  gtk_widget_set_can_focus(value, user);
  // A built-in trigger's value is plain text, not a field that looks as if it could be typed in.
  if (!user) gtk_widget_add_css_class(value, "readOnlyField");
  g_signal_connect_data(
      value, "activate", G_CALLBACK(+[](GtkWidget* entry, gpointer data) {
        auto self = static_cast<Holder*>(data)->lock();
        if (!self) return;
        if (auto row = self->rowOfWidget(entry))
          static_cast<void>(self->valueUpdated(*row));  // a refusal is shown at the field
      }),
      new Holder(weak), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  // Editing also ends when the focus leaves the field (Tab, a click elsewhere): what was typed is taken.
  GtkEventController* focus = gtk_event_controller_focus_new();
  g_signal_connect_data(
      focus, "leave", G_CALLBACK(+[](GtkEventControllerFocus* controller, gpointer data) {
        auto self = static_cast<Holder*>(data)->lock();
        GtkWidget* entry = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller));
        if (!self) return;
        // Only a field whose text differs from the kept value is taken, so tabbing through an
        // untouched field neither re-checks it nor clears its refusal.
        if (auto row = self->rowOfWidget(entry); row && self->isValueEdited(*row))
          static_cast<void>(self->valueUpdated(*row));  // a refusal is shown at the field
      }),
      new Holder(weak), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  gtk_widget_add_controller(value, focus);
  // When.
  gtk_label_set_text(GTK_LABEL(findNamed(row, "whenTextField")), "before");
  return row;
}

void ZRVPreferencesViewController::showUnitNames(GtkWidget* row, const ZRVOptionTrigger& trigger) {
  const auto units = ZRVOptionTrigger::availableUnits();
  // Unit names depend on the value, so they are rebuilt here whenever a row's value or unit
  // changes.
  if (GtkWidget* unitText = findNamed(row, "unitSystemTextField"))
    gtk_label_set_text(GTK_LABEL(unitText),
                       ZRVOptionTrigger::nameForUnit(trigger.unit(), trigger.value()).value_or("").c_str());
  GtkWidget* popUp = findNamed(row, "unitPopUpButton");
  if (!popUp) return;
  GListModel* shown = gtk_drop_down_get_model(GTK_DROP_DOWN(popUp));
  // Compares the shown names item by item and replaces the model only when one differs, which
  // avoids a model swap on every edit.
  bool same = shown && g_list_model_get_n_items(shown) == units.size() && GTK_IS_STRING_LIST(shown);
  for (std::size_t i = 0; same && i < units.size(); ++i)
    same = ZRVOptionTrigger::nameForUnit(units[i], trigger.value()).value_or("") ==
           gtk_string_list_get_string(GTK_STRING_LIST(shown), guint(i));
  if (same) return;
  GtkStringList* names = gtk_string_list_new(nullptr);
  for (std::uint64_t unit : units)
    gtk_string_list_append(names, ZRVOptionTrigger::nameForUnit(unit, trigger.value()).value_or("").c_str());
  // The new names keep the unit chosen; the change of model is no choice of the user's.
  const guint selected = gtk_drop_down_get_selected(GTK_DROP_DOWN(popUp));
  namingUnits_ = true;
  gtk_drop_down_set_model(GTK_DROP_DOWN(popUp), G_LIST_MODEL(names));
  gtk_drop_down_set_selected(GTK_DROP_DOWN(popUp), selected);
  namingUnits_ = false;
  // The drop-down holds its own reference to the model, so the local one is released.
  g_object_unref(names);
}

void ZRVPreferencesViewController::unitChanged(std::size_t row) {
  GtkWidget* popUp = cellControl(row, "unitPopUpButton");
  const auto units = ZRVOptionTrigger::availableUnits();
  // A missing pop-up, a row beyond triggers_ or an index past the units all return without a
  // change.
  const guint index = popUp ? gtk_drop_down_get_selected(GTK_DROP_DOWN(popUp)) : GTK_INVALID_LIST_POSITION;
  if (row >= triggers_.size() || index >= units.size()) return;
  auto& trigger = triggers_[row];
  // A value the new unit cannot express is brought down to its largest, and the field shows it.
  const std::uint64_t value = trigger->value();
  trigger->setUnit(units[index]);
  // For example, a value of 500 moved to unit 4, whose maximum is 100, becomes 100, and the field
  // is rewritten because the value changed.
  trigger->setValue(std::min(value, maximumValueForUnit(units[index])));
  GtkWidget* field = cellControl(row, "valueTextField");
  if (field && trigger->value() != value)
    gtk_editable_set_text(GTK_EDITABLE(field), std::to_string(trigger->value()).c_str());
  // The value may have changed, so the names are refreshed. The message is rebuilt because a new
  // unit can create or resolve a duplicate.
  showUnitNames(GTK_WIDGET(gtk_list_box_get_row_at_index(GTK_LIST_BOX(outlet("tableView")), int(row))), *trigger);
  showValueMessage();
}

std::optional<std::size_t> ZRVPreferencesViewController::rowOfWidget(GtkWidget* widget) const {
  GtkWidget* row = gtk_widget_get_ancestor(widget, GTK_TYPE_LIST_BOX_ROW);
  if (!row) return std::nullopt;
  // A widget outside any list row gives nullopt.
  return std::size_t(gtk_list_box_row_get_index(GTK_LIST_BOX_ROW(row)));
}

GtkWidget* ZRVPreferencesViewController::cellControl(std::size_t row, const char* name) const {
  GtkListBoxRow* listRow = gtk_list_box_get_row_at_index(GTK_LIST_BOX(outlet("tableView")), int(row));
  return listRow ? findNamed(GTK_WIDGET(listRow), name) : nullptr;
}

void ZRVPreferencesViewController::selectRow(std::optional<std::size_t> row) {
  GtkListBox* table = GTK_LIST_BOX(outlet("tableView"));
  if (!row) {
    gtk_list_box_unselect_all(table);
  } else {
    gtk_list_box_select_row(table, gtk_list_box_get_row_at_index(table, int(*row)));
  }
  tableViewSelectionDidChange();
}

void ZRVPreferencesViewController::tableViewSelectionDidChange() {
  GtkListBoxRow* selected = gtk_list_box_get_selected_row(GTK_LIST_BOX(outlet("tableView")));
  bool removable = false;
  if (selected) {
    const auto index = std::size_t(gtk_list_box_row_get_index(selected));
    // Only user triggers can be removed. A selected row with no matching trigger leaves the button
    // off.
    removable = index < triggers_.size() && triggers_[index]->type() == ZRVOptionTriggerTypeUser;
  }
  gtk_widget_set_sensitive(outlet("removeTriggerButton"), removable);
}

void ZRVPreferencesViewController::addTriggerButtonDidPressed() {
  // A new user trigger, active, with value 1 in unit 16, goes to the front of both triggers_ and
  // the table so their indices stay aligned.
  auto trigger = ZRVOptionTrigger::triggerWithUnit(16, 1, ZRVOptionTriggerTypeUser, true);
  triggers_.insert(triggers_.begin(), trigger);
  gtk_list_box_insert(GTK_LIST_BOX(outlet("tableView")), makeRow(trigger), 0);
  showValueMessage();
  // The new row is the first: the table shows it whole once it has been laid out with it.
  GtkWidget* scrollView = outlet("tableScrollView");
  // Scrolled to the top now, and once more by a one-shot tick callback on the next frame, after
  // the new row has been laid out.
  gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrollView)), 0);
  gtk_widget_add_tick_callback(
      scrollView,
      [](GtkWidget* widget, GdkFrameClock*, gpointer) -> gboolean {
        gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(widget)), 0);
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

void ZRVPreferencesViewController::removeTriggerButtonDidPressed() {
  GtkListBox* table = GTK_LIST_BOX(outlet("tableView"));
  GtkListBoxRow* selected = gtk_list_box_get_selected_row(table);
  if (!selected) return;
  const auto index = std::size_t(gtk_list_box_row_get_index(selected));
  // Built-in triggers are never removed, even if their row is selected.
  if (index >= triggers_.size() || triggers_[index]->type() != ZRVOptionTriggerTypeUser) return;
  // Erased from triggers_ and the table at the same index to keep them aligned.
  triggers_.erase(triggers_.begin() + std::ptrdiff_t(index));
  gtk_list_box_remove(table, GTK_WIDGET(selected));
  tableViewSelectionDidChange();
  // Its refusal goes with it, and it may have been one of two alike.
  showValueMessage();
}

// True only for a user row whose text differs from the decimal form of the kept value; "07"
// against 7 counts as edited.
bool ZRVPreferencesViewController::isValueEdited(std::size_t row) const {
  GtkWidget* field = cellControl(row, "valueTextField");
  return field && row < triggers_.size() && triggers_[row]->type() == ZRVOptionTriggerTypeUser &&
         gtk_editable_get_text(GTK_EDITABLE(field)) != std::to_string(triggers_[row]->value());
}

bool ZRVPreferencesViewController::valueUpdated(std::size_t row) {
  if (row >= triggers_.size()) return true;
  auto& trigger = triggers_[row];
  GtkWidget* field = cellControl(row, "valueTextField");
  if (!field || trigger->type() != ZRVOptionTriggerTypeUser) return true;
  const std::string text = gtk_editable_get_text(GTK_EDITABLE(field));
  std::uint64_t value = 0;
  // The whole text must parse: "12a" stops at 'a', and "" or "-3" gives an error, so both are
  // refused, as is "0".
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  const std::uint64_t maximum = maximumValueForUnit(trigger->unit());
  const bool taken = error == std::errc() && end == text.data() + text.size() && value > 0 && value <= maximum;
  // A row's refusal lasts until a value of that row is taken (or the row goes).
  std::erase_if(refusals_, [&](const Refusal& r) { return r.trigger.expired() || r.trigger.lock() == trigger; });
  std::string refusal;
  if (taken) {
    trigger->setValue(value);
  } else {
    refusal = "Enter a whole number from 1 to " + std::to_string(maximum) + " " +
              ZRVOptionTrigger::nameForUnit(trigger->unit()).value_or("") + ".";
    // Stored as unseen, so the next Apply stops once to show it.
    refusals_.push_back({trigger, refusal, false});
  }
  gtk_widget_set_tooltip_text(field, taken ? nullptr : refusal.c_str());
  // The field is reset to the kept value either way; refused text is replaced by the previous
  // value, and the reason goes in the tooltip and the message.
  gtk_editable_set_text(GTK_EDITABLE(field), std::to_string(trigger->value()).c_str());
  showUnitNames(gtk_widget_get_ancestor(field, GTK_TYPE_LIST_BOX_ROW), *trigger);
  showValueMessage();
  return taken;
}

// Checks every pair; a pair of two built-in triggers is skipped. Only the first duplicate found is
// reported.
std::string ZRVPreferencesViewController::sameTriggersMessage() const {
  // Two alike that the user can tell apart again: at least one of them theirs.
  for (std::size_t i = 0; i < triggers_.size(); ++i)
    for (std::size_t j = i + 1; j < triggers_.size(); ++j) {
      const auto& a = *triggers_[i];
      const auto& b = *triggers_[j];
      if (a.value() != b.value() || a.unit() != b.unit()) continue;
      if (a.type() != ZRVOptionTriggerTypeUser && b.type() != ZRVOptionTriggerTypeUser) continue;
      return "There are two notifications " + std::to_string(a.value()) + " " +
             ZRVOptionTrigger::nameForUnit(a.unit(), a.value()).value_or("") + " before: change or remove one of them.";
    }
  return {};
}

void ZRVPreferencesViewController::showValueMessage() {
  std::erase_if(refusals_, [](const Refusal& r) { return r.trigger.expired(); });
  // Only the latest refusal is shown, followed by the duplicate message if there is one.
  valueMessage_ = refusals_.empty() ? std::string() : refusals_.back().message;
  if (const std::string same = sameTriggersMessage(); !same.empty())
    valueMessage_ += (valueMessage_.empty() ? "" : "\n") + same;
  if (GtkWidget* label = outlet("valueMessageLabel")) {
    gtk_label_set_text(GTK_LABEL(label), valueMessage_.c_str());
    gtk_widget_set_visible(label, !valueMessage_.empty());
  }
}

bool ZRVPreferencesViewController::applyButtonDidPressed() {
  // What the fields show counts, whether or not their editing has ended yet.
  for (std::size_t row = 0; row < triggers_.size(); ++row) {
    // Every edited row is checked. A refused row takes the focus, and the loop still goes on to
    // the rows after it.
    if (!isValueEdited(row) || valueUpdated(row)) continue;
    gtk_widget_grab_focus(cellControl(row, "valueTextField"));
  }
  // A refusal (here, or when the focus left a field on the way to Apply) is seen first: the next
  // Apply stores what the field shows again.
  bool unseen = false;
  // Marks every refusal seen and stops if any was unseen. A second Apply with the same refusals
  // goes on and stores the kept values the fields now show.
  for (auto& refusal : refusals_) unseen |= !std::exchange(refusal.seen, true);
  if (unseen) return false;
  // Two notifications alike are refused until one of them is changed or removed.
  if (!sameTriggersMessage().empty()) {
    showValueMessage();
    return false;
  }
  // Stored triggers left unmatched after the loop are the ones the user removed.
  auto remaining = databaseManager_->allTriggers();
  std::vector<std::shared_ptr<ZRVOptionTrigger>> changed;
  std::vector<std::shared_ptr<ZRVOptionTrigger>> added;
  for (const auto& trigger : triggers_) {
    auto found = std::find_if(remaining.begin(), remaining.end(),
                              [&](const auto& stored) { return stored->uuid() == trigger->uuid(); });
    // A uuid not in the store means a trigger added in this window.
    if (found == remaining.end()) {
      added.push_back(copyOf(*trigger));
      continue;
    }
    const auto& stored = *found;
    // Only value, unit and active are compared; a trigger equal in all three is not written.
    if (stored->value() != trigger->value() || stored->unit() != trigger->unit() ||
        stored->active() != trigger->active())
      changed.push_back(copyOf(*trigger));
    remaining.erase(found);
  }
  // All writes and removals share one transaction. If it fails, false is returned and the delegate
  // is not told.
  const bool committed =
      databaseManager_->backgroundDatabaseConnection()->readWriteWithBlock([&](DizEvozidizReadWriteTransaction& t) {
        for (const auto* list : {&changed, &added})
          for (const auto& trigger : *list)
            t.setObject(platform::Value(trigger), *trigger->uuid(), ZRVOptionsCollection);
        for (const auto& trigger : remaining) t.removeObjectForKey(*trigger->uuid(), ZRVOptionsCollection);
      });
  if (!committed) return false;
  // The delegate hears Accepted only after a successful commit.
  if (delegate_) delegate_(*this, Outcome::Accepted);
  return true;
}

void ZRVPreferencesViewController::cancelButtonDidPressed() {
  if (delegate_) delegate_(*this, Outcome::Cancelled);
}
