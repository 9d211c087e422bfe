#pragma once

// ZRVMainViewDataSource: feeds the panel's event list from the view "events_view" through the
// database manager's events mappings, read on the main connection:
//
//   section 0  "events_complete_group"  always shown
//   section 1  "events_active_group"    always shown (an event being added sits at its top)
//   section 2  "events_archived_group"  shown only while it holds events, under a 30-point header
//
// Each row's kind (and with it its height) follows its event: the editor for an event being added
// or edited, completed, archived, and for an active event the whole days left now (0 Large, 1-30
// Medium, 31-60 Small, above 60 Tiny). The kind is chosen when the list loads, inserts, moves or
// reloads a row, never on a tick.
//
// Items: made from the list's reuse pools (registerItems() registers the seven kinds and the
// header), given the items delegate (the main view controller) for their buttons, bound to their
// event and the timer's ticks, and dimmed while any event is being added or edited (never the
// editor). The editor item hosts the event editor; its accept, cancel and delete come back here
// and are carried out on the store, one read-write transaction on the background connection each.
//
// Editors: the editor item of an event being added or edited is made and bound once, and kept for
// the event for as long as its edit is open (the database manager's openEdit(), kept in memory
// whatever file the store goes on with and whatever it holds): the list never gives it to
// another row nor to its pool (keepsItem), and the data source hands the same item back whenever
// the list asks for the event's row again (after a reload of the list, a move or a reload of the
// row), never binding it again. Its draft therefore lives in its editor, not in a row on screen. Its
// row is as high as the editor needs (ZRVMainEditCollectionViewItem::preferredHeight). A row the
// events view lists whose event does not read (a damaged page of the file) shows what the manager
// answers for it (ZRVDatabaseManager::eventShownForUnreadableRow): the open edit, with its editor,
// or the event as this run saved it; never a second row for the open edit.
//
// Skins: an item wears the picture of its event's skin. An event whose skin the store does not
// know (removed from the catalogue) or that has none wears the first skin of the first collection,
// as the editor does, or no picture when there are no skins. The analytics event "Skin selected" is
// reported only for a saved event whose skin and collection exist.
//
// The mappings move with the main connection: the owner (the main view controller) moves them on
// every "UIDatabaseConnectionDidUpdateNotification" through mappings(), in step with the list.
//
// The event the store did not take (ZRVDatabaseManager::unstoredEvent: "+" or a pencil refused for a
// reason the user was already told) is shown as the store would show it: a new one as the first row
// of the active section, above the mappings' rows; an edited one, with its editor, in place of its
// stored row. The data source takes the manager's one only when its owner asks
// (takeUnstoredEvent), so that the list's rows change in one batch with it; the mappings' index
// paths of the active section are then one row lower while a new one is shown (listIndexPath).
//
// Failure: an editor action that did not commit is reported by editCollectionViewItemDidAction()
// (and logged); the event then stays as stored and the list does not change.
// Threads: main thread only; the reads are synchronous on the main connection, the writes on the
// background connection.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DizEvozidiz/Extensions/Views/Utilities/DizEvozidizViewMappings.h"
#include "app/ZRVMainTimer.h"
#include "app/database/ZRVDatabaseManager.h"
#include "app/model/ZRVEvent.h"
#include "app/ui/ZRVMainCollectionViewItem.h"
#include "app/ui/ZRVMainEditCollectionViewItem.h"
#include "app/ui/list/ZRVListDataSource.h"
#include "app/ui/list/ZRVListView.h"
#include "platform/runtime/object.h"

class ZRVMainViewDataSource;
using ZRVMainViewDataSourcePtr = std::shared_ptr<ZRVMainViewDataSource>;

class ZRVMainViewDataSource : public platform::Object,
                              public ZRVListDataSource,
                              public ZRVMainEditCollectionViewItemDelegate {
  ZORVEL_CLASS(ZRVMainViewDataSource, platform::Object)

 public:
  static constexpr std::size_t kCompleteSection = 0;
  static constexpr std::size_t kActiveSection = 1;
  static constexpr std::size_t kArchivedSection = 2;

  // A data source over the manager's events mappings, brought up to date on the main connection.
  // The timer and the items delegate are held weakly.
  static ZRVMainViewDataSourcePtr create(ZRVDatabaseManager::Ptr databaseManager, std::weak_ptr<ZRVMainTimer> timer,
                                         std::weak_ptr<ZRVMainCollectionViewItemDelegate> itemsDelegate);

  const ZRVDatabaseManager::Ptr& databaseManager() const { return databaseManager_; }
  // The list's sections, for the owner to move with the main connection.
  DizEvozidizViewMappings& mappings() { return mappings_; }
  std::shared_ptr<ZRVMainTimer> timer() const { return timer_.lock(); }
  void setTimer(std::weak_ptr<ZRVMainTimer> timer) { timer_ = std::move(timer); }

  // Registers the seven item kinds (the editor hosting the event editor) and the archived header.
  void registerItems(ZRVListView& list);

  // The event shown at the row (null when there is none), and where an event is shown.
  std::shared_ptr<ZRVEvent> eventAtIndexPath(ZRVIndexPath indexPath) const;
  std::optional<ZRVIndexPath> indexPathForEvent(const ZRVEvent& event) const;

  // The row's kind ("" for a row that does not exist) and its height (0 then).
  std::string itemIdentifierForIndexPath(ZRVIndexPath indexPath) const;
  // The kind of an active event by the whole days left at ZRVClock::now().
  static std::string_view activeItemIdentifierForEvent(const ZRVEvent& event);
  double itemHeightForIndexPath(ZRVIndexPath indexPath) const;
  // Every row's height plus the line spacing of 1, and the archived header when it is shown.
  double contentHeight() const;

  // The picture an item shows for the event (borrowed; nullptr for none), see Skins above.
  GdkPaintable* skinPictureForEvent(const ZRVEvent& event) const;

  // The manager's event the store did not take becomes the one the list shows; how the list's rows
  // change for it (deleted and reloaded at their index paths before, inserted at those after).
  struct UnstoredChange {
    std::vector<ZRVIndexPath> deleted;
    std::vector<ZRVIndexPath> reloaded;
    std::vector<ZRVIndexPath> inserted;
  };
  UnstoredChange takeUnstoredEvent();
  // The list's index path of a row of the mappings (the active section's rows are one lower while a
  // new event the store did not take is shown above them).
  ZRVIndexPath listIndexPath(std::size_t section, std::size_t row) const;

  // Carries out an editor action on the store; false when it did not commit (`refusal`, when given,
  // then takes the store's refusal, which the editor says).
  [[nodiscard]] bool performEditAction(std::uint64_t action, const ZRVEvent& event,
                                       platform::ErrorPtr* refusal = nullptr);

  // ZRVMainEditCollectionViewItemDelegate
  void editCollectionViewItemDidAction(ZRVMainEditCollectionViewItem& item, std::uint64_t action,
                                       const std::shared_ptr<ZRVEvent>& event) override;

  // ZRVListDataSource
  std::size_t numberOfSections(ZRVListView& list) override;
  std::size_t numberOfItemsInSection(ZRVListView& list, std::size_t section) override;
  std::string itemIdentifier(ZRVListView& list, ZRVIndexPath indexPath) override;
  double itemHeight(ZRVListView& list, ZRVIndexPath indexPath) override;
  ZRVListItemPtr itemForIndexPath(ZRVListView& list, ZRVIndexPath indexPath) override;
  double headerHeight(ZRVListView& list, std::size_t section) override;
  ZRVListItemPtr headerForSection(ZRVListView& list, std::size_t section) override;
  // While an event is being added or edited only the editor's row takes the focus (the others are
  // dimmed).
  bool canFocusItem(ZRVListView& list, ZRVIndexPath indexPath) override;
  // A completed item's star particles stop when it is no longer shown; an editor whose event is no
  // longer being edited stops watching the keys.
  void didEndDisplayingItem(ZRVListView& list, ZRVListItem& item, ZRVIndexPath indexPath) override;
  // The editor of an event being added or edited (see Editors above).
  bool keepsItem(ZRVListView& list, ZRVListItem& item) override;
  // A kept editor's row is its event's, wherever that is now.
  std::optional<ZRVIndexPath> rowOfKeptItem(ZRVListView& list, ZRVListItem& item) override;

  // The editor item of the event being added or edited now, where the list has made it (null
  // otherwise).
  std::shared_ptr<ZRVMainEditCollectionViewItem> openEditor() const;

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  ZRVMainViewDataSource(Key, ZRVDatabaseManager::Ptr databaseManager, std::weak_ptr<ZRVMainTimer> timer,
                        std::weak_ptr<ZRVMainCollectionViewItemDelegate> itemsDelegate);

 private:
  ZRVDatabaseManager::Ptr databaseManager_;
  std::weak_ptr<ZRVMainTimer> timer_;
  std::weak_ptr<ZRVMainCollectionViewItemDelegate> itemsDelegate_;
  // The editor made for an event while it is being added or edited, and whether its edit is still
  // open (see Editors above).
  std::shared_ptr<ZRVMainEditCollectionViewItem> keptEditor(const ZRVEvent& event) const;
  bool isBeingEdited(const std::string& key) const;
  // Whether the list shows a new event the store did not take (as the first row of the active
  // section), and the mappings' index path of a list row (none for that event's row).
  bool showsUnstoredNewEvent() const { return unstored_ && unstored_->state() == ZRVEventStateAdding; }
  std::optional<DizIndexPath> mappingsIndexPath(ZRVIndexPath indexPath) const;
  // The stored event at the mappings' index path, or the unstored edit of it.
  std::shared_ptr<ZRVEvent> eventAtMappingsIndexPath(const DizIndexPath& indexPath) const;

  DizEvozidizViewMappings mappings_;
  // The event the store did not take, as the list shows it now (see takeUnstoredEvent).
  std::shared_ptr<ZRVEvent> unstored_;
  // The editors made, by their events' keys (held by the list; see Editors above).
  std::map<std::string, std::weak_ptr<ZRVMainEditCollectionViewItem>> editors_;
};
