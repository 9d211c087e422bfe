/*
 * Feeds the event list from the events view's mappings, read on the database manager's main
 * connection, and builds, sizes and dims one item per row. One event the store did not take
 * (unstored_) is layered over the mappings: a new one as an extra first row of the active section,
 * an edited one in place of its stored row, so list and mapping index paths differ by one there.
 * Editor items are recorded by event key in editors_ and handed back, never rebound, while their
 * event's edit is open; keepsItem decides that and prunes stale entries. Editor actions come back
 * through editCollectionViewItemDidAction and are carried out on the store.
 */
#include "app/ui/ZRVMainViewDataSource.h"

#include <algorithm>
#include <string>

#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewTransaction.h"
#include "app/DateUtilities.h"
#include "app/ZRVClock.h"
#include "app/ZRVLogManager.h"
#include "app/model/ZRVCollection.h"
#include "app/model/ZRVSkin.h"
#include "app/ui/ZRVImages.h"
#include "app/ui/ZRVMainArchivedSectionHeaderView.h"
#include "app/ui/ZRVMainCompletedCollectionViewItem.h"

namespace {

constexpr std::string_view kDataSourceClassName = "ZRVMainViewDataSource";

// Renders a name set for the log: a null set gives "(null)", an empty one "{}", and {"a","b"}
// gives "{a, b}", since a comma goes in only once text holds more than the opening brace.
std::string namesText(const std::optional<ZRVSyncableObject::NameSet>& names) {
  if (!names) return "(null)";
  std::string text = "{";
  for (const auto& name : *names) text += (text.size() > 1 ? ", " : "") + name;
  return text + "}";
}

// The events view extension of the transaction, or null when it is absent or not a view
// transaction; callers then find no rows.
std::shared_ptr<DizEvozidizViewTransaction> eventsView(DizEvozidizReadTransaction& transaction) {
  return std::dynamic_pointer_cast<DizEvozidizViewTransaction>(transaction.ext(ZRVEventsViewName));
}

}  // namespace

ZRVMainViewDataSourcePtr ZRVMainViewDataSource::create(ZRVDatabaseManager::Ptr databaseManager,
                                                       std::weak_ptr<ZRVMainTimer> timer,
                                                       std::weak_ptr<ZRVMainCollectionViewItemDelegate> itemsDelegate) {
  auto dataSource = platform::make<ZRVMainViewDataSource>(Key{}, std::move(databaseManager), std::move(timer),
                                                          std::move(itemsDelegate));
  // Brings the mappings to the main connection's current state before the list asks anything, so
  // section and row counts match the store from the first query.
  dataSource->databaseManager_->mainDatabaseConnection()->readWithBlock(
      [&](DizEvozidizReadTransaction& transaction) { dataSource->mappings_.updateWithTransaction(transaction); });
  // Starts from the manager's current unstored event, so a later takeUnstoredEvent reports a
  // change only when the manager's one differs from this.
  dataSource->unstored_ = dataSource->databaseManager_->unstoredEvent();
  return dataSource;
}

ZRVMainViewDataSource::ZRVMainViewDataSource(Key, ZRVDatabaseManager::Ptr databaseManager,
                                             std::weak_ptr<ZRVMainTimer> timer,
                                             std::weak_ptr<ZRVMainCollectionViewItemDelegate> itemsDelegate)
    : databaseManager_(std::move(databaseManager)),
      timer_(std::move(timer)),
      itemsDelegate_(std::move(itemsDelegate)),
      mappings_(ZRVDatabaseManager::eventsMappings()) {}

void ZRVMainViewDataSource::registerItems(ZRVListView& list) {
  // Held weakly, so the editor factory does not keep the manager alive and makes no item once it
  // is gone.
  std::weak_ptr<ZRVDatabaseManager> manager = databaseManager_;
  list.registerItem(std::string(ZRVMainEditItemIdentifier), [manager]() -> ZRVListItemPtr {
    auto strong = manager.lock();
    return strong ? ZRVMainEditCollectionViewItem::makeWithEditor(strong) : nullptr;
  });
  for (std::string_view id : {ZRVMainCompletedItemIdentifier, ZRVMainArchivedItemIdentifier, ZRVMainLargeItemIdentifier,
                              ZRVMainMediumItemIdentifier, ZRVMainSmallItemIdentifier, ZRVMainTinyItemIdentifier}) {
    // One factory per identifier, each passing its own identifier to makeWithIdentifier.
    list.registerItem(std::string(id), [id] { return ZRVMainCollectionViewItem::makeWithIdentifier(id); });
  }
  list.registerItem(std::string(ZRVMainArchivedSectionHeaderIdentifier),
                    [] { return ZRVMainArchivedSectionHeaderView::makeLoaded(); });
}

// ---- Looking up ----

std::optional<DizIndexPath> ZRVMainViewDataSource::mappingsIndexPath(ZRVIndexPath indexPath) const {
  // Outside the active section, or with no unstored new event, list and mapping paths are the
  // same. With one shown, list (1,3) maps to mappings (1,2), and list (1,0) has no mapping row.
  if (!showsUnstoredNewEvent() || indexPath.section != kActiveSection)
    return DizIndexPath{indexPath.section, indexPath.item};
  if (indexPath.item == 0) return std::nullopt;
  return DizIndexPath{indexPath.section, indexPath.item - 1};
}

ZRVIndexPath ZRVMainViewDataSource::listIndexPath(std::size_t section, std::size_t row) const {
  // The inverse of mappingsIndexPath: with an unstored new event shown, mappings (1,2) becomes
  // list (1,3); other sections pass through.
  return {section, row + (showsUnstoredNewEvent() && section == kActiveSection ? 1 : 0)};
}

std::shared_ptr<ZRVEvent> ZRVMainViewDataSource::eventAtMappingsIndexPath(const DizIndexPath& indexPath) const {
  std::shared_ptr<ZRVEvent> event;
  std::string unreadable;
  databaseManager_->mainDatabaseConnection()->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    auto view = eventsView(transaction);
    if (!view) return;
    event = view->objectAtIndexPath(indexPath, &mappings_).as<ZRVEvent>();
    // A row listed whose event does not read (a damaged page of the file on the way to it).
    std::string collection;
    // The key is fetched only when the row's object did not read; if the view cannot give a key
    // either, the key is cleared so no fallback event is asked for.
    if (!event && !view->getKey(&unreadable, &collection, indexPath, &mappings_)) unreadable.clear();
  });
  // Its open edit, or the event as this run saved it: never a row without an event.
  if (!event && !unreadable.empty()) return databaseManager_->eventShownForUnreadableRow(unreadable);
  // An edit the store did not take shows in place of the stored event.
  if (event && unstored_ && unstored_->state() == ZRVEventStateEditing && unstored_->uuid() == event->uuid())
    return unstored_;
  return event;
}

std::shared_ptr<ZRVEvent> ZRVMainViewDataSource::eventAtIndexPath(ZRVIndexPath indexPath) const {
  const std::optional<DizIndexPath> stored = mappingsIndexPath(indexPath);
  // The unstored new event's row has no mapping path, so it shows unstored_ itself.
  if (!stored) return unstored_;
  return eventAtMappingsIndexPath(*stored);
}

std::optional<ZRVIndexPath> ZRVMainViewDataSource::indexPathForEvent(const ZRVEvent& event) const {
  // An event without a key cannot be looked up in the view, so it has no row.
  if (!event.uuid()) return std::nullopt;
  // The unstored new event always sits at row 0 of the active section, not in the mappings.
  if (showsUnstoredNewEvent() && unstored_->uuid() == event.uuid()) return ZRVIndexPath{kActiveSection, 0};
  std::optional<DizIndexPath> found;
  databaseManager_->mainDatabaseConnection()->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    if (auto view = eventsView(transaction))
      found = view->indexPathForKey(*event.uuid(), ZRVEventsCollection, &mappings_);
  });
  if (!found) return std::nullopt;
  // Shifts a found active row down one while the unstored new event occupies row 0.
  return listIndexPath(found->section, found->row);
}

ZRVMainViewDataSource::UnstoredChange ZRVMainViewDataSource::takeUnstoredEvent() {
  UnstoredChange change;
  std::shared_ptr<ZRVEvent> now = databaseManager_->unstoredEvent();
  // Same pointer as already shown: nothing to change, all three lists empty.
  if (now == unstored_) return change;
  // Where an event is shown before and after the change.
  auto shownAt = [&](const std::shared_ptr<ZRVEvent>& event) -> std::optional<ZRVIndexPath> {
    return event ? indexPathForEvent(*event) : std::nullopt;
  };
  if (unstored_) {
    // An old new event's row disappears (deleted); an old edited event's row stays and only needs
    // its stored content again (reloaded).
    if (auto at = shownAt(unstored_))
      (unstored_->state() == ZRVEventStateAdding ? change.deleted : change.reloaded).push_back(*at);
  }
  // An edited event's row is reloaded at its place before the change.
  if (now && now->state() == ZRVEventStateEditing)
    if (auto at = shownAt(now);
        at && std::find(change.reloaded.begin(), change.reloaded.end(), *at) == change.reloaded.end())
      change.reloaded.push_back(*at);
  // Only after this do showsUnstoredNewEvent and the index mapping reflect the new event.
  unstored_ = std::move(now);
  // For example, with no old event and a new one being added, the result is just inserted {(1,0)}.
  if (showsUnstoredNewEvent()) change.inserted.push_back({kActiveSection, 0});
  return change;
}

// ---- Kinds and heights ----

std::string_view ZRVMainViewDataSource::activeItemIdentifierForEvent(const ZRVEvent& event) {
  std::int64_t days = 0;
  // Days are clamped at 0, and an event without a date counts as 0; so 0 days gives Large, 30
  // Medium, 45 Small, 61 Tiny.
  if (auto date = event.date()) days = std::max<std::int64_t>(DateUtilities::daysBeforeDate(ZRVClock::now(), *date), 0);
  if (days == 0) return ZRVMainLargeItemIdentifier;
  if (days <= 30) return ZRVMainMediumItemIdentifier;
  if (days <= 60) return ZRVMainSmallItemIdentifier;
  return ZRVMainTinyItemIdentifier;
}

std::string ZRVMainViewDataSource::itemIdentifierForIndexPath(ZRVIndexPath indexPath) const {
  auto event = eventAtIndexPath(indexPath);
  // No event at the path gives an empty identifier, which the list treats as no row.
  if (!event) return {};
  return std::string(ZRVMainCollectionViewItem::identifierForEvent(*event, ZRVClock::now()));
}

double ZRVMainViewDataSource::itemHeightForIndexPath(ZRVIndexPath indexPath) const {
  auto event = eventAtIndexPath(indexPath);
  if (!event) return 0;
  const std::string_view identifier = ZRVMainCollectionViewItem::identifierForEvent(*event, ZRVClock::now());
  // An open editor's row is as high as the editor needs.
  if (identifier == ZRVMainEditItemIdentifier)
    if (auto editor = keptEditor(*event)) return std::max(editor->preferredHeight(), *editor->height());
  return ZRVMainCollectionViewItem::heightForIdentifier(identifier).value_or(0);
}

std::shared_ptr<ZRVMainEditCollectionViewItem> ZRVMainViewDataSource::keptEditor(const ZRVEvent& event) const {
  if (!event.uuid()) return nullptr;
  auto found = editors_.find(*event.uuid());
  // The weak entry may have expired when the list dropped the item; then there is no kept editor.
  auto item = found != editors_.end() ? found->second.lock() : nullptr;
  // The item counts only while its editor still shows this same event, since an item can be
  // rebound to another one.
  if (!item || !item->editor() || !item->editor()->event() || item->editor()->event()->uuid() != event.uuid())
    return nullptr;
  return item;
}

bool ZRVMainViewDataSource::isBeingEdited(const std::string& key) const {
  // The unstored event, whatever its state, counts as being edited.
  if (unstored_ && unstored_->uuid() == key) return true;
  // The manager's open edit, whatever the store holds now: its editor is the person's until they
  // end the edit.
  if (const auto& open = databaseManager_->openEdit()) return open->uuid() == key;
  // (An edit stored by other means than the manager's addEvent and editEvent: as the store says.)
  bool editing = false;
  databaseManager_->mainDatabaseConnection()->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    auto event = transaction.objectForKey(key, ZRVEventsCollection).as<ZRVEvent>();
    editing = event && (event->state() == ZRVEventStateAdding || event->state() == ZRVEventStateEditing);
  });
  return editing;
}

// For example, two sections of 3 and 2 rows, each 50 high, give 5 × 51 = 255; the archived header
// is added only when a third section exists.
double ZRVMainViewDataSource::contentHeight() const {
  double height = 0;
  const std::uint64_t sections = mappings_.numberOfSections();
  for (std::uint64_t section = 0; section < sections; ++section) {
    const std::uint64_t rows =
        mappings_.numberOfItemsInSection(section) + (showsUnstoredNewEvent() && section == kActiveSection ? 1 : 0);
    for (std::uint64_t row = 0; row < rows; ++row) height += itemHeightForIndexPath({section, row}) + 1;
  }
  if (sections > kArchivedSection) height += ZRVMainArchivedSectionHeaderView::height().value_or(0);
  return height;
}

GdkPaintable* ZRVMainViewDataSource::skinPictureForEvent(const ZRVEvent& event) const {
  std::shared_ptr<ZRVSkin> skin = databaseManager_->skinForEvent(event);
  if (!skin) {
    // A skin the store does not know: the first skin there is, as the editor shows it.
    for (const auto& collection : databaseManager_->availableCollections()) {
      auto skins = databaseManager_->skinsForCollection(*collection);
      if (skins.empty()) continue;
      skin = skins.front();
      break;
    }
  }
  // A skin without a name has no picture to look up.
  if (!skin || !skin->name()) return nullptr;
  GdkTexture* texture = ZRVImageNamed(*skin->name());
  return texture ? GDK_PAINTABLE(texture) : nullptr;
}

// ---- The list's questions ----

std::size_t ZRVMainViewDataSource::numberOfSections(ZRVListView&) { return mappings_.numberOfSections(); }

std::size_t ZRVMainViewDataSource::numberOfItemsInSection(ZRVListView&, std::size_t section) {
  return mappings_.numberOfItemsInSection(section) + (showsUnstoredNewEvent() && section == kActiveSection ? 1 : 0);
}

std::string ZRVMainViewDataSource::itemIdentifier(ZRVListView&, ZRVIndexPath indexPath) {
  return itemIdentifierForIndexPath(indexPath);
}

double ZRVMainViewDataSource::itemHeight(ZRVListView&, ZRVIndexPath indexPath) {
  return itemHeightForIndexPath(indexPath);
}

bool ZRVMainViewDataSource::canFocusItem(ZRVListView& list, ZRVIndexPath indexPath) {
  // Any row takes focus while nothing is being added or edited; otherwise only an editor row does.
  return list.identifierAt(indexPath) == ZRVMainEditItemIdentifier || !databaseManager_->isAnyEditingAddingEvent();
}

ZRVListItemPtr ZRVMainViewDataSource::itemForIndexPath(ZRVListView& list, ZRVIndexPath indexPath) {
  auto event = eventAtIndexPath(indexPath);
  if (!event) return nullptr;
  const std::string identifier(ZRVMainCollectionViewItem::identifierForEvent(*event, ZRVClock::now()));
  // The event's editor, as it was left (never bound again: that would drop its draft).
  if (identifier == ZRVMainEditItemIdentifier)
    if (auto editor = keptEditor(*event)) return editor;
  // The list's factory may return an item of another class; such a row gets no item.
  auto item = std::dynamic_pointer_cast<ZRVMainCollectionViewItem>(list.makeItem(identifier, indexPath));
  if (!item) return nullptr;
  item->setActionDelegate(itemsDelegate_);
  if (auto editor = std::dynamic_pointer_cast<ZRVMainEditCollectionViewItem>(item)) {
    // The editor reports its accept, cancel and delete to this data source.
    editor->setEditingDelegate(std::static_pointer_cast<ZRVMainViewDataSource>(shared_from_this()));
  }
  // Held weakly, so an item's picture lookup does not keep the data source alive and returns null
  // once it is gone.
  std::weak_ptr<ZRVMainViewDataSource> weak = std::static_pointer_cast<ZRVMainViewDataSource>(shared_from_this());
  item->setSkinPictureLookup([weak](const ZRVEvent& shown) -> GdkPaintable* {
    auto self = weak.lock();
    return self ? self->skinPictureForEvent(shown) : nullptr;
  });
  item->updateWithEvent(event, timer_.lock());
  // Dims at bind time only; later changes to the editing state must reach the item by other calls.
  if (item->couldBeDimmed()) item->setDimmed(databaseManager_->isAnyEditingAddingEvent(), false);
  if (auto editor = std::dynamic_pointer_cast<ZRVMainEditCollectionViewItem>(item); editor && event->uuid())
    editors_[*event->uuid()] = editor;
  return item;
}

double ZRVMainViewDataSource::headerHeight(ZRVListView&, std::size_t section) {
  return section == kArchivedSection ? ZRVMainArchivedSectionHeaderView::height().value_or(0) : 0;
}

ZRVListItemPtr ZRVMainViewDataSource::headerForSection(ZRVListView& list, std::size_t section) {
  return list.makeHeader(std::string(ZRVMainArchivedSectionHeaderIdentifier), section);
}

bool ZRVMainViewDataSource::keepsItem(ZRVListView&, ZRVListItem& item) {
  auto* editItem = dynamic_cast<ZRVMainEditCollectionViewItem*>(&item);
  if (!editItem || !editItem->editor() || !editItem->editor()->event()) return false;
  const std::optional<std::string>& key = editItem->editor()->event()->uuid();
  if (!key) return false;
  if (isBeingEdited(*key)) return true;
  // The entry is erased only when it points at this very item, so a newer editor made for the same
  // key stays recorded.
  if (auto found = editors_.find(*key); found != editors_.end() && found->second.lock().get() == editItem)
    editors_.erase(found);
  return false;
}

std::optional<ZRVIndexPath> ZRVMainViewDataSource::rowOfKeptItem(ZRVListView& list, ZRVListItem& item) {
  auto* editItem = dynamic_cast<ZRVMainEditCollectionViewItem*>(&item);
  // keepsItem here may also erase the item's editors_ entry when its edit has ended.
  if (!editItem || !keepsItem(list, item)) return std::nullopt;
  return indexPathForEvent(*editItem->editor()->event());
}

std::shared_ptr<ZRVMainEditCollectionViewItem> ZRVMainViewDataSource::openEditor() const {
  // Returns the first recorded editor still bound to its own key whose edit is open; map order is
  // by key.
  for (const auto& [key, weak] : editors_) {
    auto item = weak.lock();
    if (item && item->editor() && item->editor()->event() && item->editor()->event()->uuid() == key &&
        isBeingEdited(key))
      return item;
  }
  // The edit carried into another file as a new event: its editor until the list has the new one.
  if (const std::optional<std::string> from = databaseManager_->openEditCarriedFrom())
    if (auto found = editors_.find(*from); found != editors_.end())
      if (auto item = found->second.lock();
          item && item->editor() && item->editor()->event() && item->editor()->event()->uuid() == *from)
        return item;
  return nullptr;
}

// The index path is not needed: what to do follows from the item's class and its event's edit
// state.
void ZRVMainViewDataSource::didEndDisplayingItem(ZRVListView& list, ZRVListItem& item, ZRVIndexPath) {
  if (auto* completed = dynamic_cast<ZRVMainCompletedCollectionViewItem*>(&item)) completed->pauseEffects();
  // An editor whose event is no longer being edited (dropped or saved) lets go of the keys at once:
  // resting in the reuse pool, it would still act on Return and Escape. One still open is kept.
  if (auto* editor = dynamic_cast<ZRVMainEditCollectionViewItem*>(&item); editor && !keepsItem(list, item))
    editor->prepareForReuse();
}

// ---- Editor actions ----

void ZRVMainViewDataSource::editCollectionViewItemDidAction(ZRVMainEditCollectionViewItem& item, std::uint64_t action,
                                                            const std::shared_ptr<ZRVEvent>& event) {
  // An action without an event does nothing, neither log nor store change.
  if (!event) return;
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Info, "%{public}@ - %{public}@, event: %{public}@, action: %{public}@",
         kDataSourceClassName, "editCollectionViewItem:didAction:event:", event->description(), std::to_string(action));
  platform::ErrorPtr refusal;
  // A committed action needs nothing more here; the list changes when the store's update reaches
  // the mappings.
  if (performEditAction(action, *event, &refusal)) return;
  ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Error,
         "%{public}@ - %{public}@, the action %{public}@ did not reach the store", kDataSourceClassName,
         "editCollectionViewItem:didAction:event:", std::to_string(action));
  // The editor stays, with what was typed, and says why.
  if (item.editor()) item.editor()->sayRefused(refusal);
}

bool ZRVMainViewDataSource::performEditAction(std::uint64_t action, const ZRVEvent& event,
                                              platform::ErrorPtr* refusal) {
  switch (action) {
    case ZRVMainEditActionAccept:
      ZRVLog(ZRVLogManager::Area::UI, ZRVLogType::Debug,
             "%{public}@ - %{public}@, event saved: %{public}@, changed cloud properties: %{public}@",
             kDataSourceClassName, "editCollectionViewItem:didAction:event:", event.description(),
             namesText(event.changedCloudProperties()));
      // Accept only adds a debug log of the changed cloud properties, then is carried out like
      // cancel and delete.
      [[fallthrough]];
    case ZRVMainEditActionCancel:
    case ZRVMainEditActionDelete:
      return ZRVMainEditEventController::carryOut(*databaseManager_, static_cast<ZRVMainEditAction>(action), event,
                                                  refusal);
    default:
      // Unknown actions count as done, so the editor shows no refusal for them.
      return true;  // nothing to do
  }
}
