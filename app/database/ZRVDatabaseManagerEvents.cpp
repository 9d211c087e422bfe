// Creating, storing, deleting and changing events, the editor's draft, and counting events by
// state through the index.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndexTransaction.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewTransaction.h"
#include "DizEvozidiz/Utilities/DizEvozidizQuery.h"
#include "app/ZRVClock.h"
#include "app/database/ZRVDatabaseManager.h"
#include "app/database/ZRVDatabaseManagerInternal.h"
#include "app/model/ZRVEvent.h"
#include "app/model/ZRVEventDraft.h"
#include "app/model/ZRVEventsSummary.h"
#include "app/model/ZRVSkin.h"
#include "platform/services/files.h"
#include "platform/services/notification_center.h"
#include "platform/services/operation_queue.h"
#include "platform/system/this_thread.h"
#include "platform/system/thread_safety.h"

using platform::Value;
using zrv_detail::traceOperation;

namespace {

constexpr const char* kCountFunction = "COUNT(state)";

// The aggregate of the events index; 0 when the index is missing or the query failed (logged by
// the index).
std::int64_t countEvents(DizEvozidizReadTransaction& transaction, const DizEvozidizQueryPtr& query) {
  auto index = std::dynamic_pointer_cast<DizEvozidizSecondaryIndexTransaction>(transaction.ext(ZRVEventsIndexName));
  if (!index || !query) return 0;
  const Value count = index->performAggregateQuery(query);
  return count.isNumber() ? count.asInt64() : 0;
}

std::int64_t countEventsInState(DizEvozidizReadTransaction& transaction, std::uint64_t state) {
  return countEvents(transaction,
                     DizEvozidizQuery::queryWithAggregateFunction(kCountFunction, "WHERE state = ?", state));
}

std::int64_t countEventsInStates(DizEvozidizReadTransaction& transaction, std::initializer_list<std::uint64_t> states) {
  platform::ValueArray numbers;
  for (std::uint64_t state : states) numbers.push_back(Value(state));
  return countEvents(transaction, DizEvozidizQuery::queryWithAggregateFunction(kCountFunction, "WHERE state IN (?)",
                                                                               Value(std::move(numbers))));
}

bool isOpenForEditing(std::uint64_t state) { return state == ZRVEventStateAdding || state == ZRVEventStateEditing; }

// Returns the events being edited to active and removes those being added. Gathered first, written
// afterwards: writing to a group while walking it would end the walk.
void dropOpenEditsIn(DizEvozidizReadWriteTransaction& transaction) {
  std::vector<std::pair<std::string, std::shared_ptr<ZRVEvent>>> editing;
  std::vector<std::string> adding;
  zrv_detail::enumerateAllGroups<ZRVEvent>(transaction, ZRVEventsViewName,
                                           [&](const std::string& key, std::shared_ptr<ZRVEvent> event) {
                                             if (event->state() == ZRVEventStateEditing)
                                               editing.emplace_back(key, std::move(event));
                                             else if (event->state() == ZRVEventStateAdding)
                                               adding.push_back(key);
                                           });
  for (const auto& [key, event] : editing) {
    auto copy = std::static_pointer_cast<ZRVEvent>(event->copy());
    copy->setState(ZRVEventStateActive);
    transaction.setObject(Value(copy), key, ZRVEventsCollection);
  }
  for (const std::string& key : adding) transaction.removeObjectForKey(key, ZRVEventsCollection);
}

// Removes every draft but the one kept under `kept`.
void removeDraftsIn(DizEvozidizReadWriteTransaction& transaction, const std::optional<std::string>& kept) {
  if (transaction.numberOfKeysInCollection(ZRVDraftsCollection) == 0) return;
  std::vector<std::string> keys;
  transaction.enumerateKeysInCollection(ZRVDraftsCollection, [&](const std::string& key, bool&) {
    if (key != kept) keys.push_back(key);
  });
  if (!keys.empty()) transaction.removeObjectsForKeys(keys, ZRVDraftsCollection);
}

}  // namespace

std::shared_ptr<ZRVEvent> ZRVDatabaseManager::storedOpenEditOtherThan(const std::optional<std::string>& other) const {
  if (!openEdit_ || !openEdit_->uuid() || openEdit_->uuid() == other) return nullptr;
  if (unstoredEvent_ && unstoredEvent_->uuid() == openEdit_->uuid()) return nullptr;
  return openEdit_;
}

bool ZRVDatabaseManager::isStillOpenAfterRefusal(const ZRVEvent& edit) const {
  // Asked of the connection that wrote: a write that committed all but a refused row (a damaged
  // page) has dropped the edit; one refused whole has not. Unread, the edit is taken as kept.
  bool dropped = false;
  backgroundDatabaseConnection_->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    auto stored = transaction.objectForKey(*edit.uuid(), ZRVEventsCollection).as<ZRVEvent>();
    dropped = !stored || !isOpenForEditing(stored->state());
  });
  return !dropped;
}

bool ZRVDatabaseManager::addEvent(const std::optional<std::string>& uuid, platform::ErrorPtr* refusal) {
  traceOperation("addEvent");
  // Read before the transaction, from the main connection's snapshot.
  std::shared_ptr<ZRVSkin> skin = randomSkin();
  auto event = platform::make<ZRVEvent>();
  if (uuid) event->setUuid(*uuid);
  // Without any skin the event wears none; the interface shows it without a picture.
  if (skin) event->setSkinId(skin->uuid());
  // The edit open until now is dropped (the person answered for it): a draft kept before is never
  // put back. Where the store holds that edit, its drop is this write: refused, the edit stays open
  // and no new event is opened (its editor keeps its draft again, later than the mark).
  const std::shared_ptr<ZRVEvent> replaced = storedOpenEditOtherThan(uuid);
  if (openEdit_ && openEdit_->uuid() != uuid) markDraftsDiscarded();
  openEdit_ = event;
  // (The editor says the refusal: one whose reason was told before is not posted again.)
  platform::ErrorPtr told;
  const bool stored = write(
      "addEvent", replaced ? "adding an event in place of the open one" : "adding an event",
      [&](DizEvozidizReadWriteTransaction& transaction) {
        dropAllEditingAddingEventsWithTransaction(transaction, uuid);
        transaction.setObject(Value(event), *event->uuid(), ZRVEventsCollection);
      },
      &told, *event->uuid());
  if (refusal) *refusal = told;
  if (!stored && replaced && isStillOpenAfterRefusal(*replaced)) {
    openEdit_ = replaced;
    return false;
  }
  removeDraftFile(uuid);
  // Refused: the editor opens all the same, on the event kept in memory, from the first refusal on
  // (the keys typed after "+" go into it), and says why a save is refused.
  setUnstoredEvent(stored ? nullptr : std::move(event));
  return stored;
}

bool ZRVDatabaseManager::saveEvent(const std::shared_ptr<ZRVEvent>& event, platform::ErrorPtr* refusal) {
  traceOperation("saveEvent:");
  if (!event || !event->uuid()) return false;
  // Saved as it is to stay: stamped with the moment of the save, which tells this version from an
  // older one (a backup copied over the data file) and from a newer one (saved on another computer
  // later, and brought by a sync tool).
  std::shared_ptr<ZRVEvent> saving = event;
  if (!isOpenForEditing(event->state())) {
    if (event->isImmutable()) saving = std::static_pointer_cast<ZRVEvent>(event->copy());
    saving->setUpdatedAt(ZRVClock::now());
  }
  // Saved as it is to stay, the edit ends: let go before the commit, whose list update must not
  // keep its editor (given back if the store refuses).
  const std::shared_ptr<ZRVEvent> ending = isOpenForEditing(event->state()) ? nullptr : takeOpenEdit(*event->uuid());
  // A new event whose row lies on a damaged page (listed, but it does not read back) cannot be
  // written there: the store refuses every write to that row. It goes into a row of its own under a
  // uuid of its own, which reads; the row left behind shows nothing.
  std::shared_ptr<ZRVEvent> stored = saving;
  if (ending && ending->state() == ZRVEventStateAdding && database_->hasMetDamage() &&
      isListedButUnreadable(*event->uuid())) {
    auto moved = std::static_pointer_cast<ZRVEvent>(saving->copy());
    moved->setUuid(*platform::make<ZRVEvent>()->uuid());
    stored = std::move(moved);
    zrv_detail::databaseLog(ZRVLogType::Info,
                            "%{public}@ - %{public}@ : the new event's row does not read; it is saved in a new one",
                            zrv_detail::kManagerClassName, "saveEvent:");
  }
  const bool saved = write(
      "saveEvent:", "saving the event",
      [&](DizEvozidizReadWriteTransaction& transaction) {
        transaction.setObject(Value(stored), *stored->uuid(), ZRVEventsCollection);
        // Saved as it is to stay (accepted): its edit has ended, and its draft with it.
        if (!isOpenForEditing(event->state())) transaction.removeObjectForKey(*event->uuid(), ZRVDraftsCollection);
      },
      refusal, *event->uuid());
  // The event the store did not take is in it now.
  if (saved && unstoredEvent_ && unstoredEvent_->uuid() == event->uuid()) setUnstoredEvent(nullptr);
  // A damaged file may not read it back: the list shows it as saved.
  if (saved && database_->hasMetDamage()) savedOverDamage_[*stored->uuid()] = stored;
  if (saved && !isOpenForEditing(event->state())) {
    // The row left behind stays as a new event's: its edit ended here, whatever a later start reads.
    if (stored != saving) keepEndedEdit(*event->uuid());
    removeDraftFileOf(*event->uuid());
    endOpenEdit(*event->uuid(), ending != nullptr);
  } else if (ending && !openEdit_) {
    openEdit_ = ending;
  }
  return saved;
}

bool ZRVDatabaseManager::deleteEvent(const ZRVEvent& event, platform::ErrorPtr* refusal) {
  traceOperation("deleteEvent:");
  if (!event.uuid()) return false;
  // A new event the store did not take goes without a write (but for a draft kept of it).
  // The key is taken first: the event may be the unstored one, which goes with it.
  const std::string key = *event.uuid();
  if (isUnstoredEvent(event, ZRVEventStateAdding)) {
    endOpenEdit(key);
    removeDraftOf(key);
    return true;
  }
  // The open edit's end drops every draft: one of another event is left from a file put in place.
  const std::shared_ptr<ZRVEvent> ending = takeOpenEdit(key);
  const bool open = ending != nullptr;
  const bool deleted = write(
      "deleteEvent:", "deleting the event",
      [&](DizEvozidizReadWriteTransaction& transaction) {
        transaction.removeObjectForKey(key, ZRVEventsCollection);
        if (open)
          removeDraftsIn(transaction, std::nullopt);
        else
          transaction.removeObjectForKey(key, ZRVDraftsCollection);
      },
      refusal, key);
  if (deleted) {
    // Noted at once: the run may end before the commit's notification is followed.
    noteDeletedEvents({key});
    deletionsNoted_.insert(key);
    savedOverDamage_.erase(key);
    if (isUnstoredEvent(event, ZRVEventStateEditing)) setUnstoredEvent(nullptr);
    removeDraftFileOf(key);
    endOpenEdit(key, open);
  } else if (ending && !openEdit_) {
    openEdit_ = ending;
  }
  return deleted;
}

bool ZRVDatabaseManager::setState(std::uint64_t state, const ZRVEvent& event, platform::ErrorPtr* refusal) {
  traceOperation("setState:forEvent:");
  if (!event.uuid()) return false;
  // An edit the store did not take ends without a write: the stored event never left its state
  // (but for a draft kept of it).
  // The key is taken first: the event may be the unstored one, which goes with it.
  const std::string key = *event.uuid();
  if (state == ZRVEventStateActive && isUnstoredEvent(event, ZRVEventStateEditing)) {
    endOpenEdit(key);
    removeDraftOf(key);
    return true;
  }
  const std::shared_ptr<ZRVEvent> ending = isOpenForEditing(state) ? nullptr : takeOpenEdit(key);
  const bool open = ending != nullptr;
  const bool changed = write(
      "setState:forEvent:", "changing the event",
      [&](DizEvozidizReadWriteTransaction& transaction) {
        // Out of the editor (cancelled, archived): its draft goes (the open edit's end: every draft).
        if (!isOpenForEditing(state)) {
          if (open)
            removeDraftsIn(transaction, std::nullopt);
          else
            transaction.removeObjectForKey(key, ZRVDraftsCollection);
        }
        auto stored = transaction.objectForKey(key, ZRVEventsCollection).as<ZRVEvent>();
        if (!stored) return;
        auto copy = std::static_pointer_cast<ZRVEvent>(stored->copy());
        // Archived, or brought back from the archive: stamped with the moment, as a save is.
        const bool archived = stored->state() == ZRVEventStateArchived;
        if (state != stored->state() && !isOpenForEditing(state) && (state == ZRVEventStateArchived || archived))
          copy->setUpdatedAt(ZRVClock::now());
        copy->setState(state);
        transaction.setObject(Value(copy), key, ZRVEventsCollection);
      },
      refusal, key);
  if (const auto saved = savedOverDamage_.find(key); changed && saved != savedOverDamage_.end()) {
    auto copy = std::static_pointer_cast<ZRVEvent>(saved->second->copy());
    copy->setState(state);
    saved->second = std::move(copy);
  }
  if (changed && !isOpenForEditing(state)) {
    removeDraftFileOf(key);
    endOpenEdit(key, open);
  } else if (ending && !openEdit_) {
    openEdit_ = ending;
  }
  return changed;
}

bool ZRVDatabaseManager::editEvent(const ZRVEvent& event, platform::ErrorPtr* refusal) {
  traceOperation("editEvent:");
  if (!event.uuid()) return false;
  const std::string key = *event.uuid();
  // As for addEvent: a stored edit of another event stays open should the store refuse its drop.
  const std::shared_ptr<ZRVEvent> replaced = storedOpenEditOtherThan(key);
  if (openEdit_ && openEdit_->uuid() != key) markDraftsDiscarded();
  auto editing = std::static_pointer_cast<ZRVEvent>(event.copy());
  editing->setState(ZRVEventStateEditing);
  openEdit_ = editing;
  platform::ErrorPtr told;
  const bool stored = write(
      "editEvent:",
      replaced ? "opening the event for editing in place of the open one" : "opening the event for editing",
      [&](DizEvozidizReadWriteTransaction& transaction) {
        dropAllEditingAddingEventsWithTransaction(transaction, key);
        auto stored = transaction.objectForKey(key, ZRVEventsCollection).as<ZRVEvent>();
        if (!stored) return;
        auto copy = std::static_pointer_cast<ZRVEvent>(stored->copy());
        copy->setState(ZRVEventStateEditing);
        transaction.setObject(Value(copy), key, ZRVEventsCollection);
      },
      &told, key);
  if (refusal) *refusal = told;
  if (!stored && replaced && isStillOpenAfterRefusal(*replaced)) {
    openEdit_ = replaced;
    return false;
  }
  removeDraftFile(key);
  // Refused: the editor opens all the same on a copy kept in memory (see addEvent).
  setUnstoredEvent(stored ? nullptr : std::move(editing));
  return stored;
}

void ZRVDatabaseManager::setUnstoredEvent(std::shared_ptr<ZRVEvent> event) {
  if (!event && !unstoredEvent_) return;
  ZORVEL_ASSERT_THREAD(platform::isMainThread(), "ZRVDatabaseManager keeps the unstored event on the main thread");
  if (event)
    zrv_detail::databaseLog(ZRVLogType::Info, "%{public}@ - %{public}@ : the store did not take %{public}@",
                            zrv_detail::kManagerClassName, "unstoredEvent",
                            std::string(event->state() == ZRVEventStateAdding ? "a new event" : "an edit"));
  unstoredEvent_ = std::move(event);
  platform::NotificationCenter::defaultCenter()->post(std::string(ZRVDatabaseManagerUnstoredEventDidChangeNotification),
                                                      shared_from_this());
}

bool ZRVDatabaseManager::isUnstoredEvent(const ZRVEvent& event, std::uint64_t state) const {
  return unstoredEvent_ && unstoredEvent_->state() == state && unstoredEvent_->uuid() == event.uuid();
}

bool ZRVDatabaseManager::isAnyAddingEvent() const {
  if (unstoredEvent_ && unstoredEvent_->state() == ZRVEventStateAdding) return true;
  std::int64_t count = 0;
  mainDatabaseConnection_->readWithBlock(
      [&](DizEvozidizReadTransaction& transaction) { count = countEventsInState(transaction, ZRVEventStateAdding); });
  return count > 0 && (!database_->hasMetDamage() || anyEditShown({ZRVEventStateAdding}));
}

bool ZRVDatabaseManager::isAnyEditingAddingEvent() const {
  if (unstoredEvent_) return true;
  std::int64_t count = 0;
  mainDatabaseConnection_->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    count = countEventsInStates(transaction, {ZRVEventStateAdding, ZRVEventStateEditing});
  });
  return count > 0 && (!database_->hasMetDamage() || anyEditShown({ZRVEventStateAdding, ZRVEventStateEditing}));
}

bool ZRVDatabaseManager::anyEditShown(std::initializer_list<std::uint64_t> states) const {
  // The index keeps the state of a row that no longer reads (a new event saved into a row of its
  // own, its first row on a damaged page): an edit is the open edit, or one whose event reads.
  if (openEdit_ && std::find(states.begin(), states.end(), openEdit_->state()) != states.end()) return true;
  bool shown = false;
  mainDatabaseConnection_->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    auto index = std::dynamic_pointer_cast<DizEvozidizSecondaryIndexTransaction>(transaction.ext(ZRVEventsIndexName));
    platform::ValueArray wanted;
    for (std::uint64_t state : states) wanted.push_back(Value(state));
    const bool found = index && index->enumerateKeysAndObjectsMatchingQuery(
                                    DizEvozidizQuery::queryWithFormat("WHERE state IN (?)", Value(std::move(wanted))),
                                    [&](const std::string&, const std::string&, const Value& object, bool& stop) {
                                      shown = object.as<ZRVEvent>() != nullptr;
                                      stop = shown;
                                    });
    // Without the index: as the count said.
    if (!found) shown = true;
  });
  return shown;
}

ZRVDatabaseManager::List<ZRVEvent> ZRVDatabaseManager::editingAddingEvents() const {
  List<ZRVEvent> events;
  mainDatabaseConnection_->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    // Through the index, which reads only the rows in those states: the launch asks on the way to
    // the first frame, where reading every event would cost a read of each.
    auto index = std::dynamic_pointer_cast<DizEvozidizSecondaryIndexTransaction>(transaction.ext(ZRVEventsIndexName));
    platform::ValueArray states{Value(std::uint64_t(ZRVEventStateAdding)), Value(std::uint64_t(ZRVEventStateEditing))};
    const bool found = index && index->enumerateKeysAndObjectsMatchingQuery(
                                    DizEvozidizQuery::queryWithFormat("WHERE state IN (?)", Value(std::move(states))),
                                    [&](const std::string&, const std::string& key, const Value& object, bool&) {
                                      if (endedEdits_.contains(key)) return;
                                      if (auto event = object.as<ZRVEvent>()) events.push_back(std::move(event));
                                    });
    if (found) return;
    // Without the index (its registration failed, logged) or when its query failed (logged): the
    // events view, every event read.
    events.clear();
    zrv_detail::enumerateAllGroups<ZRVEvent>(
        transaction, ZRVEventsViewName, [&](const std::string& key, std::shared_ptr<ZRVEvent> event) {
          if (endedEdits_.contains(key)) return;
          if (event->state() == ZRVEventStateAdding || event->state() == ZRVEventStateEditing)
            events.push_back(std::move(event));
        });
  });
  if (unstoredEvent_) events.push_back(unstoredEvent_);
  return events;
}

bool ZRVDatabaseManager::dropAllEditingAddingEvents(bool keepDrafts) {
  traceOperation("dropAllEditingAddingEvents");
  openEdit_ = nullptr;
  setUnstoredEvent(nullptr);
  // Dropped by the user: what was typed goes, wherever it was kept, and is never put back.
  if (!keepDrafts) {
    markDraftsDiscarded();
    removeDraftFile();
  }
  // Nothing to write where the store holds no event being added or edited (as its index counts
  // them, whole where a damaged file's rows are not) and no draft to remove: a store that refuses
  // writes would refuse it for nothing.
  std::int64_t stored = 0;
  std::uint64_t drafts = 0;
  backgroundDatabaseConnection_->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    stored = countEventsInStates(transaction, {ZRVEventStateAdding, ZRVEventStateEditing});
    drafts = keepDrafts ? 0 : transaction.numberOfKeysInCollection(ZRVDraftsCollection);
  });
  if (stored == 0 && drafts == 0 && !database_->hasMetDamage()) return true;
  return write("dropAllEditingAddingEvents", "dropping the unsaved changes",
               [&](DizEvozidizReadWriteTransaction& transaction) {
                 if (keepDrafts)
                   dropOpenEditsIn(transaction);
                 else
                   dropAllEditingAddingEventsWithTransaction(transaction);
               });
}

void ZRVDatabaseManager::dropAllEditingAddingEventsWithTransaction(DizEvozidizReadWriteTransaction& transaction,
                                                                   const std::optional<std::string>& keptDraft) {
  dropOpenEditsIn(transaction);
  removeDraftsIn(transaction, keptDraft);
}

// ---- The editor's draft ----

bool ZRVDatabaseManager::keepDraft(const std::shared_ptr<ZRVEventDraft>& given) {
  traceOperation("keepDraft:");
  if (!given || !given->uuid()) return false;
  ZORVEL_ASSERT_THREAD(platform::isMainThread(), "ZRVDatabaseManager keeps drafts on the main thread");
  // The draft of an edit carried into another file put in place as a new event goes under that
  // event's uuid.
  // Stamped with the moment it is kept: the newer of the store's and the draft file's is the one.
  auto draft = std::static_pointer_cast<ZRVEventDraft>(given->copy());
  draft->setUpdatedAt(platform::Date::now());
  if (carriedEdit_ && carriedEdit_->first == *given->uuid()) {
    draft->setUuid(carriedEdit_->second);
    draft->setState(ZRVEventStateAdding);
  }
  const std::string key = *draft->uuid();
  const bool unstored = unstoredEvent_ && unstoredEvent_->uuid() == key;
  platform::ErrorPtr failure;
  const bool kept = write(
      "keepDraft:", {},
      [&](DizEvozidizReadWriteTransaction& transaction) {
        // Asked of the newest commit, not of the main connection's snapshot: an edit dropped a moment
        // ago (the unsaved-data alert's "Ok", then the panel closing) keeps no draft.
        auto event = transaction.objectForKey(key, ZRVEventsCollection).as<ZRVEvent>();
        if (!unstored && !(event && isOpenForEditing(event->state()))) return;
        removeDraftsIn(transaction, key);
        transaction.setObject(Value(draft), key, ZRVDraftsCollection);
      },
      nullptr, key, &failure);
  // The store keeps it (or its edit has ended): the draft file has had its day.
  if (kept) {
    removeDraftFile();
    return true;
  }
  // The data folder moved away while the editor is open: said at the first change the store could
  // not keep, once (not again where "+" or the pencil said it already), rather than only at Save.
  if (zrv_detail::isFolderMoved(failure))
    static_cast<void>(postWriteFailure("keeping the changes", failure, true, key));
  // Refused (a damaged page, a file that cannot be written): what was typed goes beside the file.
  return keepDraftInFile(draft);
}

std::shared_ptr<ZRVEventDraft> ZRVDatabaseManager::draft() const {
  // The store keeps one; a file put in place may hold more: the newest.
  std::shared_ptr<ZRVEventDraft> found;
  mainDatabaseConnection_->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    transaction.enumerateKeysAndObjectsInCollection(
        ZRVDraftsCollection,
        [&](const std::string&, const Value& object, bool&) { found = newerDraft(found, object.as<ZRVEventDraft>()); });
  });
  return newerDraft(found, fileDraft_);
}

std::shared_ptr<ZRVEventDraft> ZRVDatabaseManager::draftForEvent(const ZRVEvent& event) const {
  if (!event.uuid()) return nullptr;
  std::shared_ptr<ZRVEventDraft> found;
  mainDatabaseConnection_->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    found = transaction.objectForKey(*event.uuid(), ZRVDraftsCollection).as<ZRVEventDraft>();
  });
  return newerDraft(found, fileDraft_ && fileDraft_->uuid() == event.uuid() ? fileDraft_ : nullptr);
}

std::shared_ptr<ZRVEventDraft> ZRVDatabaseManager::newerDraft(std::shared_ptr<ZRVEventDraft> first,
                                                              std::shared_ptr<ZRVEventDraft> second) const {
  if (first && isDiscarded(*first)) first = nullptr;
  if (second && isDiscarded(*second)) second = nullptr;
  if (!first || !second) return first ? first : second;
  // One kept without its moment (an earlier version) is the older.
  const platform::Date never = platform::Date::distantPast();
  return first->updatedAt().value_or(never) < second->updatedAt().value_or(never) ? second : first;
}

bool ZRVDatabaseManager::isDiscarded(const ZRVEventDraft& draft) const {
  return discardedAt_ && !(draft.updatedAt() && *discardedAt_ < *draft.updatedAt());
}

std::filesystem::path ZRVDatabaseManager::discardedDraftsPath(const std::filesystem::path& databaseFile) {
  return databaseFile.string() + ".zorvel-discarded";
}

void ZRVDatabaseManager::markDraftsDiscarded() {
  const platform::Date now = platform::Date::now();
  discardedAt_ = now;
  // A draft kept away from the data folder was kept before now: it goes.
  removeSpareFile(spareDraftFilePath(draftFilePath(database_->databasePath())));
  // Seconds since the reference date, as text: read back by loadDraftFile.
  const std::string text = std::to_string(now.timeIntervalSinceReferenceDate()) + "\n";
  static_cast<void>(writeBesideOrSpare(discardedDraftsPath(database_->databasePath()),
                                       platform::Bytes(text.begin(), text.end()), "the drop of the edit"));
}

std::filesystem::path ZRVDatabaseManager::endedEditsPath(const std::filesystem::path& databaseFile) {
  return databaseFile.string() + ".zorvel-ended-edits";
}

void ZRVDatabaseManager::keepEndedEdit(const std::string& key) {
  if (endedEdits_.insert(key).second) writeEndedEdits();
}

void ZRVDatabaseManager::writeEndedEdits() {
  platform::FileManager& files = platform::FileManager::defaultManager();
  const std::filesystem::path path = endedEditsPath(database_->databasePath());
  platform::ErrorPtr error;
  std::error_code ignored;
  bool written = true;
  if (endedEdits_.empty()) {
    written = !std::filesystem::exists(path, ignored) || files.removeItem(path, &error);
  } else {
    std::string text;
    for (const std::string& key : endedEdits_) text += key + "\n";
    written = files.writeFileAtomically(path, platform::Bytes(text.begin(), text.end()), &error);
  }
  if (!written)
    zrv_detail::databaseLog(ZRVLogType::Error,
                            "%{public}@ - %{public}@ : the new events saved in rows of their own were not kept beside "
                            "the file: %{public}@",
                            zrv_detail::kManagerClassName, "keepEndedEdit",
                            error ? error->localizedDescription() : std::string("no reason given"));
}

void ZRVDatabaseManager::dropEndedEdits() {
  const std::optional<platform::Bytes> bytes =
      platform::FileManager::defaultManager().readFile(endedEditsPath(database_->databasePath()));
  if (!bytes) return;
  const std::string text(bytes->begin(), bytes->end());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) endedEdits_.insert(text.substr(at, end - at));
    at = end + 1;
  }
  // Carried by a salvage (or read again): the row of a new event whose edit ended goes. One that
  // still does not read stays, and its key with it; a key whose row is gone has had its day.
  std::set<std::string> stays;
  const bool dropped = write("dropEndedEdits", [&](DizEvozidizReadWriteTransaction& transaction) {
    stays.clear();
    for (const std::string& key : endedEdits_) {
      if (!transaction.hasObjectForKey(key, ZRVEventsCollection)) continue;
      auto event = transaction.objectForKey(key, ZRVEventsCollection).as<ZRVEvent>();
      if (event && event->state() == ZRVEventStateAdding) {
        transaction.removeObjectForKey(key, ZRVEventsCollection);
        transaction.removeObjectForKey(key, ZRVDraftsCollection);
      } else if (!event) {
        stays.insert(key);
      }
    }
  });
  // Refused: every key stays, for the next start to try again (and never taken for an edit here).
  if (!dropped) return;
  if (stays.size() != endedEdits_.size()) {
    zrv_detail::databaseLog(ZRVLogType::Info,
                            "%{public}@ - %{public}@ : %{public}@ rows left behind by new events saved elsewhere "
                            "are gone",
                            zrv_detail::kManagerClassName, "dropEndedEdits",
                            std::to_string(endedEdits_.size() - stays.size()));
    endedEdits_ = std::move(stays);
    writeEndedEdits();
  }
}

std::optional<std::string> ZRVDatabaseManager::openEditCarriedFrom() const {
  if (!openEdit_ || !carriedEdit_ || openEdit_->uuid() != carriedEdit_->second) return std::nullopt;
  return carriedEdit_->first;
}

std::shared_ptr<ZRVEvent> ZRVDatabaseManager::takeOpenEdit(const std::string& key) {
  if (!openEdit_ || openEdit_->uuid() != key) return nullptr;
  return std::exchange(openEdit_, nullptr);
}

void ZRVDatabaseManager::endOpenEdit(const std::string& key, bool wasOpen) {
  if (openEdit_ && openEdit_->uuid() == key) {
    openEdit_ = nullptr;
    wasOpen = true;
  }
  if (wasOpen) markDraftsDiscarded();
  if (unstoredEvent_ && unstoredEvent_->uuid() == key) setUnstoredEvent(nullptr);
}

bool ZRVDatabaseManager::keepOpenEditShown() {
  if (!openEdit_ || !openEdit_->uuid()) return false;
  const std::string key = *openEdit_->uuid();
  std::shared_ptr<ZRVEvent> stored;
  bool listed = false;
  mainDatabaseConnection_->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    stored = transaction.objectForKey(key, ZRVEventsCollection).as<ZRVEvent>();
    // Held, and listed: a damaged page of the events view can keep a stored event out of the list,
    // and a damaged page of the file can keep a listed one from reading back.
    auto view = std::dynamic_pointer_cast<DizEvozidizViewTransaction>(transaction.ext(ZRVEventsViewName));
    listed = view ? view->groupForKey(key, ZRVEventsCollection).has_value() : stored != nullptr;
  });
  // (Shown so until its edit ends: a save that commits stores it.)
  if (unstoredEvent_ && unstoredEvent_->uuid() == key) return false;
  if (stored && listed && isOpenForEditing(stored->state())) return false;
  // Listed, but its row does not read (a damaged page): the list shows the open edit in that row.
  if (!stored && listed) return false;
  // The list shows an edit of a stored event in its place, and an event the store does not hold as
  // a new one.
  auto shown = std::static_pointer_cast<ZRVEvent>(openEdit_->copy());
  shown->setState(stored && listed ? ZRVEventStateEditing : ZRVEventStateAdding);
  zrv_detail::databaseLog(ZRVLogType::Info,
                          "%{public}@ - %{public}@ : the store no longer holds the open edit; its editor stays",
                          zrv_detail::kManagerClassName, "keepOpenEditShown");
  unstoredEvent_ = std::move(shown);
  return true;
}

std::shared_ptr<ZRVEvent> ZRVDatabaseManager::eventShownForUnreadableRow(const std::string& uuid) const {
  if (openEdit_ && openEdit_->uuid() == uuid) {
    if (unstoredEvent_ && unstoredEvent_->uuid() == uuid) return unstoredEvent_;
    return openEdit_;
  }
  const auto saved = savedOverDamage_.find(uuid);
  return saved != savedOverDamage_.end() ? saved->second : nullptr;
}

bool ZRVDatabaseManager::isListedButUnreadable(const std::string& uuid) const {
  bool unreadable = false;
  mainDatabaseConnection_->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    auto view = std::dynamic_pointer_cast<DizEvozidizViewTransaction>(transaction.ext(ZRVEventsViewName));
    unreadable = view && view->groupForKey(uuid, ZRVEventsCollection).has_value() &&
                 !transaction.objectForKey(uuid, ZRVEventsCollection).as<ZRVEvent>() && transaction.hasMetCorruption();
  });
  return unreadable;
}

bool ZRVDatabaseManager::holdsEvent(const std::string& uuid) const {
  bool held = false;
  mainDatabaseConnection_->readWithBlock(
      [&](DizEvozidizReadTransaction& transaction) { held = transaction.hasObjectForKey(uuid, ZRVEventsCollection); });
  return held;
}

void ZRVDatabaseManager::removeDraftOf(const std::string& key) {
  removeDraftFileOf(key);
  // (A draft of another event is one left from a file put in place: it goes too.)
  bool kept = false;
  backgroundDatabaseConnection_->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    kept = transaction.numberOfKeysInCollection(ZRVDraftsCollection) != 0;
  });
  // Where the data folder's leaving was told, the write is made all the same: it commits once the
  // folder is back, which it then says (the notice of the leaving goes), as a save or a kept change
  // would; an edit dropped makes no other write that would.
  if (!kept && !folderMovedTold_) return;
  // The edit has ended either way: a refusal is logged (write), the drop is marked (endOpenEdit),
  // and the draft goes with the next edit that ends.
  static_cast<void>(write(
      "removeDraft", [&](DizEvozidizReadWriteTransaction& transaction) { removeDraftsIn(transaction, std::nullopt); }));
}

std::filesystem::path ZRVDatabaseManager::draftFilePath(const std::filesystem::path& databaseFile) {
  return databaseFile.string() + ".zorvel-draft";
}

std::filesystem::path ZRVDatabaseManager::spareDraftFilePath(const std::filesystem::path& besideFile) const {
  // The file's whole path in one name ('%' and '/' written as %25 and %2F).
  std::string name;
  for (const char c : std::filesystem::absolute(besideFile).lexically_normal().string()) {
    if (c == '%')
      name += "%25";
    else if (c == '/')
      name += "%2F";
    else
      name += c;
  }
  if (!setup_.spareDirectory.empty()) return setup_.spareDirectory / name;
  const std::string app = besideFile.parent_path().filename().string();
  return std::filesystem::path(platform::FileManager::defaultManager().stateDirectory()) /
         (app.empty() ? std::string("zorvel") : app) / "drafts" / name;
}

void ZRVDatabaseManager::removeSpareFile(const std::filesystem::path& spare) {
  std::error_code error;
  if (!std::filesystem::remove(spare, error) && error)
    zrv_detail::databaseLog(ZRVLogType::Error, "%{public}@ - %{public}@ : %{public}@ was not removed: %{public}@",
                            zrv_detail::kManagerClassName, "removeSpareFile", spare.string(), error.message());
}

std::optional<std::filesystem::path> ZRVDatabaseManager::writeBesideOrSpare(const std::filesystem::path& beside,
                                                                            const platform::Bytes& bytes,
                                                                            std::string_view what) const {
  platform::FileManager& files = platform::FileManager::defaultManager();
  const std::filesystem::path spare = spareDraftFilePath(beside);
  platform::ErrorPtr error;
  if (files.writeFileAtomically(beside, bytes, &error)) {
    removeSpareFile(spare);
    return beside;
  }
  // The data folder is away (moved, renamed) or cannot be written: kept under the user's state
  // folder until the next run finds it.
  platform::ErrorPtr spareError;
  if (files.createDirectory(spare.parent_path().string(), true, &spareError) &&
      files.writeFileAtomically(spare, bytes, &spareError)) {
    zrv_detail::databaseLog(ZRVLogType::Info,
                            "%{public}@ - %{public}@ : %{public}@ could not be kept beside the file (%{public}@); it "
                            "is kept in %{public}@",
                            zrv_detail::kManagerClassName, "writeBesideOrSpare", std::string(what),
                            error ? error->localizedDescription() : std::string("no reason given"), spare.string());
    return spare;
  }
  zrv_detail::databaseLog(ZRVLogType::Error,
                          "%{public}@ - %{public}@ : %{public}@ was not kept beside the file (%{public}@) nor in "
                          "%{public}@ (%{public}@)",
                          zrv_detail::kManagerClassName, "writeBesideOrSpare", std::string(what),
                          error ? error->localizedDescription() : std::string("no reason given"), spare.string(),
                          spareError ? spareError->localizedDescription() : std::string("no reason given"));
  return std::nullopt;
}

bool ZRVDatabaseManager::keepDraftInFile(const std::shared_ptr<ZRVEventDraft>& draft) {
  const std::string key = draft->uuid().value_or("");
  const platform::Bytes bytes = databaseSerializer()(std::string(ZRVDraftsCollection), key, Value(draft));
  if (bytes.empty()) {
    zrv_detail::databaseLog(ZRVLogType::Error, "%{public}@ - %{public}@ : the draft could not be archived",
                            zrv_detail::kManagerClassName, "keepDraft:");
    return false;
  }
  if (!writeBesideOrSpare(draftFilePath(database_->databasePath()), bytes, "the draft")) return false;
  zrv_detail::databaseLog(ZRVLogType::Info, "%{public}@ - %{public}@ : the store refused the draft; it is kept",
                          zrv_detail::kManagerClassName, "keepDraft:");
  fileDraft_ = draft;
  return true;
}

void ZRVDatabaseManager::removeDraftFile(const std::optional<std::string>& kept) {
  if (!fileDraft_ || (kept && fileDraft_->uuid() == kept)) return;
  fileDraft_ = nullptr;
  platform::ErrorPtr error;
  const std::filesystem::path path = draftFilePath(database_->databasePath());
  removeSpareFile(spareDraftFilePath(path));
  std::error_code ignored;
  if (std::filesystem::exists(path, ignored) && !platform::FileManager::defaultManager().removeItem(path, &error))
    zrv_detail::databaseLog(ZRVLogType::Error, "%{public}@ - %{public}@ : the draft file was not removed: %{public}@",
                            zrv_detail::kManagerClassName, "removeDraftFile",
                            error ? error->localizedDescription() : std::string("no reason given"));
}

void ZRVDatabaseManager::removeDraftFileOf(const std::string& key) {
  if (fileDraft_ && fileDraft_->uuid() == key) removeDraftFile();
}

namespace {

// The moment a drop mark holds (seconds since the reference date, as text); now for one that does
// not read (every draft kept so far was dropped), none where there is no mark.
std::optional<platform::Date> dropMarkAt(const std::filesystem::path& path) {
  const std::optional<platform::Bytes> mark = platform::FileManager::defaultManager().readFile(path);
  if (!mark) return std::nullopt;
  const std::string text(mark->begin(), mark->end());
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return platform::Date::now();
  return platform::Date::fromTimeIntervalSinceReferenceDate(seconds);
}

}  // namespace

void ZRVDatabaseManager::loadDraftFile() {
  // The moment of the last drop (marked beside the file, or where drafts are kept while the data
  // folder is away): drafts kept before it are never put back.
  const std::filesystem::path markPath = discardedDraftsPath(database_->databasePath());
  for (const std::filesystem::path& path : {markPath, spareDraftFilePath(markPath)})
    if (const std::optional<platform::Date> at = dropMarkAt(path); at && (!discardedAt_ || *discardedAt_ < *at))
      discardedAt_ = at;
  const std::filesystem::path beside = draftFilePath(database_->databasePath());
  for (const std::filesystem::path& path : {beside, spareDraftFilePath(beside)}) {
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) continue;
    std::optional<platform::Bytes> bytes = platform::FileManager::defaultManager().readFile(path);
    auto draft = bytes ? databaseDeserializer()(std::string(ZRVDraftsCollection), std::string(),
                                                std::span<const std::uint8_t>(bytes->data(), bytes->size()))
                             .as<ZRVEventDraft>()
                       : nullptr;
    if (!draft || !draft->uuid()) {
      // Left where it is: a later version may read it; this one has nothing to put back.
      zrv_detail::databaseLog(ZRVLogType::Error, "%{public}@ - %{public}@ : the draft file %{public}@ does not read",
                              zrv_detail::kManagerClassName, "loadDraftFile", path.string());
      continue;
    }
    zrv_detail::databaseLog(ZRVLogType::Info,
                            "%{public}@ - %{public}@ : a draft the store refused is back (%{public}@)",
                            zrv_detail::kManagerClassName, "loadDraftFile", path.string());
    fileDraft_ = fileDraft_ ? newerDraft(fileDraft_, std::move(draft)) : std::move(draft);
  }
}

void ZRVDatabaseManager::carryOpenEditOver() {
  ZORVEL_ASSERT_THREAD(platform::isMainThread(), "ZRVDatabaseManager carries the open edit on the main thread");
  // The main connection still reads the file replaced: its open edit (one at a time) and its draft.
  const List<ZRVEvent> open = editingAddingEvents();
  if (open.empty()) {
    // Nothing is open here: an edit the new file holds open (a copy taken while an editor was open)
    // is another run's, and opens no editor unasked; its draft stays, as a start leaves it.
    static_cast<void>(write("carryOpenEditOver", [&](DizEvozidizReadWriteTransaction& transaction) {
      if (countEventsInStates(transaction, {ZRVEventStateAdding, ZRVEventStateEditing}) != 0)
        dropOpenEditsIn(transaction);
    }));
    return;
  }
  const std::shared_ptr<ZRVEventDraft> kept = draft();
  std::shared_ptr<ZRVEvent> edit = open.back();
  for (const auto& event : open)
    if (kept && event->uuid() == kept->uuid()) edit = event;
  if (!edit->uuid()) return;
  const std::string key = *edit->uuid();
  std::optional<std::string> carriedTo;
  std::shared_ptr<ZRVEvent> carriedEvent;
  bool savedMeanwhile = false;
  const bool carried = write("carryOpenEditOver", [&](DizEvozidizReadWriteTransaction& transaction) {
    auto there = transaction.objectForKey(key, ZRVEventsCollection).as<ZRVEvent>();
    // A new event the new file holds was saved to it since it was put in place.
    if (edit->state() == ZRVEventStateAdding && there) {
      savedMeanwhile = true;
      return;
    }
    dropAllEditingAddingEventsWithTransaction(transaction, key);
    std::shared_ptr<ZRVEvent> stored;
    if (edit->state() == ZRVEventStateAdding) {
      stored = std::static_pointer_cast<ZRVEvent>(edit->copy());
    } else if (there) {
      stored = std::static_pointer_cast<ZRVEvent>(there->copy());
      stored->setState(ZRVEventStateEditing);
    } else {
      // Not in the new file: a new event, with what was typed (its own uuid: the old one may be a
      // deletion another device synced).
      stored = platform::make<ZRVEvent>();
      stored->setSkinId(edit->skinId());
      carriedTo = *stored->uuid();
      carriedEvent = stored;
    }
    const std::string storedKey = *stored->uuid();
    transaction.setObject(Value(stored), storedKey, ZRVEventsCollection);
    if (kept && kept->uuid() == key) {
      auto draft = std::static_pointer_cast<ZRVEventDraft>(kept->copy());
      draft->setUuid(storedKey);
      draft->setState(stored->state());
      transaction.setObject(Value(draft), storedKey, ZRVDraftsCollection);
    }
  });
  // Not carried: the open edit stays in memory, and its editor with it (keepOpenEditShown, as the
  // main connection moves to the new file).
  if (!carried || savedMeanwhile) return;
  carriedEdit_.reset();
  if (carriedTo) {
    carriedEdit_.emplace(key, *carriedTo);
    // The new event is the open edit now (its editor takes the draft back).
    openEdit_ = std::move(carriedEvent);
  }
  // Stored now: no longer the event the store did not take.
  if (unstoredEvent_ && unstoredEvent_->uuid() == key) setUnstoredEvent(nullptr);
  zrv_detail::databaseLog(ZRVLogType::Info,
                          "%{public}@ - %{public}@ : the open %{public}@ was carried into the new file%{public}@",
                          zrv_detail::kManagerClassName, "fileReplaced",
                          std::string(edit->state() == ZRVEventStateAdding ? "new event" : "edit"),
                          std::string(carriedTo ? " as a new event" : ""));
}

bool zrv_detail::savedLater(const ZRVEvent& saved, const ZRVEvent& there) {
  const platform::Date never = platform::Date::distantPast();
  return there.updatedAt().value_or(never) < saved.updatedAt().value_or(never);
}

namespace {

// The version Zorvel saved of `listed` (as Zorvel listed it), against `there` (as the file holds
// it): an event open for editing here is in the file's state (its edit is carried over on its own,
// and an event is uploaded only once out of the editor).
std::shared_ptr<ZRVEvent> versionSaved(const std::shared_ptr<ZRVEvent>& listed, const ZRVEvent& there) {
  if (!isOpenForEditing(listed->state()) || listed->state() == there.state()) return listed;
  auto saved = std::static_pointer_cast<ZRVEvent>(listed->copy());
  saved->setState(there.state());
  return saved;
}

// `there` changed into `listed`, value by value, as an edit of it: the cloud sync queue takes what
// changed (an event uploaded before has a record already), with `there`'s values as those before
// the change.
std::shared_ptr<ZRVEvent> editedAsSaved(const ZRVEvent& there, const ZRVEvent& listed) {
  auto edited = std::static_pointer_cast<ZRVEvent>(there.copy());
  const platform::ValueDictionary values = listed.dictionaryValue();
  for (const auto& [key, value] : edited->dictionaryValue()) {
    const Value* saved = values.find(key);
    if (saved && !(*saved == value)) edited->setValueForKey(listed.valueForKey(key), key);
  }
  return edited;
}

}  // namespace

ZRVDatabaseManager::WrittenBack ZRVDatabaseManager::writeBackListedEvents() {
  ZORVEL_ASSERT_THREAD(platform::isMainThread(), "ZRVDatabaseManager writes events back on the main thread");
  WrittenBack written;
  if (!listedEvents_) return written;
  // An event deleted since the copy's version of it was saved goes again.
  const std::map<std::string, platform::Date> deleted = deletedEvents();
  if (listedObjects_.empty() && deleted.empty()) return written;
  // What the file holds of each one is asked in the write itself: an event the copy holds keeps the
  // copy's version unless Zorvel's was saved later, whatever came into it meanwhile.
  const bool stored = write("writeBackListedEvents", [&](DizEvozidizReadWriteTransaction& transaction) {
    written = {};  // (the write is made again where the store changed files meanwhile)
    DeletedAgain again = deleteAgain(transaction, deleted, *listedEvents_);
    written.deletedAgain = std::move(again.deleted);
    written.deletedChangedLater = std::move(again.changedLater);
    for (const std::string& uuid : *listedEvents_) {
      const auto known = listedObjects_.find(uuid);
      if (known == listedObjects_.end() || known->second->state() == ZRVEventStateAdding) continue;
      if (!transaction.hasObjectForKey(uuid, ZRVEventsCollection)) {
        transaction.setObject(Value(known->second), uuid, ZRVEventsCollection);
        written.lacked.insert(uuid);
        continue;
      }
      // A row that does not read (damaged, of a newer version) is left as it is.
      const auto there = transaction.objectForKey(uuid, ZRVEventsCollection).as<ZRVEvent>();
      if (!there) continue;
      const std::shared_ptr<ZRVEvent> saved = versionSaved(known->second, *there);
      if (saved->dictionaryValue() == there->dictionaryValue()) continue;
      if (!zrv_detail::savedLater(*saved, *there)) {
        written.fileVersions.insert(uuid);
        continue;
      }
      transaction.setObject(Value(editedAsSaved(*there, *saved)), uuid, ZRVEventsCollection);
      written.keptEdits.insert(uuid);
    }
  });
  // Refused: the file's version of each stays.
  if (!stored) {
    written.fileVersions.merge(written.keptEdits);
    written.keptEdits.clear();
    written.deletedChangedLater.merge(written.deletedAgain);
    written.deletedAgain.clear();
  }
  const std::size_t unknown = listedEvents_->size() - std::min(listedEvents_->size(), listedObjects_.size());
  zrv_detail::databaseLog(stored ? ZRVLogType::Info : ZRVLogType::Error,
                          "%{public}@ - %{public}@ : %{public}@ events listed that the new file lacked and %{public}@ "
                          "it held in an older version %{public}@, %{public}@ stay in its version, %{public}@ "
                          "deleted since were deleted again (%{public}@ events listed not known yet)",
                          zrv_detail::kManagerClassName, "fileReplaced", std::to_string(written.lacked.size()),
                          std::to_string(written.keptEdits.size()),
                          std::string(stored ? "were written back into it" : "were not all written back into it"),
                          std::to_string(written.fileVersions.size()), std::to_string(written.deletedAgain.size()),
                          std::to_string(unknown));
  return written;
}

void ZRVDatabaseManager::eventsSummaryWithBlock(std::function<void(const std::shared_ptr<ZRVEventsSummary>&)> block) {
  auto summary = platform::make<ZRVEventsSummary>();
  backgroundDatabaseConnection_->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    if (!database_->hasMetDamage()) {
      summary->setCompleteEventsCount(countEventsInState(transaction, ZRVEventStateComplete));
      summary->setActiveEventsCount(countEventsInStates(transaction, {ZRVEventStateActive, ZRVEventStateEditing}));
      summary->setArchiveEventsCount(countEventsInState(transaction, ZRVEventStateArchived));
      if (!transaction.hasMetCorruption()) return;
    }
    // A damaged file's index may count rows whose pages can no longer be read: only the events
    // the list can show are counted, as it reads them.
    std::int64_t complete = 0;
    std::int64_t active = 0;
    std::int64_t archived = 0;
    zrv_detail::enumerateAllGroups<ZRVEvent>(transaction, ZRVEventsViewName,
                                             [&](const std::string&, const std::shared_ptr<ZRVEvent>& event) {
                                               const std::uint64_t state = event->state();
                                               complete += state == ZRVEventStateComplete;
                                               active += state == ZRVEventStateActive || state == ZRVEventStateEditing;
                                               archived += state == ZRVEventStateArchived;
                                             });
    summary->setCompleteEventsCount(complete);
    summary->setActiveEventsCount(active);
    summary->setArchiveEventsCount(archived);
  });
  if (!block) return;
  platform::OperationQueue::mainQueue()->addOperationWithBlock(
      [block = std::move(block), summary = std::move(summary)] { block(summary); });
}
