#pragma once

// The preferences screen: the list of notification triggers. Built-in triggers can be switched on
// and off; triggers the user added can also have their value and unit changed and be removed. The
// screen works on copies of the stored triggers; Apply writes the differences in one read-write
// transaction (changed and added triggers stored, removed ones deleted), Cancel drops the copies.
//
// A value field's text is taken when its editing ends: Return, the focus leaving it (Tab, a click
// elsewhere), or Apply, which first takes what every field shows. A value must be a whole number
// from 1 to the most the unit allows (100 years, or as long in the other units) so that a
// notification's date can still be computed; anything else is refused with a message under the
// list (valueMessageLabel) and the field shows the previous value again. The refusal lasts until a
// value of that row is taken (the message then goes) or the row is removed; the first Apply while
// one lasts stores nothing, so that the user sees the message before the sheet closes, and the next
// Apply stores what the fields show. Two notifications with the same value and unit (one of them
// the user's) are told under the list as long as they are alike, and Apply stores nothing while
// they are.
//
// Units read as they do after the value: "1 day before", "2 days before" (the unit's drop-down and
// label change with the value).
//
// Failure: applyButtonDidPressed() answers false when nothing was stored: a typed value was refused
// or two notifications are alike (the message says why; the sheet stays), or the transaction did
// not commit. The delegate is then not told and the working list stays for another try.
// Threads: main thread only; the transaction runs synchronously on the background connection.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/database/ZRVDatabaseManager.h"
#include "app/model/ZRVOption.h"
#include "platform/runtime/object.h"

class ZRVPreferencesViewController : public platform::Object {
  ZORVEL_CLASS(ZRVPreferencesViewController, platform::Object)

 public:
  using Ptr = std::shared_ptr<ZRVPreferencesViewController>;
  enum class Outcome { Accepted, Cancelled };
  using Delegate = std::function<void(ZRVPreferencesViewController&, Outcome)>;

  // The largest value a trigger may have in a unit (4 years, 8 months, 16 days, 32 hours, 64 minutes,
  // 128 seconds); 0 for an unknown unit.
  static std::uint64_t maximumValueForUnit(std::uint64_t unit);

  // Loads the screen and fetches the triggers; null when the layout file does not build.
  static Ptr create(ZRVDatabaseManager::Ptr databaseManager, Delegate delegate = nullptr);
  ~ZRVPreferencesViewController() override;

  GtkWidget* view() const { return view_; }
  GtkWidget* outlet(const char* name) const { return GTK_WIDGET(gtk_builder_get_object(builder_, name)); }
  const std::vector<std::shared_ptr<ZRVOptionTrigger>>& triggers() const { return triggers_; }
  // A cell's control in a row ("checkButton", "unitPopUpButton", "unitSystemTextField",
  // "valueTextField", "whenTextField"); null when the row has no such cell.
  GtkWidget* cellControl(std::size_t row, const char* name) const;
  // The message under the list: why the last refused value of a row that has not taken one since
  // was refused, and which notifications are alike; empty when there is nothing to say.
  const std::string& valueMessage() const { return valueMessage_; }

  void selectRow(std::optional<std::size_t> row);
  void addTriggerButtonDidPressed();
  void removeTriggerButtonDidPressed();
  [[nodiscard]] bool applyButtonDidPressed();
  void cancelButtonDidPressed();
  // The value cell of `row` finished editing with its current text; false when the text was refused.
  [[nodiscard]] bool valueUpdated(std::size_t row);

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  ZRVPreferencesViewController(Key, ZRVDatabaseManager::Ptr databaseManager, Delegate delegate);

 private:
  struct Row;
  bool load();
  void fetchTriggers();
  void reloadRows();
  GtkWidget* makeRow(const std::shared_ptr<ZRVOptionTrigger>& trigger);
  void tableViewSelectionDidChange();
  std::optional<std::size_t> rowOfWidget(GtkWidget* widget) const;
  // Whether the value field of `row` (a user trigger's) shows something other than its value.
  bool isValueEdited(std::size_t row) const;
  // Makes valueMessage_ from the refusals and the notifications alike, and shows it under the list
  // (hidden when empty).
  void showValueMessage();
  // "There are two notifications ... before" for the first two alike; empty when none are.
  std::string sameTriggersMessage() const;
  // Names the units of the row's cells as they read after the trigger's value.
  void showUnitNames(GtkWidget* row, const ZRVOptionTrigger& trigger);
  // The unit drop-down of `row` chose another unit.
  void unitChanged(std::size_t row);

  ZRVDatabaseManager::Ptr databaseManager_;
  Delegate delegate_;
  GtkBuilder* builder_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::vector<std::shared_ptr<ZRVOptionTrigger>> triggers_;
  std::string valueMessage_;
  // The values refused, oldest first, one per row whose value has not been taken since; `seen` once
  // an Apply has stopped for it.
  struct Refusal {
    std::weak_ptr<ZRVOptionTrigger> trigger;
    std::string message;
    bool seen = false;
  };
  std::vector<Refusal> refusals_;
  // Set while showUnitNames() replaces a drop-down's names (no choice of the user's).
  bool namingUnits_ = false;
};
