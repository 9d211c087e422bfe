#pragma once

// ZRVMainEditCollectionViewItem: the list item of an event being added (state 0) or edited (state
// 1). Made with makeWithEditor(), it hosts the event editor (ZRVMainEditEventController): binding
// the item binds the editor to a copy of the event, the editor's countdown follows the main
// timer's ticks, and the editor's accept, cancel and delete go to the item's editing delegate (the
// list's data source), which carries them out on the store. The name field takes the keyboard
// focus when the item appears after binding (after a draft put back, with the caret at the end of
// the name and nothing selected: ZRVMainEditEventController::giveKeysToName). Made with
// makeWithIdentifier() (no database manager) it is only a shell that shows the event's name. It is
// never dimmed. Row height 236, or the editor's preferredHeight() while messages under its fields
// need more (told to the action delegate as a height change).
//
// The item and its editor are the event's for as long as it is being edited: the list's data source
// keeps the item (ZRVListDataSource::keepsItem) and hands it back for the event's row, so what the
// editor holds (its draft: its copy of the event, the text of its fields, read or not, its messages,
// the skin chosen, the focus and caret) stays when the row leaves sight and comes back, and when
// the list changes around it. The draft the store keeps of the event (ZRVDatabaseManager::keepDraft:
// the editor keeps it as the user edits, and when the panel closes or Zorvel quits with it open)
// goes back into the editor when the item is bound.
//
// Threads: main thread only.

#include <cstdint>
#include <memory>
#include <optional>

#include "app/database/ZRVDatabaseManager.h"
#include "app/ui/ZRVMainCollectionViewItem.h"
#include "app/ui/ZRVMainEditEventController.h"

class ZRVMainEditCollectionViewItem;

// Receives the editor item's accept (0), cancel (1) and delete (2) with the editor's working copy.
class ZRVMainEditCollectionViewItemDelegate {
 public:
  virtual ~ZRVMainEditCollectionViewItemDelegate() = default;
  virtual void editCollectionViewItemDidAction(ZRVMainEditCollectionViewItem& item, std::uint64_t action,
                                               const std::shared_ptr<ZRVEvent>& event) = 0;
};

class ZRVMainEditCollectionViewItem : public ZRVMainCollectionViewItem {
  ZORVEL_CLASS(ZRVMainEditCollectionViewItem, ZRVMainCollectionViewItem)

 public:
  static std::optional<double> height() { return 236; }
  // The height the row needs now (height(), or more while the editor's messages need it).
  double preferredHeight() const { return editor_ ? editor_->preferredHeight() : *height(); }

  // An item hosting the editor over the database manager; nullptr when the editor's layout file
  // does not build.
  static std::shared_ptr<ZRVMainEditCollectionViewItem> makeWithEditor(ZRVDatabaseManager::Ptr databaseManager);

  // The hosted editor (nullptr for the shell).
  const ZRVMainEditEventController::Ptr& editor() const { return editor_; }
  // Held weakly.
  void setEditingDelegate(std::weak_ptr<ZRVMainEditCollectionViewItemDelegate> delegate) {
    editingDelegate_ = std::move(delegate);
  }

  void updateWithEvent(const std::shared_ptr<ZRVEvent>& event, const std::shared_ptr<ZRVMainTimer>& timer) override;
  // The editor's countdown, from the current date.
  void updateCounterLabels() override;
  void prepareForReuse() override;

 protected:
  void viewDidLoad() override;

 private:
  ZRVMainEditCollectionViewItem() : ZRVMainCollectionViewItem(ZRVMainEditItemIdentifier, false) {}

  ZRVDatabaseManager::Ptr databaseManager_;
  ZRVMainEditEventController::Ptr editor_;
  std::weak_ptr<ZRVMainEditCollectionViewItemDelegate> editingDelegate_;
  // Set by binding: the name field takes the focus when the item next appears.
  bool focusOnAppearing_ = false;
};
