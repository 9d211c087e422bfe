// Another data file put in place while Zorvel runs (a file-sync tool's "cp copy dir/.tmp && mv
// dir/.tmp zorvelDatabase.sqlite"): a save used to be acknowledged into the file no path named any
// more, and lost with what that file held. Now what Zorvel held is kept beside the new file, the
// save goes to the new file, and the manager says so with both files and their events.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/Extensions/CloudKit/DZCKChangeSet.h"
#include "app/cloud/ZRVCloudKitManager.h"
#include "app/database/damaged_file_support.h"
#include "app/database/database_test_support.h"
#include "app/model/ZRVEventDraft.h"
#include "support/file_text.h"
#include "tests/DizEvozidiz/transaction_test_support.h"

// Told by its fields where a comparison fails.
void PrintTo(const ZRVDatabaseManager::FileReplacement& replacement, std::ostream* out) {
  auto count = [](const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string("?"); };
  *out << "{" << replacement.keptCopy.string() << ", kept " << count(replacement.keptEvents) << ", file "
       << count(replacement.fileEvents) << (replacement.writtenOver ? ", written over" : "") << ", carried "
       << count(replacement.carriedEvents) << ", lost " << count(replacement.lostEvents) << ", journal "
       << count(replacement.journalEvents) << ", listed " << count(replacement.listedEvents) << ", shared "
       << count(replacement.sharedEvents) << ", written back " << count(replacement.writtenBackEvents)
       << ", edits kept " << count(replacement.keptEditEvents) << ", in the copy's version "
       << count(replacement.copyVersionEvents) << ", deleted again " << count(replacement.deletedAgainEvents)
       << ", deleted but changed later " << count(replacement.deletedChangedLaterEvents) << "}";
}

namespace {

using namespace zorvel::test;
namespace fs = std::filesystem;

// The way file-sync tools put a file in place: written beside it, then renamed over it.
void putInPlace(const fs::path& path, const std::string& bytes) {
  const fs::path temporary = path.parent_path() / ".sync-tmp";
  std::ofstream(temporary, std::ios::binary) << bytes;
  fs::rename(temporary, path);
}

// The way a backup is copied back with cp: the same file, emptied and written again.
void writeOver(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file of the test's own making, as another version or program leaves it.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// An event that, the first time the store writes it, has another program put `bytes` in place of
// the data file (or, with `over`, write them over it): that falls between the start of the save and
// its commit.
class EventThatReplacesTheFile : public ZRVEvent {
 public:
  EventThatReplacesTheFile(fs::path file, std::string bytes, bool over = false)
      : file_(std::move(file)), bytes_(std::move(bytes)), over_(over) {}
  const platform::Class& classForCoder() const override { return ZRVEvent::staticClass(); }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override {
    if (!replaced_) {
      replaced_ = true;
      if (over_)
        writeOver(file_, bytes_);
      else
        putInPlace(file_, bytes_);
    }
    ZRVEvent::encodeWithCoder(coder);
  }

 private:
  const fs::path file_;
  const std::string bytes_;
  const bool over_;
  mutable bool replaced_ = false;
};

// What SQLite's full check says of the data file at `path` alone.
std::string integrityOf(const fs::path& path) {
  sqlite3* db = nullptr;
  std::string verdict;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &statement, nullptr) == SQLITE_OK)
    while (sqlite3_step(statement) == SQLITE_ROW)
      verdict += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)) + std::string("\n");
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return verdict;
}

// The events of the data file at `path` (its journal's commits included), read with SQLite alone.
std::size_t eventsIn(const fs::path& path) {
  const std::vector<std::string> rows = fileRows(path);
  return std::size_t(std::count_if(rows.begin(), rows.end(),
                                   [](const std::string& row) { return row.find(" Events ") != std::string::npos; }));
}

// Saves `count` active events through the manager (each added to `saved`, when given).
void saveEvents(ZRVDatabaseManager& manager, int count, const std::string& name,
                std::vector<std::shared_ptr<ZRVEvent>>* saved = nullptr) {
  const platform::Date date = platform::Date::now().addingTimeInterval(86400);
  for (int i = 0; i < count; ++i) {
    auto event = makeEvent(ZRVEventStateActive, date, name);
    ASSERT_TRUE(manager.saveEvent(event));
    if (saved) saved->push_back(event);
  }
}

// The background connection answers every write with SQLite's read-only refusal from now on, as a
// data folder made read-only does.
void makeWritesRefused(const ZRVDatabaseManager::Ptr& manager) {
  const auto& connection = manager->backgroundDatabaseConnection();
  int result = SQLITE_ERROR;
  connection->readWithBlock([&](DizEvozidizReadTransaction&) {
    result = sqlite3_exec(DizInternal(*connection).db, "PRAGMA query_only = 1;", nullptr, nullptr, nullptr);
  });
  ASSERT_EQ(result, SQLITE_OK);
}

// The one edit open, with `name` typed into it and kept as its draft, as the editor keeps it (null
// where not exactly one edit is open).
std::shared_ptr<ZRVEvent> typeIntoTheOpenEdit(ZRVDatabaseManager& manager, const std::string& name) {
  const ZRVDatabaseManager::List<ZRVEvent> open = manager.editingAddingEvents();
  EXPECT_EQ(open.size(), 1u);
  if (open.size() != 1) return nullptr;
  auto typed = ZRVEventDraft::draftOfEvent(*open[0]);
  typed->setName(name);
  EXPECT_TRUE(manager.keepDraft(typed));
  return open[0];
}

// Each change set the cloud sync queue of the data file at `path` holds (no program holding it
// open), in the queue's order, read with SQLite alone.
void forEachChangeSetWaiting(const fs::path& path, const std::function<void(const DZCKChangeSet&)>& each) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  const std::string table = DizEvozidizCloudKit::queueTableNameForRegisteredName("cloud_kit");
  const std::string sql = "SELECT uuid, modifiedRecords, deletedRecordIDs FROM \"" + table + "\" ORDER BY rowid;";
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  auto column = [&](int at) {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, at));
    std::optional<platform::Bytes> archive;
    if (bytes) archive.emplace(bytes, bytes + sqlite3_column_bytes(statement, at));
    return archive;
  };
  while (statement && sqlite3_step(statement) == SQLITE_ROW)
    each(*DZCKChangeSet::fromRow(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), std::nullopt,
                                 std::nullopt, column(2), column(1)));
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

// The uuids of the events whose changes wait for upload in the data file at `path`.
std::set<std::string> waitingForUpload(const fs::path& path) {
  std::set<std::string> uuids;
  forEachChangeSetWaiting(path, [&](const DZCKChangeSet& changeSet) {
    for (const auto& recordID : changeSet.recordIDsToSave()) uuids.insert(recordID->recordName());
  });
  return uuids;
}

// The uuids of the events whose deletion waits for upload in the data file at `path`.
std::set<std::string> deletionsWaitingForUpload(const fs::path& path) {
  std::set<std::string> uuids;
  forEachChangeSetWaiting(path, [&](const DZCKChangeSet& changeSet) {
    for (const auto& recordID : changeSet.recordIDsToDelete()) uuids.insert(recordID->recordName());
  });
  return uuids;
}

// The changed fields of each change of the event `uuid` that waits for upload in the data file at
// `path`, in the queue's order.
std::vector<std::set<std::string>> changesWaitingForUpload(const fs::path& path, const std::string& uuid) {
  std::vector<std::set<std::string>> changes;
  forEachChangeSetWaiting(path, [&](const DZCKChangeSet& changeSet) {
    if (changeSet.modifiedRecords())
      for (const auto& [key, change] : *changeSet.modifiedRecords())
        if (change->recordID() && change->recordID()->recordName() == uuid) changes.push_back(change->changedKeysSet());
  });
  return changes;
}

// The application's setup: cloud sync registered, its queue not uploaded.
ZRVDatabaseManagerSetup withCloudSync() {
  ZRVDatabaseManagerSetup setup;
  setup.cloudKitExtension = &ZRVCloudKitManager::extension;
  return setup;
}

class ReplacedFile : public DatabaseTest {
 protected:
  // The data file `bytes` (named as `file`) opened with cloud sync in a folder of its own, as on
  // another computer, changed there by `change`, and read back once closed ("" where it would not
  // open).
  std::string changedElsewhere(const fs::path& file, const std::string& bytes,
                               const std::function<void(ZRVDatabaseManager&)>& change) {
    ZRVDatabaseManagerSetup elsewhere = withCloudSync();
    elsewhere.directory = dir / "elsewhere";
    fs::create_directories(elsewhere.directory);
    writeFile(elsewhere.directory / file.filename(), bytes);
    ZRVDatabaseManager::Ptr other = openWith(elsewhere);
    EXPECT_TRUE(other) << "the copy elsewhere did not open";
    if (!other) return {};
    change(*other);
    close(other);
    return readFileText(elsewhere.directory / file.filename());
  }
};

TEST_F(ReplacedFile, ASaveMetByAnotherFilePutInPlaceGoesToItAndWhatZorvelHeldIsKept) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  const fs::path file = manager->database()->databasePath();
  const platform::Date date = platform::Date::now().addingTimeInterval(86400);
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(manager->saveEvent(makeEvent(ZRVEventStateActive, date, "older")));
  manager->endOfRun();  // the file alone holds them, as a copy a sync tool keeps
  const std::string olderCopy = readFileText(file);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(manager->saveEvent(makeEvent(ZRVEventStateActive, date, "newer")));
  ASSERT_TRUE(flushMainQueue());

  std::vector<platform::NotificationPtr> told;
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(ZRVDatabaseManagerFileReplacedNotification), manager, nullptr,
      [&](const platform::NotificationPtr& n) { told.push_back(n); });
  std::vector<platform::NotificationPtr> refusals;
  auto refusalToken = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(ZRVDatabaseManagerWriteFailedNotification), manager, nullptr,
      [&](const platform::NotificationPtr& n) { refusals.push_back(n); });

  auto typed = platform::make<EventThatReplacesTheFile>(file, olderCopy);
  typed->setState(ZRVEventStateActive);
  typed->setDate(date);
  typed->setName("Typed as the file was replaced");
  platform::ErrorPtr why;
  EXPECT_TRUE(manager->saveEvent(typed, &why)) << "the save was refused: " << (why ? why->description() : "");
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !told.empty(); }, 30)) << "the replacement was not told";
  ASSERT_TRUE(flushMainQueue());
  platform::NotificationCenter::defaultCenter()->removeObserver(token);
  platform::NotificationCenter::defaultCenter()->removeObserver(refusalToken);
  EXPECT_TRUE(refusals.empty()) << "a refusal was posted";
  ASSERT_EQ(told.size(), 1u);
  const platform::Value& info = told[0]->userInfo();
  const std::string kept = file.string() + ".0.corrupt";
  EXPECT_EQ(info[ZRVDatabaseManagerPathKey].asString(), file.string());
  EXPECT_EQ(info[ZRVDatabaseManagerKeptCopyKey].asString(), kept);
  EXPECT_EQ(info[ZRVDatabaseManagerKeptEventsKey].asUInt64(), 200u);
  EXPECT_EQ(info[ZRVDatabaseManagerFileEventsKey].asUInt64(), 150u);  // when Zorvel went on with it
  told.clear();                                                       // they hold the manager

  // The lists show the new file with the save; its count is kept beside it.
  const std::map<std::string, std::shared_ptr<ZRVEvent>> events = storedEvents(manager->mainDatabaseConnection());
  EXPECT_EQ(events.size(), 151u);
  EXPECT_TRUE(events.contains(*typed->uuid())) << "the save is not in the file in use";
  EXPECT_EQ(keptEventCount(file)->events, 151u);
  close(manager);

  // Nothing is lost: the copy kept holds what Zorvel held, and the next start tells nothing more.
  EXPECT_EQ(eventsIn(kept), 200u);
  EXPECT_EQ(eventsIn(file), 151u);
  manager = open();
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->eventsMissingFromFile()) << "the next start takes the new file for one that lost events";
  EXPECT_FALSE(manager->damagedFileCopy());
  EXPECT_EQ(storedEvents(manager->mainDatabaseConnection()).size(), 151u);
  close(manager);
}

// A backup copied over the data file in place while Zorvel runs, a moment after saves: a save used
// to be acknowledged into Zorvel's journal over that copy, and the quit mixed the two into a damaged
// file; then the saves made since the journal last went into the file were left only in that
// journal, set aside beside a kept file that was byte for byte the copy in use, and the notice said
// no more than that Zorvel's file "could not be kept whole". Now the events only the journal holds
// come over into the copy (with cloud sync registered, their changes wait for upload in it), the
// save goes into the copy too, nothing is kept that is the copy itself, and the notice says how many
// came over and how many of the events listed are in neither the copy nor the journal; the next
// start tells it again as it was.
// A backup copied over the data file in place while Zorvel runs: the events saved into the file
// since the backup (the journal emptied into it before the copy came) used to be gone from every
// file, told as lost though Zorvel listed them and held them. They are written back into the copy
// now, as saved, queued for upload like any save; only what the store refuses to write (the folder
// made read-only) is told as lost. The next start tells the same.
TEST_F(ReplacedFile, ACopyWrittenOverTheDataFileTakesTheEventsOnlyTheJournalHeldAndTellsWhatIsGone) {
  const struct {
    const char* label;
    bool refused;  // the store refuses every write once the copy is in place
  } cases[] = {{"written back", false}, {"its write refused", true}};
  int folder = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ZRVDatabaseManagerSetup setup = withCloudSync();
    setup.directory = dir / ("data " + std::to_string(++folder));
    ZRVDatabaseManager::Ptr manager = openWith(setup);
    ASSERT_TRUE(manager);
    const fs::path file = manager->database()->databasePath();
    const platform::Date date = platform::Date::now().addingTimeInterval(86400);
    std::vector<std::shared_ptr<ZRVEvent>> saved;
    saveEvents(*manager, 150, "older", &saved);
    manager->endOfRun();  // the file alone holds them, as a backup of it
    const std::string backup = readFileText(file);
    // Saved since, into the file (gone once the backup is copied over it), then into the journal only.
    std::vector<std::shared_ptr<ZRVEvent>> newer;
    saveEvents(*manager, 50, "newer", &newer);
    ASSERT_TRUE(manager->database()->checkpointAndEmptyWal(5));
    std::set<std::string> latest;
    for (int i = 0; i < 3; ++i) {
      auto event = makeEvent(ZRVEventStateActive, date, "latest " + std::to_string(i));
      ASSERT_TRUE(manager->saveEvent(event));
      latest.insert(*event->uuid());
      newer.push_back(event);
    }
    saved.insert(saved.end(), newer.begin(), newer.end());
    ASSERT_TRUE(flushMainQueue());
    ASSERT_GE(manager->cloudKitExtension() ? manager->cloudKitExtension()->numberOfPendingChangeSets() : 0, 203u)
        << "the upload queue is not as typed";
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return manager->knowsListedEvents(); }, 30))
        << "the events listed were not learnt";

    std::vector<platform::NotificationPtr> told;
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(ZRVDatabaseManagerFileReplacedNotification), manager, nullptr,
        [&](const platform::NotificationPtr& n) { told.push_back(n); });
    auto typed = platform::make<EventThatReplacesTheFile>(file, backup, true);
    typed->setState(ZRVEventStateActive);
    typed->setDate(date);
    typed->setName("Typed as the backup was copied back");
    platform::ErrorPtr why;
    EXPECT_TRUE(manager->saveEvent(typed, &why)) << "the save was refused: " << (why ? why->description() : "");
    // (Before the manager hears of the copy: the save itself went into it.)
    if (c.refused) makeWritesRefused(manager);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !told.empty(); }, 30)) << "the copy written over was not told";
    ASSERT_TRUE(flushMainQueue());
    platform::NotificationCenter::defaultCenter()->removeObserver(token);
    ASSERT_EQ(told.size(), 1u);
    const platform::Value& info = told[0]->userInfo();
    auto count = [&](std::string_view key) { return info[key].isNumber() ? info[key].asUInt64() : 9999u; };
    EXPECT_FALSE(info[ZRVDatabaseManagerKeptEventsKey].isNumber()) << "a copy read with another's journal was counted";
    EXPECT_EQ(count(ZRVDatabaseManagerFileEventsKey), 150u);
    EXPECT_TRUE(info[ZRVDatabaseManagerWrittenOverKey].isBool() && info[ZRVDatabaseManagerWrittenOverKey].asBool());
    // The 3 saved last came over (and those of the 50 before them that lay beside them in the pages
    // the journal holds); the rest of the 50 were written back, or are in neither where refused.
    const std::uint64_t carried = count(ZRVDatabaseManagerCarriedEventsKey);
    const std::uint64_t back = count(ZRVDatabaseManagerWrittenBackEventsKey);
    const std::uint64_t lost = count(ZRVDatabaseManagerLostEventsKey);
    EXPECT_GE(carried, 3u);
    EXPECT_LT(carried, 53u) << "no event was left to write back: the test shows nothing";
    EXPECT_EQ(carried + back + lost, 53u) << "carried " << carried << ", written back " << back << ", lost " << lost;
    EXPECT_EQ(back, c.refused ? 0u : 53u - carried);
    EXPECT_EQ(lost, c.refused ? 53u - carried : 0u);
    EXPECT_EQ(count(ZRVDatabaseManagerListedEventsKey), 203u);
    EXPECT_EQ(count(ZRVDatabaseManagerSharedEventsKey), 150u);
    // Nothing is kept that is the copy in use; the journal only where it holds what the copy lacks.
    const std::string journal = info[ZRVDatabaseManagerKeptCopyKey].asString();
    EXPECT_FALSE(fs::exists(file.string() + ".0.corrupt")) << "the file as found, the copy in use, was kept";
    if (!journal.empty()) {
      EXPECT_EQ(journal, DizEvozidiz::unmatchedWalPath(file.string() + ".0.corrupt"));
      EXPECT_TRUE(fs::exists(journal));
    }
    told.clear();  // they hold the manager
    // Of the events the copy lacks, only those not written back wait for the notice's reminders.
    ASSERT_EQ(manager->untoldFileReplacements().size(), 1u);
    ASSERT_TRUE(manager->untoldFileReplacements()[0].eventsOnlyKept);
    EXPECT_EQ(manager->untoldFileReplacements()[0].eventsOnlyKept->size(), lost);

    const std::uint64_t inUse = 150u + carried + back + 1u;
    const std::map<std::string, std::shared_ptr<ZRVEvent>> events = storedEvents(manager->mainDatabaseConnection());
    EXPECT_EQ(events.size(), inUse);
    EXPECT_TRUE(events.contains(*typed->uuid())) << "the save is not in the file in use";
    for (const std::string& uuid : latest)
      EXPECT_TRUE(events.contains(uuid)) << uuid << " saved last did not come over";
    std::size_t asSaved = 0;
    for (const auto& event : saved) {
      const auto it = events.find(*event->uuid());
      if (it == events.end()) continue;
      EXPECT_TRUE(it->second && it->second->isEqual(*event)) << *event->uuid() << " came back otherwise than saved";
      ++asSaved;
    }
    EXPECT_EQ(asSaved, c.refused ? 150u + carried : 203u);
    // Their changes wait for upload in the copy, as they did in the file written over.
    EXPECT_GE(manager->cloudKitExtension()->numberOfPendingChangeSets(), 150u + carried + 1u)
        << "the events carried are not queued for upload";
    close(manager);

    // The copy in use holds them and the save, whole.
    EXPECT_EQ(integrityOf(file), "ok\n");
    EXPECT_EQ(eventsIn(file), inUse);
    // The copy's upload queue holds every event saved since the backup that it holds now.
    const std::set<std::string> waiting = waitingForUpload(file);
    std::size_t queued = 0;
    for (const auto& event : newer) queued += waiting.contains(*event->uuid()) ? 1 : 0;
    EXPECT_EQ(queued, carried + back) << "the events written back or carried do not wait for upload";
    std::size_t setsWaiting = 0;
    forEachChangeSetWaiting(file, [&](const DZCKChangeSet&) { ++setsWaiting; });
    manager = openWith(setup);
    ASSERT_TRUE(manager);
    EXPECT_FALSE(manager->eventsMissingFromFile());
    EXPECT_FALSE(manager->damagedFileCopy());
    EXPECT_EQ(storedEvents(manager->mainDatabaseConnection()).size(), inUse);
    // Cloud sync starts again with every change waiting (its queue went on from the file written
    // over, whose last change set the copy lacks: the registration used to refuse the queue, at
    // every start).
    EXPECT_TRUE(platform::runMainLoopUntil(
        [&] { return manager->database()->registeredExtension("cloud_kit") != nullptr; }, 30))
        << "cloud sync did not start again";
    EXPECT_EQ(manager->cloudKitExtension()->numberOfPendingChangeSets(), setsWaiting)
        << "changes waiting for upload were dropped";
    // Not read yet: told again as it was.
    using Replacement = ZRVDatabaseManager::FileReplacement;
    Replacement again{journal, std::nullopt, 150, true, carried, lost, std::nullopt, 203, 150};
    again.writtenBackEvents = back;
    again.keptEditEvents = 0;
    again.copyVersionEvents = 0;
    again.deletedAgainEvents = 0;
    again.deletedChangedLaterEvents = 0;
    ASSERT_EQ(manager->untoldFileReplacements().size(), 1u);
    again.journalEvents = manager->untoldFileReplacements()[0].journalEvents;
    EXPECT_EQ(manager->untoldFileReplacements(), std::vector<Replacement>{again});
    ASSERT_TRUE(manager->untoldFileReplacements()[0].eventsOnlyKept);
    EXPECT_EQ(manager->untoldFileReplacements()[0].eventsOnlyKept->size(), lost);
    close(manager);
  }
}

// The same road met at the start: Zorvel killed with its last saves only in the journal (another
// program's read kept them from the file), then an older copy written over the data file before the
// next start. The journal goes aside, and the events only it holds come over into the copy, listed
// (the views hear them) and counted for the notice; nothing kept aside is the file in use. They
// used to stay as bytes in the journal set aside, which no program reads.
TEST_F(ReplacedFile, AnOlderCopyWrittenOverAfterAKilledRunTakesTheEventsOnlyItsJournalHeld) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  const fs::path file = manager->database()->databasePath();
  const platform::Date date = platform::Date::now().addingTimeInterval(86400);
  saveEvents(*manager, 20, "older");
  manager->endOfRun();  // the file alone holds them, as a backup of it
  const std::string backup = readFileText(file);
  // Saved since, into the file (gone once the backup is copied over it).
  saveEvents(*manager, 10, "newer");
  ASSERT_TRUE(manager->database()->checkpointAndEmptyWal(5));
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  int off = 0;
  sqlite3_db_config(reader, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM database2;", nullptr, nullptr, nullptr), SQLITE_OK);
  std::set<std::string> latest;
  for (int i = 0; i < 2; ++i) {
    auto event = makeEvent(ZRVEventStateActive, date, "latest " + std::to_string(i));
    ASSERT_TRUE(manager->saveEvent(event));
    latest.insert(*event->uuid());
  }
  ASSERT_TRUE(flushMainQueue());
  // What the kill leaves: the journal (every save acknowledged is in it) and its record.
  const std::string wal = readFileText(file.string() + "-wal");
  const std::string record = readFileText(file.string() + "-walbase");
  sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  close(manager);
  ASSERT_GT(wal.size(), 32u) << "the journal holds no frame";
  for (const char* suffix : {"-wal", "-shm", "-walbase"}) fs::remove(file.string() + suffix);
  writeOver(file, backup);
  writeFile(file.string() + "-wal", wal);
  writeFile(file.string() + "-walbase", record);

  manager = open();
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->unmatchedJournalCopy()) << "the journal was read with the older copy";
  ASSERT_TRUE(manager->unmatchedJournalCarry()) << "nothing came over from the journal";
  // A copy: the manager, and what it holds, is gone once it is closed below.
  const ZRVDatabaseManager::JournalCarry carry = *manager->unmatchedJournalCarry();
  EXPECT_GE(carry.carriedEvents, 2u) << "the saves only the journal held are not counted";
  EXPECT_FALSE(carry.keptJournal) << "the journal is kept though the file holds all of it";
  EXPECT_FALSE(fs::exists(manager->unmatchedJournalCopy()->string()))
      << "the file as found, the file in use, is kept aside";
  const std::map<std::string, std::shared_ptr<ZRVEvent>> events = storedEvents(manager->mainDatabaseConnection());
  EXPECT_EQ(events.size(), 20u + carry.carriedEvents);
  const std::vector<std::string> listed =
      keysInGroup(manager->mainDatabaseConnection(), ZRVEventsViewName, ZRVEventsActiveGroup);
  for (const std::string& uuid : latest) {
    EXPECT_TRUE(events.contains(uuid)) << uuid << " saved last did not come over";
    EXPECT_NE(std::find(listed.begin(), listed.end(), uuid), listed.end()) << uuid << " came over but is not listed";
  }
  close(manager);
  EXPECT_EQ(integrityOf(file), "ok\n");
  EXPECT_EQ(eventsIn(file), 20u + carry.carriedEvents);
}

// An edit saved after a backup was made, then the backup copied over the data file while Zorvel was
// closed after a run that did not end (or just before Zorvel was killed): the journal of that run
// goes aside at the next start, and the backup's older version of the edited event used to stay in
// the file and the lists, the edit left only in the journal set aside, and the notice said only that
// the journal holds another version of an event. The newer version stays now, chosen as when the
// copy comes while Zorvel runs: the journal's where it was saved later than the copy's, the copy's
// where it was saved later (on another computer, brought by a sync tool) or at the same moment.
TEST_F(ReplacedFile, AnEditSavedAfterABackupCopiedOverTheFileBeforeAStartIsKeptWhereItIsTheNewer) {
  enum class Copy { Older, OlderThenKilled, NewerEdit, SameMoment };
  const struct {
    const char* label;
    Copy copy;
  } cases[] = {
      {"an edit saved after the copy was made, the copy written while Zorvel was closed", Copy::Older},
      {"an edit saved after the copy was made, the copy written just before a kill", Copy::OlderThenKilled},
      {"the copy holds a newer edit", Copy::NewerEdit},
      {"equal moments", Copy::SameMoment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir / "data");
    std::filesystem::remove_all(dir / "elsewhere");
    const ZRVDatabaseManagerSetup setup = withCloudSync();
    ZRVDatabaseManager::Ptr manager = openWith(setup);
    ASSERT_TRUE(manager);
    const fs::path file = manager->database()->databasePath();
    std::vector<std::shared_ptr<ZRVEvent>> older;
    auto edit = [&](ZRVDatabaseManager& by, const std::string& name) {
      auto edited = std::static_pointer_cast<ZRVEvent>(older[1]->copy());
      edited->setName(name);
      ASSERT_TRUE(by.saveEvent(edited));
    };
    saveEvents(*manager, 15, "older", &older);
    manager->endOfRun();  // the file alone holds them, as a backup of it
    std::string backup = readFileText(file);
    // Saved since, into the file (which the journal begun after them is written over), and an event
    // of the copy deleted.
    saveEvents(*manager, 5, "newer");
    ASSERT_TRUE(manager->deleteEvent(*older[2]));
    ASSERT_TRUE(manager->database()->checkpointAndEmptyWal(5));
    // Another program's read, begun before the saves: nothing checkpoints them into the file, and the
    // journal holds every one of them when the run ends.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    int off = 0;
    sqlite3_db_config(reader, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM database2;", nullptr, nullptr, nullptr), SQLITE_OK);
    clock.advance(60);
    edit(*manager, "edited here");
    std::vector<std::shared_ptr<ZRVEvent>> latest;
    saveEvents(*manager, 2, "latest", &latest);
    if (c.copy == Copy::NewerEdit || c.copy == Copy::SameMoment) {
      // Edited on another computer (later, or at the same moment), whose file a sync tool copies over
      // this one.
      if (c.copy == Copy::NewerEdit) clock.advance(60);
      backup = changedElsewhere(file, backup, [&](ZRVDatabaseManager& other) { edit(other, "edited elsewhere"); });
    }
    ASSERT_TRUE(flushMainQueue());
    // What the end of the run leaves: the journal (every save acknowledged is in it) and its record;
    // killed while it ran, the shared memory too, and the copy over the file it had open.
    const std::string wal = readFileText(file.string() + "-wal");
    const std::string record = readFileText(file.string() + "-walbase");
    const bool killed = c.copy == Copy::OlderThenKilled;
    const std::string shm = killed ? readFileText(file.string() + "-shm") : std::string();
    sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    close(manager);
    ASSERT_GT(wal.size(), 32u) << "the journal holds no frame";
    for (const char* suffix : {"-wal", "-shm", "-walbase"}) fs::remove(file.string() + suffix);
    // The copy's own changes were uploaded before it was made: none of them waits in it.
    {
      const fs::path uploaded = dir / "uploaded.sqlite";
      writeFile(uploaded, backup);
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(uploaded.c_str(), &db), SQLITE_OK);
      const std::string sql =
          "DELETE FROM " +
          DizEvozidiz::quotedIdentifier(DizEvozidizCloudKit::queueTableNameForRegisteredName("cloud_kit")) + ";";
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      sqlite3_close(db);
      backup = readFileText(uploaded);
      fs::remove(uploaded);
    }
    writeOver(file, backup);
    writeFile(file.string() + "-wal", wal);
    writeFile(file.string() + "-walbase", record);
    if (killed) writeFile(file.string() + "-shm", shm);

    manager = openWith(setup);
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->unmatchedJournalCopy()) << "the journal was read with the older copy";
    ASSERT_TRUE(manager->unmatchedJournalCarry()) << "nothing came over from the journal";
    // A copy: the manager, and what it holds, is gone once it is closed below.
    const ZRVDatabaseManager::JournalCarry carry = *manager->unmatchedJournalCarry();
    const bool keptHere = c.copy == Copy::Older || c.copy == Copy::OlderThenKilled;
    EXPECT_GE(carry.carriedEvents, 2u) << "the saves only the journal held are not counted";
    EXPECT_EQ(carry.keptEdits, keptHere ? 1u : 0u) << "the edit kept as saved is not counted";
    EXPECT_EQ(carry.otherVersions, keptHere ? 0u : 1u) << "the copy's version kept is not counted";
    EXPECT_EQ(carry.keptJournal.has_value(), !keptHere)
        << "the journal is kept though the file holds all of it, or gone though Zorvel's edit is only in it";
    EXPECT_EQ(carry.deletedAgain, 1u) << "the event deleted since the copy was made is not counted as deleted again";
    EXPECT_EQ(carry.deletedChangedLater, 0u);
    const std::string kept = keptHere ? "edited here" : "edited elsewhere";
    const std::map<std::string, std::shared_ptr<ZRVEvent>> events = storedEvents(manager->mainDatabaseConnection());
    EXPECT_EQ(events.size(), 14u + carry.carriedEvents);
    EXPECT_FALSE(events.contains(*older[2]->uuid())) << "the event deleted since the copy was made came back";
    ASSERT_TRUE(events.contains(*older[1]->uuid()));
    EXPECT_EQ(events.at(*older[1]->uuid())->name(), kept) << "the newer version of the edited event is not listed";
    const std::vector<std::string> listed =
        keysInGroup(manager->mainDatabaseConnection(), ZRVEventsViewName, ZRVEventsActiveGroup);
    EXPECT_NE(std::find(listed.begin(), listed.end(), *older[1]->uuid()), listed.end())
        << "the edited event is not in the list";
    EXPECT_FALSE(manager->database()->hasMetDamage()) << "the copy was taken for damage";
    // What came over from the journal was written before cloud sync registered: it is queued for
    // upload once it has (it used to wait until each event was edited again).
    std::set<std::string> toUpload;
    for (const auto& event : latest) toUpload.insert(*event->uuid());
    if (keptHere) toUpload.insert(*older[1]->uuid());
    auto queuedInMemory = [&] {
      std::set<std::string> queued;
      if (manager->cloudKitExtension())
        for (const auto& set : manager->cloudKitExtension()->pendingChangeSets())
          for (const auto& recordID : set->recordIDsToSave()) queued.insert(recordID->recordName());
      return std::includes(queued.begin(), queued.end(), toUpload.begin(), toUpload.end());
    };
    EXPECT_TRUE(platform::runMainLoopUntil(queuedInMemory, 30)) << "what came over is not queued for upload";

    ASSERT_TRUE(flushMainQueue());
    close(manager);
    EXPECT_EQ(integrityOf(file), "ok\n");
    EXPECT_EQ(eventsIn(file), 14u + carry.carriedEvents);
    EXPECT_TRUE(deletionsWaitingForUpload(file).contains(*older[2]->uuid()))
        << "the event deleted again is not queued for deletion in the cloud";
    const std::set<std::string> waiting = waitingForUpload(file);
    for (const std::string& uuid : toUpload) EXPECT_TRUE(waiting.contains(uuid)) << uuid << " waits for no upload";
    if (keptHere) {
      const std::vector<std::set<std::string>> changes = changesWaitingForUpload(file, *older[1]->uuid());
      EXPECT_TRUE(!changes.empty() && changes.back().contains("name")) << "the edit kept is not queued for upload";
    }
    // The file holds the version kept, and the next start lists it.
    manager = openWith(setup);
    ASSERT_TRUE(manager);
    EXPECT_FALSE(manager->unmatchedJournalCopy()) << "the file and its new journal were taken for another copy";
    const std::map<std::string, std::shared_ptr<ZRVEvent>> stored = storedEvents(manager->mainDatabaseConnection());
    ASSERT_TRUE(stored.contains(*older[1]->uuid()));
    EXPECT_EQ(stored.at(*older[1]->uuid())->name(), kept) << "the file does not hold the version kept";
    close(manager);
  }
}

// The editor open as another file is put in place: what was typed used to go with the file replaced
// (its draft in the copy kept, or not kept yet), and the editor closed. Now the open edit is carried
// into the new file before the replacement is told, with its draft: a new event stays a new event,
// an edit of an event the new file holds stays an edit, and an edit of one it does not hold comes
// back as a new event with what was typed (its later drafts too).
TEST_F(ReplacedFile, TheEditOpenWhenAnotherFileIsPutInPlaceIsCarriedIntoItWithItsDraft) {
  enum Edit { kAdding, kEditingHeld, kEditingNotHeld };
  const struct {
    const char* label;
    Edit edit;
  } cases[] = {{"a new event being added", kAdding},
               {"an edit of an event the new file holds", kEditingHeld},
               {"an edit of an event the new file does not hold", kEditingNotHeld}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir / "data");
    ZRVDatabaseManager::Ptr manager = open();
    ASSERT_TRUE(manager);
    const fs::path file = manager->database()->databasePath();
    const platform::Date date = platform::Date::now().addingTimeInterval(86400);
    auto held = makeEvent(ZRVEventStateActive, date, "Held K");
    ASSERT_TRUE(manager->saveEvent(held));
    manager->endOfRun();
    const std::string olderCopy = readFileText(file);
    auto newer = makeEvent(ZRVEventStateActive, date, "Newer K");
    ASSERT_TRUE(manager->saveEvent(newer));
    ASSERT_TRUE(flushMainQueue());

    if (c.edit == kAdding)
      ASSERT_TRUE(manager->addEvent());
    else
      ASSERT_TRUE(manager->editEvent(c.edit == kEditingHeld ? *held : *newer));
    ASSERT_TRUE(flushMainQueue());
    const std::shared_ptr<ZRVEvent> open = typeIntoTheOpenEdit(*manager, "Typed F");
    ASSERT_TRUE(open);
    const std::string uuid = *open->uuid();
    ASSERT_TRUE(flushMainQueue());

    std::vector<platform::NotificationPtr> told;
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(ZRVDatabaseManagerFileReplacedNotification), manager, nullptr,
        [&](const platform::NotificationPtr& n) {
          told.push_back(n);
          // As the application does: what the editor holds now is kept at once.
          auto later = ZRVEventDraft::draftOfEvent(*open);
          later->setName("Typed F, and more");
          EXPECT_TRUE(manager->keepDraft(later));
        });
    // What was saved since the copy is in the file too, the copy put in place an older one (the
    // main connection's snapshot keeps the WAL from being emptied, not its frames from the file).
    static_cast<void>(manager->database()->checkpointAndEmptyWal(0.2));
    putInPlace(file, olderCopy);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !told.empty(); }, 30)) << "the replacement was not told";
    ASSERT_TRUE(flushMainQueue());
    platform::NotificationCenter::defaultCenter()->removeObserver(token);
    told.clear();

    const ZRVDatabaseManager::List<ZRVEvent> carried = manager->editingAddingEvents();
    ASSERT_EQ(carried.size(), 1u) << "the open edit is not in the new file";
    const auto& event = carried[0];
    EXPECT_EQ(event->state(), std::uint64_t(c.edit == kEditingHeld ? ZRVEventStateEditing : ZRVEventStateAdding));
    if (c.edit == kEditingNotHeld)
      EXPECT_NE(event->uuid(), uuid) << "a new event wears the uuid of one the new file does not hold";
    else
      EXPECT_EQ(event->uuid(), uuid);
    std::shared_ptr<ZRVEventDraft> draft = manager->draftForEvent(*event);
    ASSERT_TRUE(draft) << "what was typed is not in the new file";
    EXPECT_EQ(draft->name(), "Typed F, and more");
    EXPECT_EQ(draft->state(), event->state());
    close(manager);
  }
}

// A copy taken while an editor was open holds that edit open and its draft. Put in place while no
// editor is open here, it opens none unasked (an editor that took the keys would take the next
// letters the person types elsewhere); and its draft, of the edit the person dropped here after the
// copy was taken, is not put back, in this run nor at the next start: a draft dropped stays dropped
// whatever file the store goes on with (it used to come back with the copy).
TEST_F(ReplacedFile, ACopyTakenWithAnEditorOpenOpensNoEditorWhenPutInPlace) {
  const struct {
    const char* label;
    bool over;  // written over the file in place, not renamed over it
  } cases[] = {{"renamed over the file", false}, {"written over the file in place", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir / "data");
    ZRVDatabaseManager::Ptr manager = open();
    ASSERT_TRUE(manager);
    const fs::path file = manager->database()->databasePath();
    const platform::Date date = platform::Date::now().addingTimeInterval(86400);
    ASSERT_TRUE(manager->saveEvent(makeEvent(ZRVEventStateActive, date, "Held K")));
    ASSERT_TRUE(manager->addEvent());
    ASSERT_TRUE(flushMainQueue());
    const ZRVDatabaseManager::List<ZRVEvent> open = manager->editingAddingEvents();
    ASSERT_EQ(open.size(), 1u);
    auto typed = ZRVEventDraft::draftOfEvent(*open[0]);
    typed->setName("Even");
    ASSERT_TRUE(manager->keepDraft(typed));
    ASSERT_TRUE(flushMainQueue());
    manager->endOfRun();
    const std::string copyWithEditor = readFileText(file);
    // The editor closed here, and another event saved.
    ASSERT_TRUE(manager->dropAllEditingAddingEvents());
    ASSERT_TRUE(manager->saveEvent(makeEvent(ZRVEventStateActive, date, "Newer K")));
    ASSERT_TRUE(flushMainQueue());
    ASSERT_TRUE(manager->editingAddingEvents().empty());

    platform::NotificationPtr told;
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(ZRVDatabaseManagerFileReplacedNotification), manager, nullptr,
        [&](const platform::NotificationPtr& n) { told = n; });
    static_cast<void>(manager->database()->checkpointAndEmptyWal(0.2));
    if (c.over)
      writeOver(file, copyWithEditor);
    else
      putInPlace(file, copyWithEditor);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return told != nullptr; }, 30)) << "the replacement was not told";
    ASSERT_TRUE(flushMainQueue());
    platform::NotificationCenter::defaultCenter()->removeObserver(token);

    told.reset();
    const ZRVDatabaseManager::List<ZRVEvent> after = manager->editingAddingEvents();
    EXPECT_TRUE(after.empty()) << "the copy's edit is open here";
    std::shared_ptr<ZRVEventDraft> kept = manager->draft();
    EXPECT_FALSE(kept) << "the draft dropped came back with the copy: " << (kept ? kept->name().value_or("") : "");
    manager->endOfRun();
    close(manager);
    manager = this->open();
    ASSERT_TRUE(manager);
    kept = manager->draft();
    EXPECT_FALSE(kept) << "the draft dropped came back at the next start: " << (kept ? kept->name().value_or("") : "");
    close(manager);
  }
}

// Puts `bytes` in place of the manager's data file and waits until the manager has told it.
platform::NotificationPtr replaceAndWait(const ZRVDatabaseManager::Ptr& manager, const std::string& bytes) {
  platform::NotificationPtr told;
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(ZRVDatabaseManagerFileReplacedNotification), manager, nullptr,
      [&](const platform::NotificationPtr& n) { told = n; });
  // What was saved since the copy is in the file too: the copy put in place is an older one.
  manager->endOfRun();
  putInPlace(manager->database()->databasePath(), bytes);
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return told != nullptr; }, 30)) << "the replacement was not told";
  EXPECT_TRUE(flushMainQueue());
  platform::NotificationCenter::defaultCenter()->removeObserver(token);
  return told;
}

// Saves whose commits the manager had not followed yet when the store moved to another file put in
// place (it moves on its own thread) were read from that file as never listed: the notice counted
// fewer events listed than Zorvel had saved, and the reminders of those only the kept copy holds
// went at once instead of when the notice is read.
TEST_F(ReplacedFile, SavesNotYetFollowedWhenAnotherFileIsPutInPlaceCountAsListed) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  const fs::path file = manager->database()->databasePath();
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return manager->knowsListedEvents(); }, 30));
  std::vector<std::shared_ptr<ZRVEvent>> older;
  saveEvents(*manager, 3, "older", &older);
  manager->endOfRun();
  const std::string olderCopy = readFileText(file);
  ASSERT_TRUE(flushMainQueue());
  std::vector<std::shared_ptr<ZRVEvent>> newer;
  saveEvents(*manager, 2, "newer", &newer);
  manager->endOfRun();
  platform::NotificationPtr told;
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(ZRVDatabaseManagerFileReplacedNotification), manager, nullptr,
      [&](const platform::NotificationPtr& n) { told = n; });
  putInPlace(file, olderCopy);
  // The store keeps what it held and moves to the copy before the main thread follows anything.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(file.string() + ".0.corrupt") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(file.string() + ".0.corrupt")) << "the store did not move to the copy";
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return told != nullptr; }, 30)) << "the replacement was not told";
  ASSERT_TRUE(flushMainQueue());
  platform::NotificationCenter::defaultCenter()->removeObserver(token);
  told.reset();
  ASSERT_EQ(manager->untoldFileReplacements().size(), 1u);
  const ZRVDatabaseManager::FileReplacement replacement = manager->untoldFileReplacements()[0];
  EXPECT_EQ(replacement.listedEvents, 5u);
  EXPECT_EQ(replacement.sharedEvents, 3u);
  std::set<std::string> onlyKept;
  for (const auto& event : newer) onlyKept.insert(*event->uuid());
  EXPECT_EQ(replacement.eventsOnlyKept, onlyKept) << "the reminders of the saves only the kept copy holds would go";
  close(manager);
}

// A notice never answered (the run ended with it up, as at a logout) used to be lost: the next
// start said nothing of the copy that alone held the events the file in use lacks. Until the user
// reads it, every replacement is told again at each start, with the same files and counts.
TEST_F(ReplacedFile, AReplacementNotToldIsToldAgainAtEachStartUntilTheUserReadsIt) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  const fs::path file = manager->database()->databasePath();
  saveEvents(*manager, 3, "older");
  manager->endOfRun();
  const std::string olderCopy = readFileText(file);
  saveEvents(*manager, 2, "newer");
  ASSERT_TRUE(replaceAndWait(manager, olderCopy));
  using Replacement = ZRVDatabaseManager::FileReplacement;
  // (Zorvel listed 5 events; the copy holds 3 of them.)
  const Replacement first{file.string() + ".0.corrupt", 5, 3, false, std::nullopt, std::nullopt, std::nullopt, 5, 3};
  EXPECT_EQ(manager->untoldFileReplacements(), std::vector<Replacement>{first});
  close(manager);  // nothing read the notice

  manager = open();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->untoldFileReplacements(), std::vector<Replacement>{first}) << "the next start forgot it";
  // A second replacement before the user read the first: both are told.
  saveEvents(*manager, 1, "after the start");
  ASSERT_TRUE(replaceAndWait(manager, olderCopy));
  const Replacement second{file.string() + ".1.corrupt", 4, 3, false, std::nullopt, std::nullopt, std::nullopt, 4, 3};
  EXPECT_EQ(manager->untoldFileReplacements(), (std::vector<Replacement>{first, second}));
  close(manager);

  manager = open();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->untoldFileReplacements(), (std::vector<Replacement>{first, second}));
  // The notice that named the first was read; the second stays untold.
  manager->fileReplacementsTold({first.keptCopy});
  EXPECT_EQ(manager->untoldFileReplacements(), std::vector<Replacement>{second});
  close(manager);
  manager = open();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->untoldFileReplacements(), std::vector<Replacement>{second});
  manager->fileReplacementsTold({second.keptCopy});
  close(manager);
  EXPECT_FALSE(fs::exists(ZRVDatabaseManager::untoldReplacementsPath(file))) << "a read notice stays recorded";
  manager = open();
  ASSERT_TRUE(manager);
  EXPECT_TRUE(manager->untoldFileReplacements().empty()) << "a read notice is told again";
  close(manager);
}

// The events only a kept copy holds are known again at the next start, from the record beside the
// file. A key no line can hold (another program's file may hold any) is not written there: the
// replacement is then known without them (every reminder waits for its notice, as before), and
// no part of the key is read as a replacement of its own.
TEST_F(ReplacedFile, TheEventsOnlyAKeptCopyHoldsAreKnownAgainAtTheNextStart) {
  const struct {
    const char* label;
    std::string key;  // of the event only the kept copy holds
    bool knownAgain;
  } cases[] = {
      {"an event's uuid", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},
      {"a key with a tab", "first\tsecond", false},
      {"a key with a line's end, then a replacement's line",
       "x\ncopy\t0\t1\t1\t-\t-\t-\t1\t1\t" + (dir / "elsewhere").string(), false},
  };
  int folder = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ZRVDatabaseManagerSetup setup;
    setup.directory = dir / ("data " + std::to_string(++folder));
    ZRVDatabaseManager::Ptr manager = openWith(setup);
    ASSERT_TRUE(manager);
    saveEvents(*manager, 1, "in both");
    manager->endOfRun();
    const std::string olderCopy = readFileText(manager->database()->databasePath());
    auto only = makeEvent(ZRVEventStateActive, platform::Date::now().addingTimeInterval(86400), "only kept");
    only->setUuid(c.key);
    storeObjects(manager, ZRVEventsCollection, {only});
    ASSERT_TRUE(flushMainQueue());
    ASSERT_TRUE(replaceAndWait(manager, olderCopy));
    ASSERT_EQ(manager->untoldFileReplacements().size(), 1u);
    EXPECT_EQ(manager->untoldFileReplacements()[0].eventsOnlyKept, std::set<std::string>{c.key});
    close(manager);

    manager = openWith(setup);
    ASSERT_TRUE(manager);
    ASSERT_EQ(manager->untoldFileReplacements().size(), 1u) << "the record read otherwise";
    EXPECT_EQ(manager->untoldFileReplacements()[0].eventsOnlyKept,
              c.knownAgain ? std::optional<std::set<std::string>>(std::set<std::string>{c.key}) : std::nullopt);
    close(manager);
  }
}

// A kept copy that is gone (the user removed it) is no longer told: the notice would name a file
// that is not there.
TEST_F(ReplacedFile, AnUntoldReplacementWhoseKeptCopyIsGoneIsNotToldAgain) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  const fs::path file = manager->database()->databasePath();
  saveEvents(*manager, 1, "older");
  manager->endOfRun();
  const std::string olderCopy = readFileText(file);
  saveEvents(*manager, 1, "newer");
  ASSERT_TRUE(replaceAndWait(manager, olderCopy));
  ASSERT_EQ(manager->untoldFileReplacements().size(), 1u);
  close(manager);
  const fs::path kept = file.string() + ".0.corrupt";
  ASSERT_TRUE(fs::remove(kept));
  fs::remove(kept.string() + "-wal");

  manager = open();
  ASSERT_TRUE(manager);
  EXPECT_TRUE(manager->untoldFileReplacements().empty());
  EXPECT_FALSE(fs::exists(ZRVDatabaseManager::untoldReplacementsPath(file)));
  close(manager);
}

// What Zorvel keeps beside the data file used to be named like SQLite's own files ("….sqlite.replaced",
// "….sqlite.draft"), and taken for journals. They have names of their own now; what an earlier
// version left under the old names is still told and put back at the next start, and goes on under
// the new names. A journal an earlier version kept beside a copy written over the data file, under
// the name SQLite reads with that copy ("-wal"), is renamed so that no program opens the two as one.
TEST_F(ReplacedFile, WhatAnEarlierVersionKeptBesideTheFileIsReadUnderItsOldNames) {
  using Replacement = ZRVDatabaseManager::FileReplacement;
  enum Kept {
    kReplacement,
    kBothReplacements,
    kWrittenOverWithPairedJournal,
    kCopyWrittenOverBeforeWriteBack,
    kCopyWrittenOverWrittenBack,
    kCopyWrittenOverEditsKept,
    kDraft,
    kBothDraftsEarlierLast
  };
  const struct {
    const char* label;
    Kept kept;
  } cases[] = {
      {"an untold replacement", kReplacement},
      {"untold replacements under both names", kBothReplacements},
      {"an untold copy written over, its journal named as the copy's", kWrittenOverWithPairedJournal},
      {"a copy written over, told before events were written back", kCopyWrittenOverBeforeWriteBack},
      {"a copy written over, events written back (a stray line of its kind after another ignored)",
       kCopyWrittenOverWrittenBack},
      {"a copy written over, edits kept as saved (a stray line of its kind after another ignored)",
       kCopyWrittenOverEditsKept},
      {"a draft the store refused", kDraft},
      {"drafts under both names, the earlier version's kept last", kBothDraftsEarlierLast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir / "data");
    ZRVDatabaseManager::Ptr manager = open();
    ASSERT_TRUE(manager);
    const fs::path file = manager->database()->databasePath();
    saveEvents(*manager, 2, "held");
    close(manager);
    const fs::path earlierReplacements = file.string() + ".replaced";
    const fs::path earlierDraft = file.string() + ".draft";
    const fs::path replacements = ZRVDatabaseManager::untoldReplacementsPath(file);
    EXPECT_EQ(replacements, file.string() + ".zorvel-replacement-notice");
    const fs::path draftFile = file.string() + ".zorvel-draft";
    // Copies kept by earlier replacements, as a store keeps them.
    const std::string first = file.string() + ".0.corrupt";
    const std::string second = file.string() + ".1.corrupt";
    fs::copy_file(file, first);
    fs::copy_file(file, second);
    std::vector<Replacement> expected;
    std::string journal;
    auto draftBytes = [](const std::string& name) {
      auto draft = platform::make<ZRVEventDraft>();
      draft->setUuid("1A2B3C4D-0000-4000-8000-000000000001");
      draft->setState(ZRVEventStateAdding);
      draft->setName(name);
      const platform::Bytes bytes =
          ZRVDatabaseManager::databaseSerializer()(std::string(ZRVDraftsCollection), "", platform::Value(draft));
      return std::string(bytes.begin(), bytes.end());
    };
    switch (c.kept) {
      case kReplacement:
        writeFile(earlierReplacements, "replaced\t5\t3\t" + first + "\n");
        expected = {{first, 5, 3}};
        break;
      case kBothReplacements:
        writeFile(replacements, "replaced\t5\t3\t" + first + "\n");
        writeFile(earlierReplacements, "replaced\t5\t3\t" + first + "\nreplaced\t4\t3\t" + second + "\n");
        expected = {{first, 5, 3}, {second, 4, 3}};
        break;
      case kWrittenOverWithPairedJournal:
        writeFile(earlierReplacements, "writtenover\t-\t3\t" + first + "\n");
        journal = "the journal Zorvel wrote over the file it held";
        writeFile(first + "-wal", journal);
        expected = {{first, std::nullopt, 3, true}};
        break;
      case kCopyWrittenOverBeforeWriteBack:
        writeFile(replacements, "copy\t1\t-\t150\t3\t47\t-\t200\t150\t\nevents\tA\tB\n");
        expected = {{"", std::nullopt, 150, true, 3, 47, std::nullopt, 200, 150}};
        break;
      case kCopyWrittenOverWrittenBack:
        writeFile(replacements, "replaced\t5\t3\t" + first +
                                    "\nwrittenback\t9\ncopy\t1\t-\t150\t3\t0\t-\t200\t150\t\nevents\nwrittenback\t47\n"
                                    "writtenback\t8\n");
        expected = {{first, 5, 3}, {"", std::nullopt, 150, true, 3, 0, std::nullopt, 200, 150}};
        expected.back().writtenBackEvents = 47;
        break;
      case kCopyWrittenOverEditsKept:
        writeFile(replacements, "replaced\t5\t3\t" + first +
                                    "\nedits\t9\t9\ncopy\t1\t-\t150\t3\t0\t-\t200\t150\t\nevents\nwrittenback\t47\n"
                                    "edits\t2\t1\nedits\t8\t8\ncopy\t1\t-\t150\t0\t0\t-\t150\t150\t\nedits\t1\t0\n");
        expected = {{first, 5, 3},
                    {"", std::nullopt, 150, true, 3, 0, std::nullopt, 200, 150},
                    {"", std::nullopt, 150, true, 0, 0, std::nullopt, 150, 150}};
        expected[1].writtenBackEvents = 47;
        expected[1].keptEditEvents = 2;
        expected[1].copyVersionEvents = 1;
        expected[2].keptEditEvents = 1;
        expected[2].copyVersionEvents = 0;
        break;
      case kDraft:
        writeFile(earlierDraft, draftBytes("Typed before the upgrade"));
        break;
      case kBothDraftsEarlierLast:
        writeFile(draftFile, draftBytes("Typed in this version"));
        writeFile(earlierDraft, draftBytes("Typed last, in the earlier version"));
        fs::last_write_time(draftFile, fs::last_write_time(earlierDraft) - std::chrono::hours(1));
        break;
    }

    manager = open();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->untoldFileReplacements(), expected);
    if (c.kept == kDraft || c.kept == kBothDraftsEarlierLast) {
      ASSERT_TRUE(manager->draft()) << "the draft was not put back";
      EXPECT_EQ(manager->draft()->name(),
                c.kept == kDraft ? "Typed before the upgrade" : "Typed last, in the earlier version");
      EXPECT_TRUE(fs::exists(draftFile));
    } else {
      EXPECT_FALSE(manager->draft());
      EXPECT_TRUE(fs::exists(replacements));
    }
    EXPECT_FALSE(fs::exists(earlierReplacements)) << "left under the earlier name";
    EXPECT_FALSE(fs::exists(earlierDraft)) << "left under the earlier name";
    if (c.kept == kWrittenOverWithPairedJournal) {
      EXPECT_FALSE(fs::exists(first + "-wal")) << "the journal stays where SQLite reads it with the copy";
      EXPECT_EQ(readFileText(DizEvozidiz::unmatchedWalPath(first)), journal);
    }
    close(manager);
    // Told again at the next start, from the new names alone.
    manager = open();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->untoldFileReplacements(), expected);
    EXPECT_EQ(manager->draft() != nullptr, c.kept == kDraft || c.kept == kBothDraftsEarlierLast);
    close(manager);
  }
}

// The data folder renamed (or moved) while Zorvel runs: the store's file is still the one it has
// open, but the path Zorvel looks for it at (at the next start too) names nothing. Every save used
// to be refused as if "Another file was put in place of the database file", once per save. Now the
// refusal says what happened and what mends it, is posted once (the editor, which keeps what was
// typed, says it each time), nothing is kept aside or made at the path, and saves go through as soon
// as the folder is back, into the same file.
TEST_F(ReplacedFile, ADataFolderMovedAwayRefusesSavesWithItsReasonOnceAndTheyResumeWhenItIsBack) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  const fs::path file = manager->database()->databasePath();
  const fs::path folder = file.parent_path();
  const fs::path moved = dir / "moved";
  saveEvents(*manager, 3, "held");
  ASSERT_TRUE(flushMainQueue());
  std::vector<platform::NotificationPtr> posted;
  auto token = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(ZRVDatabaseManagerWriteFailedNotification), manager, nullptr,
      [&](const platform::NotificationPtr& n) { posted.push_back(n); });
  const platform::Date date = platform::Date::now().addingTimeInterval(86400);
  auto saveRefused = [&](const std::shared_ptr<ZRVEvent>& event) {
    platform::ErrorPtr why;
    EXPECT_FALSE(manager->saveEvent(event, &why)) << "saved with the folder away";
    ASSERT_TRUE(why);
    const std::string text = why->localizedDescription();
    EXPECT_EQ(text.rfind("The event was not saved: " + std::string(ZRVFolderMovedReason) + ".", 0), 0u) << text;
    EXPECT_NE(text.find(ZRVFolderMovedSentence), std::string::npos) << text;
    ASSERT_TRUE(why->underlyingError());
    EXPECT_EQ(why->underlyingError()->code(), DizEvozidizErrorFolderMoved);
    ASSERT_TRUE(flushMainQueue());
  };

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round == 1 ? "the folder moved" : "moved again after it came back");
    fs::rename(folder, moved);
    auto typed = makeEvent(ZRVEventStateActive, date, "Typed while the folder was away");
    for (int attempt = 0; attempt < 3; ++attempt) ASSERT_NO_FATAL_FAILURE(saveRefused(typed));
    EXPECT_EQ(posted.size(), std::size_t(round)) << "told more than once";
    EXPECT_FALSE(fs::exists(folder)) << "something was made at the folder's path";
    for (const auto& entry : fs::directory_iterator(moved))
      EXPECT_EQ(entry.path().string().find(".corrupt"), std::string::npos) << "set aside: " << entry.path();

    // Back where it was: the same save goes through, into the file in the folder.
    fs::rename(moved, folder);
    platform::ErrorPtr why;
    EXPECT_TRUE(manager->saveEvent(typed, &why)) << (why ? why->description() : "");
    ASSERT_TRUE(flushMainQueue());
    EXPECT_TRUE(manager->holdsEvent(*typed->uuid()));
  }
  platform::NotificationCenter::defaultCenter()->removeObserver(token);
  posted.clear();  // they hold the manager
  close(manager);
  EXPECT_EQ(eventsIn(file), 5u);
  EXPECT_EQ(integrityOf(file), "ok\n");
  manager = open();
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->eventsMissingFromFile());
  EXPECT_TRUE(manager->untoldFileReplacements().empty());
  EXPECT_EQ(storedEvents(manager->mainDatabaseConnection()).size(), 5u);
  close(manager);
}

// What a refusal told stops holding once a write goes through, and the manager says so, for the
// application to take its notice back: the refusal names the event and whether the folder's
// leaving refused it; the first write once the folder is back says the folder is back (and no
// later one does), and each write the user asked for that goes through names its action and event.
TEST_F(ReplacedFile, AWriteThatGoesThroughAfterARefusalSaysWhatItDidAndThatTheFolderIsBack) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  const fs::path folder = fs::path(manager->database()->databasePath()).parent_path();
  const fs::path moved = dir / "moved";
  ASSERT_TRUE(flushMainQueue());
  auto center = platform::NotificationCenter::defaultCenter();
  std::vector<platform::Value> refused;
  std::vector<platform::Value> wentThrough;
  auto failedToken = center->addObserver(std::string(ZRVDatabaseManagerWriteFailedNotification), manager, nullptr,
                                         [&](const platform::NotificationPtr& n) { refused.push_back(n->userInfo()); });
  auto throughToken =
      center->addObserver(std::string(ZRVDatabaseManagerWriteWentThroughNotification), manager, nullptr,
                          [&](const platform::NotificationPtr& n) { wentThrough.push_back(n->userInfo()); });
  auto text = [](const platform::Value& info, std::string_view key) {
    return info[key].isString() ? info[key].asString() : std::string("(none)");
  };
  auto flag = [](const platform::Value& info, std::string_view key) {
    return info[key].isBool() ? std::optional<bool>(info[key].asBool()) : std::nullopt;
  };

  fs::rename(folder, moved);
  EXPECT_FALSE(manager->addEvent()) << "added with the folder away";
  ASSERT_TRUE(flushMainQueue());
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_TRUE(manager->unstoredEvent());
  const std::string uuid = *manager->unstoredEvent()->uuid();
  EXPECT_EQ(text(refused[0], ZRVDatabaseManagerActionKey), "adding an event");
  EXPECT_EQ(text(refused[0], ZRVDatabaseManagerEventKey), uuid) << "the refusal does not name its event";
  EXPECT_EQ(flag(refused[0], ZRVDatabaseManagerFolderMovedKey), true) << "not told as the folder's leaving";
  EXPECT_TRUE(wentThrough.empty()) << "a refused write said it went through";

  fs::rename(moved, folder);
  auto event = std::static_pointer_cast<ZRVEvent>(manager->unstoredEvent()->copy());
  event->setName("Typed while the folder was away");
  event->setState(ZRVEventStateActive);
  ASSERT_TRUE(manager->saveEvent(event));
  ASSERT_TRUE(
      manager->saveEvent(makeEvent(ZRVEventStateActive, platform::Date::now().addingTimeInterval(86400), "next")));
  ASSERT_TRUE(flushMainQueue());
  ASSERT_EQ(wentThrough.size(), 2u);
  EXPECT_EQ(text(wentThrough[0], ZRVDatabaseManagerActionKey), "saving the event");
  EXPECT_EQ(text(wentThrough[0], ZRVDatabaseManagerEventKey), uuid);
  EXPECT_EQ(flag(wentThrough[0], ZRVDatabaseManagerFolderBackKey), true) << "the folder's return is not said";
  EXPECT_NE(text(wentThrough[1], ZRVDatabaseManagerEventKey), uuid);
  EXPECT_EQ(flag(wentThrough[1], ZRVDatabaseManagerFolderBackKey), false) << "the folder's return said twice";
  EXPECT_EQ(refused.size(), 1u) << "refused again once the folder was back";
  center->removeObserver(failedToken);
  center->removeObserver(throughToken);
  close(manager);
}

// "+" stores a blank event for the editor: it is none of the user's events until it is saved. A
// copy taken while "+" was open, and a file replaced while it is open again, used to tell one event
// more each than the lists show ("It holds 151 events" beside "Active 150").
TEST_F(ReplacedFile, TheCountsLeaveOutTheBlankEventOfAnAddStillOpen) {
  ZRVDatabaseManager::Ptr manager = open();
  ASSERT_TRUE(manager);
  const fs::path file = manager->database()->databasePath();
  saveEvents(*manager, 3, "older");
  ASSERT_TRUE(manager->addEvent());  // "+" open as the copy is taken
  manager->endOfRun();
  const std::string olderCopy = readFileText(file);
  ASSERT_TRUE(manager->dropAllEditingAddingEvents());
  saveEvents(*manager, 2, "newer");
  ASSERT_TRUE(manager->addEvent());  // and open again as the file is replaced
  ASSERT_TRUE(flushMainQueue());
  EXPECT_EQ(keptEventCount(file)->events, 5u) << "the count kept beside the file counts the blank event";

  platform::NotificationPtr told = replaceAndWait(manager, olderCopy);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->userInfo()[ZRVDatabaseManagerKeptEventsKey].asUInt64(), 5u);
  EXPECT_EQ(told->userInfo()[ZRVDatabaseManagerFileEventsKey].asUInt64(), 3u);
  told = nullptr;  // it holds the manager
  EXPECT_EQ(keptEventCount(file)->events, 3u);
  close(manager);
}

// A backup copied over the data file in place between saves (nothing being saved, the journal
// emptied into the file): nothing was told, the lists kept showing the events the file no longer
// held, and "+" then said the file was damaged. Now the copy is told at once as written over the
// file, the lists follow it, the events saved since the backup are written back into it, and "+"
// opens the editor on it.
// An edit saved after the backup was made (a moment before it was copied over the file) used to be
// undone: the backup's older version of the event stayed, in the lists and in the file, and the
// edit was left only in the journal set aside. It is kept as saved now, and told; where the copy
// holds a version saved later than Zorvel's (on another computer, brought by a sync tool), the
// copy's stays, and is told too. An event archived since the copy was made stays archived.
// An event deleted since the backup was made came back, in the lists and the file, untold. It stays
// deleted now (its deletion queued for upload), and told; unless the copy holds a version of it
// saved after it was deleted here (edited later on another computer).
TEST_F(ReplacedFile, ABackupCopiedOverTheDataFileBetweenSavesIsToldAndTheListsFollowIt) {
  enum class Edit { None, SavedAfterTheCopy, ArchivedAfterTheCopy, NewerInTheCopy, DeletedThenEditedElsewhere };
  const struct {
    const char* label;
    bool restarted;  // Zorvel started again before the copy came (it learnt what it lists anew)
    Edit edit;       // of the second event the backup holds (of the first, deleted here, for the last)
  } cases[] = {
      {"after saves", false, Edit::None},
      {"just after a start", true, Edit::None},
      {"an edit saved after the copy was made", false, Edit::SavedAfterTheCopy},
      {"an edit saved after the copy was made, then a start", true, Edit::SavedAfterTheCopy},
      {"an event archived after the copy was made", false, Edit::ArchivedAfterTheCopy},
      {"the copy holds a newer edit", false, Edit::NewerInTheCopy},
      {"the copy holds an edit of the deleted event made after the delete", false, Edit::DeletedThenEditedElsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir / "data");
    std::filesystem::remove_all(dir / "elsewhere");
    const ZRVDatabaseManagerSetup setup = withCloudSync();
    ZRVDatabaseManager::Ptr manager = openWith(setup);
    ASSERT_TRUE(manager);
    const fs::path file = manager->database()->databasePath();
    std::vector<std::shared_ptr<ZRVEvent>> older;
    auto edit = [&](ZRVDatabaseManager& by, const std::string& name) {
      clock.advance(60);
      auto edited = std::static_pointer_cast<ZRVEvent>(older[1]->copy());
      edited->setName(name);
      ASSERT_TRUE(by.saveEvent(edited));
    };
    saveEvents(*manager, 15, "older", &older);
    if (c.edit == Edit::NewerInTheCopy) edit(*manager, "edited here");
    manager->endOfRun();
    std::string backup = readFileText(file);
    if (c.edit == Edit::NewerInTheCopy) {
      // Edited later on another computer, whose file a sync tool copies over this one.
      backup =
          changedElsewhere(file, backup, [&](ZRVDatabaseManager& other) { edit(other, "edited later elsewhere"); });
    }
    ASSERT_TRUE(manager->deleteEvent(*older.front()));
    if (c.edit == Edit::DeletedThenEditedElsewhere) {
      // Edited on another computer after it was deleted here, whose file a sync tool copies over this one.
      backup = changedElsewhere(file, backup, [&](ZRVDatabaseManager& other) {
        clock.advance(60);
        auto edited = std::static_pointer_cast<ZRVEvent>(older.front()->copy());
        edited->setName("edited elsewhere after the delete");
        ASSERT_TRUE(other.saveEvent(edited));
      });
    }
    saveEvents(*manager, 5, "newer");
    if (c.edit == Edit::SavedAfterTheCopy && c.restarted) edit(*manager, "edited after the backup");
    manager->endOfRun();
    if (c.restarted) {
      close(manager);
      manager = openWith(setup);
      ASSERT_TRUE(manager);
    }
    ASSERT_TRUE(flushMainQueue());
    EXPECT_EQ(storedEvents(manager->mainDatabaseConnection()).size(), 19u);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return manager->knowsListedEvents(); }, 30))
        << "the events listed were not learnt";
    // (Registered after the start: what is written before that is not queued for upload.)
    ASSERT_TRUE(platform::runMainLoopUntil(
        [&] { return manager->database()->registeredExtension("cloud_kit") != nullptr; }, 30))
        << "cloud sync was not registered";

    std::vector<platform::NotificationPtr> told;
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(ZRVDatabaseManagerFileReplacedNotification), manager, nullptr,
        [&](const platform::NotificationPtr& n) { told.push_back(n); });
    // Saved a moment before the copy comes, the edit is in the journal alone.
    if (c.edit == Edit::SavedAfterTheCopy && !c.restarted) edit(*manager, "edited after the backup");
    if (c.edit == Edit::ArchivedAfterTheCopy) {
      clock.advance(60);
      ASSERT_TRUE(manager->setState(ZRVEventStateArchived, *older[1]));
    }
    writeOver(file, backup);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !told.empty(); }, 30)) << "the copy was not told";
    ASSERT_TRUE(flushMainQueue());
    platform::NotificationCenter::defaultCenter()->removeObserver(token);
    ASSERT_EQ(told.size(), 1u);
    const platform::Value& info = told[0]->userInfo();
    auto count = [&](std::string_view key) { return info[key].isNumber() ? info[key].asUInt64() : 9999u; };
    EXPECT_TRUE(info[ZRVDatabaseManagerWrittenOverKey].isBool() && info[ZRVDatabaseManagerWrittenOverKey].asBool());
    EXPECT_EQ(count(ZRVDatabaseManagerFileEventsKey), 15u);
    EXPECT_EQ(count(ZRVDatabaseManagerWrittenBackEventsKey), 5u);
    EXPECT_EQ(count(ZRVDatabaseManagerLostEventsKey), 0u);
    const bool keptHere = c.edit == Edit::SavedAfterTheCopy || c.edit == Edit::ArchivedAfterTheCopy;
    EXPECT_EQ(count(ZRVDatabaseManagerKeptEditEventsKey), keptHere ? 1u : 0u);
    EXPECT_EQ(count(ZRVDatabaseManagerCopyVersionEventsKey), c.edit == Edit::NewerInTheCopy ? 1u : 0u);
    const bool editedAfterTheDelete = c.edit == Edit::DeletedThenEditedElsewhere;
    EXPECT_EQ(count(ZRVDatabaseManagerDeletedAgainEventsKey), editedAfterTheDelete ? 0u : 1u);
    EXPECT_EQ(count(ZRVDatabaseManagerDeletedChangedLaterEventsKey), editedAfterTheDelete ? 1u : 0u)
        << "the deleted event that comes back, changed later in the copy, is not counted";
    told.clear();  // they hold the manager

    const std::map<std::string, std::shared_ptr<ZRVEvent>> listed = storedEvents(manager->mainDatabaseConnection());
    EXPECT_EQ(listed.size(), editedAfterTheDelete ? 20u : 19u)
        << "the lists do not show the copy with the events written back and the deleted one gone";
    EXPECT_EQ(listed.contains(*older.front()->uuid()), editedAfterTheDelete)
        << (editedAfterTheDelete ? "the copy's edit made after the delete is gone"
                                 : "the event deleted since the backup came back");
    const std::string kept = c.edit == Edit::SavedAfterTheCopy ? "edited after the backup"
                             : c.edit == Edit::NewerInTheCopy  ? "edited later elsewhere"
                                                               : "older";
    ASSERT_TRUE(listed.contains(*older[1]->uuid()));
    EXPECT_EQ(listed.at(*older[1]->uuid())->name(), kept) << "the newer version of the edited event is not kept";
    const bool archived = c.edit == Edit::ArchivedAfterTheCopy;
    EXPECT_EQ(listed.at(*older[1]->uuid())->state() == ZRVEventStateArchived, archived)
        << "the archive since the copy is undone";
    EXPECT_TRUE(manager->addEvent()) << "\"+\" opens no editor";
    ASSERT_TRUE(flushMainQueue());
    EXPECT_EQ(manager->editingAddingEvents().size(), 1u);
    EXPECT_FALSE(manager->database()->hasMetDamage()) << "the copy was taken for damage";
    close(manager);
    EXPECT_EQ(integrityOf(file), "ok\n");
    // The edit kept waits for upload in the copy (its first save waits there too), its name changed.
    const std::vector<std::set<std::string>> queued = changesWaitingForUpload(file, *older[1]->uuid());
    if (keptHere) {
      EXPECT_EQ(queued.size(), 2u) << "the edit kept is not queued for upload";
      if (!queued.empty())
        EXPECT_TRUE(queued.back().contains(c.edit == Edit::ArchivedAfterTheCopy ? "state" : "name"))
            << "what changed is not queued for upload";
    } else if (c.edit == Edit::None) {
      EXPECT_EQ(queued.size(), 1u);
    }
    EXPECT_EQ(deletionsWaitingForUpload(file).contains(*older.front()->uuid()), !editedAfterTheDelete)
        << "the deletion is not queued for upload in the copy";
    // The file holds the version kept, and the next start tells the same.
    manager = openWith(setup);
    ASSERT_TRUE(manager);
    const std::map<std::string, std::shared_ptr<ZRVEvent>> stored = storedEvents(manager->mainDatabaseConnection());
    ASSERT_TRUE(stored.contains(*older[1]->uuid()));
    EXPECT_EQ(stored.at(*older[1]->uuid())->name(), kept) << "the file does not hold the version kept";
    EXPECT_EQ(stored.at(*older[1]->uuid())->state() == ZRVEventStateArchived, archived)
        << "the file does not hold the version kept";
    ASSERT_EQ(manager->untoldFileReplacements().size(), 1u);
    EXPECT_EQ(manager->untoldFileReplacements()[0].keptEditEvents, keptHere ? 1u : 0u);
    EXPECT_EQ(manager->untoldFileReplacements()[0].copyVersionEvents, c.edit == Edit::NewerInTheCopy ? 1u : 0u);
    EXPECT_EQ(manager->untoldFileReplacements()[0].deletedAgainEvents, editedAfterTheDelete ? 0u : 1u);
    EXPECT_EQ(manager->untoldFileReplacements()[0].deletedChangedLaterEvents, editedAfterTheDelete ? 1u : 0u);
    EXPECT_EQ(stored.contains(*older.front()->uuid()), editedAfterTheDelete)
        << "the file does not hold what the lists showed of the deleted event";
    close(manager);
  }
}

// The note of the events deleted (what keeps an older copy from bringing them back) keeps the newest
// ones, each once with the last moment it went, and skips a line that does not read (cut short by a
// crash, or not Zorvel's): a note that did so would bring back every event deleted after it.
TEST_F(ReplacedFile, TheNoteOfDeletedEventsKeepsTheNewestOnceEachAndSkipsLinesThatDoNotRead) {
  ZRVDatabaseManager::Ptr manager = openWith(withCloudSync());
  ASSERT_TRUE(manager);
  const fs::path note = ZRVDatabaseManager::deletedEventsPath(manager->database()->databasePath());
  std::vector<std::shared_ptr<ZRVEvent>> saved;
  saveEvents(*manager, 2, "deleted", &saved);
  const std::size_t kept = ZRVDatabaseManager::kDeletedEventsKept;
  std::string text;
  for (std::size_t i = 0; i < kept; ++i) text += "old-" + std::to_string(i) + "\t100.5\n";
  text += *saved[0]->uuid() + "\t50\n";  // noted before: the later moment replaces it
  text += "no moment\n\tno uuid\nx\tnot a number\ny\t12abc\n";
  text += "cut-short\t12";  // the last line, not written whole
  writeFile(note, text);
  clock.advance(3600);
  ASSERT_TRUE(manager->deleteEvent(*saved[0]));
  ASSERT_TRUE(manager->deleteEvent(*saved[1]));
  ASSERT_TRUE(flushMainQueue());  // the commits' notifications followed too
  std::vector<std::string> lines;
  std::istringstream read(readFileText(note));
  for (std::string line; std::getline(read, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), kept);
  EXPECT_EQ(lines.front(), "old-2\t100.500") << "not the oldest dropped first";
  char now[64];
  std::snprintf(now, sizeof now, "%.3f", ZRVClock::now().timeIntervalSince1970());
  EXPECT_EQ(lines[kept - 2], *saved[0]->uuid() + "\t" + now);
  EXPECT_EQ(lines[kept - 1], *saved[1]->uuid() + "\t" + now);
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return !line.starts_with("old-"); }), 2)
      << "a line that does not read was kept, or a deletion noted twice";
  close(manager);
}

// A copy typed on another computer (none of its events Zorvel's) put in place of the running data
// file: it used to be told as an ordinary replacement ("It holds 200 events ... What Zorvel held
// until then (201 events) is kept"), which reads as nearly the same file, and never as a file of other
// events, neither then nor at the next starts; put in place while Zorvel was closed, it was told as
// other events only where a pending reminder named one of Zorvel's events. Now every road tells it:
// renamed over the file, written over it in place, or found at the start, whether it holds fewer
// events than were listed or more.
TEST_F(ReplacedFile, AnotherComputersCopyIsToldAsOtherEventsOnEveryRoad) {
  enum class Road { RenamedOver, WrittenOver, FoundAtTheStart };
  const struct {
    const char* label;
    Road road;
    int otherEvents;  // the other computer's
    bool adding;      // "+" open as the copy comes: its blank event is carried over, not shared
  } cases[] = {
      {"renamed over the file", Road::RenamedOver, 200, false},
      {"renamed over the file with \"+\" open", Road::RenamedOver, 200, true},
      {"written over the file in place", Road::WrittenOver, 200, false},
      {"found at the start, fewer events", Road::FoundAtTheStart, 200, false},
      {"found at the start, more events", Road::FoundAtTheStart, 230, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir / "data");
    std::filesystem::remove_all(dir / "elsewhere");
    // The other computer's file, typed there.
    std::string otherCopy;
    {
      ZRVDatabaseManagerSetup elsewhere;
      elsewhere.directory = dir / "elsewhere";
      ZRVDatabaseManager::Ptr other = openWith(elsewhere);
      ASSERT_TRUE(other);
      saveEvents(*other, c.otherEvents, "typed on the other computer");
      const fs::path file = other->database()->databasePath();
      close(other);
      otherCopy = readFileText(file);
    }
    ZRVDatabaseManager::Ptr manager = open();
    ASSERT_TRUE(manager);
    const fs::path file = manager->database()->databasePath();
    saveEvents(*manager, 201, "typed here");
    if (c.adding) ASSERT_TRUE(manager->addEvent());
    ASSERT_TRUE(flushMainQueue());
    if (c.road == Road::FoundAtTheStart) {
      close(manager);
      for (const char* suffix : {"-wal", "-shm", "-walbase"}) fs::remove(file.string() + suffix);
      writeFile(file, otherCopy);
      manager = open();
      ASSERT_TRUE(manager);
      ASSERT_TRUE(manager->eventsMissingFromFile()) << "the other events were not found";
      EXPECT_TRUE(manager->eventsMissingFromFile()->isAnotherCollection())
          << "told as an older copy of Zorvel's own file";
      EXPECT_EQ(manager->eventsMissingFromFile()->held, std::uint64_t(c.otherEvents));
      close(manager);
      continue;
    }
    std::vector<platform::NotificationPtr> told;
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(ZRVDatabaseManagerFileReplacedNotification), manager, nullptr,
        [&](const platform::NotificationPtr& n) { told.push_back(n); });
    manager->endOfRun();
    if (c.road == Road::RenamedOver)
      putInPlace(file, otherCopy);
    else
      writeOver(file, otherCopy);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !told.empty(); }, 30)) << "the copy was not told";
    ASSERT_TRUE(flushMainQueue());
    platform::NotificationCenter::defaultCenter()->removeObserver(token);
    ASSERT_EQ(told.size(), 1u);
    const platform::Value& info = told[0]->userInfo();
    auto count = [&](std::string_view key) {
      return info[key].isNumber() ? std::optional<std::uint64_t>(info[key].asUInt64()) : std::nullopt;
    };
    EXPECT_EQ(count(ZRVDatabaseManagerFileEventsKey), std::uint64_t(c.otherEvents));
    EXPECT_EQ(count(ZRVDatabaseManagerListedEventsKey), 201u);
    EXPECT_EQ(count(ZRVDatabaseManagerSharedEventsKey), 0u);
    told.clear();  // they hold the manager
    ASSERT_EQ(manager->untoldFileReplacements().size(), 1u);
    EXPECT_TRUE(manager->untoldFileReplacements()[0].holdsOtherEvents()) << "told as an ordinary replacement";
    close(manager);
    // Not read yet: the next start tells it again as other events.
    manager = open();
    ASSERT_TRUE(manager);
    ASSERT_EQ(manager->untoldFileReplacements().size(), 1u);
    EXPECT_TRUE(manager->untoldFileReplacements()[0].holdsOtherEvents());
    close(manager);
  }
}

// Bytes written into the data file in place while Zorvel runs (dd conv=notrunc over two pages of
// events): they were first told as another copy of the file put in place, the store went on with the
// damaged bytes without its journal and set the journal aside, and every save since the journal last
// went into the file left the file in use. Now it is told as damage, never as a replacement; the
// events saved since stay in view and in use with the journal, a save after it is kept, and the next
// start sets the file aside with its journal and carries into a new file every event that reads.
TEST_F(ReplacedFile, DamageWrittenIntoTheDataFileWhileZorvelRunsIsToldAsDamageAndKeepsItsJournal) {
  const ZRVDatabaseManagerSetup setup = withCloudSync();
  ZRVDatabaseManager::Ptr manager = openWith(setup);
  ASSERT_TRUE(manager);
  const fs::path file = manager->database()->databasePath();
  const platform::Date date = platform::Date::now().addingTimeInterval(86400);
  saveEvents(*manager, 150, "in the file");
  close(manager);
  const TablePages leaves = pagesOfTable(file, "database2", "leaf");
  ASSERT_GT(leaves.pages.size(), 6u);

  manager = openWith(setup);
  ASSERT_TRUE(manager);
  std::set<std::string> latest;
  for (int i = 0; i < 3; ++i) {
    auto event = makeEvent(ZRVEventStateActive, date, "saved since " + std::to_string(i));
    ASSERT_TRUE(manager->saveEvent(event));
    latest.insert(*event->uuid());
  }
  ASSERT_TRUE(flushMainQueue());
  std::vector<platform::NotificationPtr> replaced, damaged;
  auto replacedToken = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(ZRVDatabaseManagerFileReplacedNotification), manager, nullptr,
      [&](const platform::NotificationPtr& n) { replaced.push_back(n); });
  auto damagedToken = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(ZRVDatabaseManagerDamagedFileNotification), manager, nullptr,
      [&](const platform::NotificationPtr& n) { damaged.push_back(n); });
  // Two leaves of events in the middle of the file.
  for (const std::size_t leaf : {leaves.pages.size() / 2, leaves.pages.size() / 2 + 1})
    scramble(file, (leaves.pages[leaf] - 1) * leaves.pageSize, leaves.pageSize);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !damaged.empty(); }, 30)) << "the damage was not told";
  auto after = makeEvent(ZRVEventStateActive, date, "saved after the damage");
  platform::ErrorPtr why;
  EXPECT_TRUE(manager->saveEvent(after, &why)) << "the save was refused: " << (why ? why->description() : "");
  ASSERT_TRUE(flushMainQueue());
  platform::NotificationCenter::defaultCenter()->removeObserver(replacedToken);
  platform::NotificationCenter::defaultCenter()->removeObserver(damagedToken);
  EXPECT_TRUE(replaced.empty()) << "the damage was told as another copy put in place";
  EXPECT_EQ(damaged.size(), 1u);
  replaced.clear();
  damaged.clear();
  // (Each read by its key: a walk of every event stops at the damaged pages.)
  for (const std::string& uuid : latest)
    EXPECT_TRUE(manager->holdsEvent(uuid)) << uuid << " saved since left the file in use";
  EXPECT_TRUE(manager->holdsEvent(*after->uuid()));
  EXPECT_TRUE(manager->untoldFileReplacements().empty());
  close(manager);
  EXPECT_FALSE(fs::exists(DizEvozidiz::unmatchedWalPath(file.string() + ".0.corrupt")))
      << "the journal was set aside as another copy's";

  // The next start sets the file aside with its journal and carries every event that reads.
  manager = openWith(setup);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->damagedFileCopy()) << "the damaged file is in use still";
  const std::map<std::string, std::shared_ptr<ZRVEvent>> carried = storedEvents(manager->mainDatabaseConnection());
  for (const std::string& uuid : latest)
    EXPECT_TRUE(carried.contains(uuid)) << uuid << " saved since did not come back";
  EXPECT_TRUE(carried.contains(*after->uuid())) << "the save after the damage did not come back";
  EXPECT_GT(carried.size(), 100u);
  close(manager);
}

}  // namespace

// A start's own writes (a new event's row left by the last run dropped, the last saves carried
// from a journal set aside) came before cloud sync registered, and the store dropped the tables of
// an extension not registered again by the first commit: every change waiting for upload was gone
// (a delete with it, which the server then kept), and every event was queued anew as a record the
// server had never seen. Cloud sync now registers before the start's first write, and its queue is
// there as the last run left it.
TEST_F(ReplacedFile, TheChangesWaitingForUploadAtTheEndOfARunAreThereAfterTheNextStartsWrites) {
  const ZRVDatabaseManagerSetup setup = withCloudSync();
  ZRVDatabaseManager::Ptr manager = openWith(setup);
  ASSERT_TRUE(manager);
  const fs::path file = manager->database()->databasePath();
  std::vector<std::shared_ptr<ZRVEvent>> saved;
  saveEvents(*manager, 3, "saved", &saved);
  ASSERT_TRUE(manager->deleteEvent(*saved[0]));
  // "+" left open as the run ends: the start drops that row.
  ASSERT_TRUE(manager->addEvent());
  ASSERT_TRUE(flushMainQueue());
  const ZRVDatabaseManager::List<ZRVEvent> open = manager->editingAddingEvents();
  ASSERT_EQ(open.size(), 1u);
  const std::string adding = *open[0]->uuid();
  ASSERT_TRUE(
      platform::runMainLoopUntil([&] { return manager->database()->registeredExtension("cloud_kit") != nullptr; }, 30))
      << "cloud sync was not registered";
  auto deletes = [](ZRVDatabaseManager& by) {
    std::set<std::string> uuids;
    for (const auto& set : by.cloudKitExtension()->pendingChangeSets())
      for (const auto& recordID : set->recordIDsToDelete()) uuids.insert(recordID->recordName());
    return uuids;
  };
  const std::size_t sets = manager->cloudKitExtension()->numberOfPendingChangeSets();
  ASSERT_EQ(deletes(*manager), std::set<std::string>{*saved[0]->uuid()});
  close(manager);
  writeFile(file.string() + ".zorvel-ended-edits", adding + "\n");

  manager = openWith(setup);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(
      platform::runMainLoopUntil([&] { return manager->database()->registeredExtension("cloud_kit") != nullptr; }, 30))
      << "cloud sync was not registered";
  ASSERT_TRUE(flushMainQueue());
  EXPECT_FALSE(storedEvents(manager->mainDatabaseConnection()).contains(adding)) << "the row left was not dropped";
  EXPECT_EQ(deletes(*manager), std::set<std::string>{*saved[0]->uuid()}) << "the delete waiting for upload is gone";
  EXPECT_GE(manager->cloudKitExtension()->numberOfPendingChangeSets(), sets) << "changes waiting for upload are gone";
  close(manager);
}

// A copy put in place, then an older one written over it a moment later, while an editor is open:
// the main connection's long-lived read transaction still read the file put in place when the
// second notice carried the open edit over, and a file written over in place reads, through the
// store's WAL, as a mix of two copies. That mix was taken for damage of the file in use: a third
// notice said the data file was damaged and asked for a restart, and a copy no notice named was set
// aside. Nothing is damaged: the edit and what was typed are carried into the copy in use.
TEST_F(ReplacedFile, ACopyWrittenOverAFilePutInPlaceWhileAnEditorIsOpenIsNoDamage) {
  const struct {
    const char* label;
    bool adding;
  } cases[] = {{"a new event being added", true}, {"an edit of an event both copies hold", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir / "data");
    ZRVDatabaseManager::Ptr manager = openWith(withCloudSync());
    ASSERT_TRUE(manager);
    const fs::path file = manager->database()->databasePath();
    std::vector<std::shared_ptr<ZRVEvent>> saved;
    saveEvents(*manager, 30, "Older", &saved);
    manager->endOfRun();
    const std::string older30 = readFileText(file);
    saveEvents(*manager, 5, "Newer");
    manager->endOfRun();
    const std::string older35 = readFileText(file);
    ASSERT_TRUE(flushMainQueue());

    ASSERT_TRUE(c.adding ? manager->addEvent() : manager->editEvent(*saved[3]));
    ASSERT_TRUE(flushMainQueue());
    ASSERT_TRUE(typeIntoTheOpenEdit(*manager, "Typed F"));
    ASSERT_TRUE(flushMainQueue());

    std::vector<platform::NotificationPtr> told;
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        std::string(ZRVDatabaseManagerFileReplacedNotification), manager, nullptr,
        [&](const platform::NotificationPtr& n) {
          told.push_back(n);
          // As the application does: what the editor holds now is kept at once.
          EXPECT_TRUE(typeIntoTheOpenEdit(*manager, "Typed F " + std::to_string(told.size())))
              << "the open edit was not carried";
        });
    // What was typed goes into the file: while only the WAL holds it, the copy put in place is the
    // file as the store holds it, which the store goes on with untold.
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return readFileText(file) != older35; }, 30))
        << "no checkpoint took what was typed into the file";
    putInPlace(file, older35);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return told.size() == 1; }, 30))
        << "the copy put in place was not told";
    // Between the store's checkpoints: a copy that lands between a checkpoint's look at a page and
    // its write of it loses that page to the store, which nothing can tell from outside, and is
    // damage (a road of its own, tested with the checkpoint's guard).
    DizInternal(*manager->database()).checkpointQueue()->sync([&] { writeOver(file, older30); });
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return told.size() == 2; }, 30))
        << "the copy written over the file was not told";
    ASSERT_TRUE(flushMainQueue());
    platform::NotificationCenter::defaultCenter()->removeObserver(token);
    told.clear();  // (they hold the manager)

    EXPECT_FALSE(manager->database()->hasMetDamage()) << "the copy was taken for damage";
    EXPECT_FALSE(fs::exists(file.string() + ".damage-found")) << "the file in use was recorded as damaged";
    const ZRVDatabaseManager::List<ZRVEvent> carried = manager->editingAddingEvents();
    ASSERT_EQ(carried.size(), 1u) << "the open edit is not in the copy in use";
    std::shared_ptr<ZRVEventDraft> draft = manager->draftForEvent(*carried[0]);
    ASSERT_TRUE(draft) << "what was typed is not in the copy in use";
    EXPECT_EQ(draft->name(), "Typed F 2");
    close(manager);
    EXPECT_EQ(integrityOf(file), "ok\n");
  }
}
