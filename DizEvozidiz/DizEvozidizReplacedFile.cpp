// A file another program put in place of the database file while the store has it open.
//
// SQLite keeps the file it opened, whatever the path names later: a file-sync tool that puts another
// copy in place ("cp copy dir/.tmp && mv dir/.tmp file") leaves every handle writing to a file that
// no path names any more, and whatever is committed to it is gone once the program ends. The store
// notices (a commit asks first, and a watch on the folder hears of every file put at the path),
// keeps what it holds beside the new file (the old file and its WAL copied byte for byte, through
// SQLite's open files, to the next free "<path>.<n>.corrupt"), and goes on with the file now at
// the path: the own handle and the pooled ones close without a checkpoint (nothing more goes into
// the old file), the old WAL and shared memory leave the path (a WAL is never read over another
// file), and every connection opens the new file before its next transaction. A path that names
// no file any more, or a file the store cannot open, gets the store's own file back.

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <span>

#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "platform/services/files.h"
#include "platform/services/notification_center.h"
#include "platform/system/text.h"

bool DizEvozidizInternal::fileReplacedUnder(sqlite3* db) {
  int moved = 0;
  return db && sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

void DizEvozidizInternal::watchForReplacedFile() {
  std::weak_ptr<DizEvozidizInternal> weak = self();
  const platform::DispatchQueuePtr writeQueue = writeQueue_;
  const std::string folder = platform::deletingLastPathComponent(databasePath_);
  const std::string name = platform::lastPathComponent(databasePath_);
  // A file put at the path, taken away from it or renamed there.
  constexpr std::uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;
  fileWatch_ = DizFolderWatch::start(folder.empty() ? "." : folder, kEvents,
                                     [weak, writeQueue, name](const DizFolderWatch::Batch& batch) {
                                       // Lost events may have named the file too.
                                       bool concerned = batch.overflowed;
                                       for (const auto& event : batch.events) concerned |= event.name == name;
                                       if (!concerned) return;
                                       // Ordered with every writer: the replacement is followed between
                                       // two of them.
                                       writeQueue->async([weak] {
                                         if (auto self = weak.lock()) self->followReplacedFileIfAny();
                                       });
                                     });
  if (!fileWatch_) DIZ_DB_LOG_WARN("%@: The data file's folder %@ cannot be watched: %s", folder, std::strerror(errno));
}

void DizEvozidizInternal::followReplacedFileIfAny() {
  bool replaced = false;
  {
    platform::MutexLock lock(shared_->handleMutex);
    replaced = fileReplacedUnder(shared_->db);
  }
  if (replaced) static_cast<void>(followReplacedFile());
}

namespace {

// Whether the files at `a` and `b` hold the same bytes (both missing counts as the same).
bool sameBytes(const std::string& a, const std::string& b) {
  const auto first = DizEvozidizInternal::readFileBytes(a, true);
  const auto second = DizEvozidizInternal::readFileBytes(b, true);
  return first && second && *first == *second;
}

}  // namespace

namespace {

// The rows of "database2" by collection, through `db`, those `counted` leaves out left out (nil
// where they could not be counted).
platform::Value rowsByCollection(sqlite3* db, const DizEvozidizOptions& options) {
  const auto& counted = options.rowCounted;
  sqlite3_stmt* statement = nullptr;
  const char* sql = counted ? "SELECT \"collection\", \"data\" FROM \"database2\";"
                            : "SELECT \"collection\", count(*) FROM \"database2\" GROUP BY \"collection\";";
  if (!db || sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return platform::Value();
  }
  std::map<std::string, std::uint64_t> counts;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    const std::string collection = text ? text : "";
    if (!counted) {
      counts[collection] += std::uint64_t(sqlite3_column_int64(statement, 1));
      continue;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 1));
    const std::span<const std::uint8_t> data(bytes, bytes ? std::size_t(sqlite3_column_bytes(statement, 1)) : 0);
    std::uint64_t& count = counts[collection];  // a collection whose rows all stay out counts 0
    if (counted(collection, data)) ++count;
  }
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE) return platform::Value();
  platform::ValueDictionary rows;
  for (const auto& [collection, count] : counts) rows.set(collection, platform::Value(count));
  return platform::Value(std::move(rows));
}

}  // namespace

bool DizEvozidizInternal::followReplacedFile() {
  assertOnWriteQueue();
  platform::FileManager& files = platform::FileManager::defaultManager();
  const std::string name = platform::lastPathComponent(databasePath_);
  // What the store holds, kept before anything closes: the file and its WAL, byte for byte.
  std::string kept = copyDamagedFileHoldingHandle(false);
  if (kept.empty()) {
    DIZ_DB_LOG_ERROR(
        "%@: Another file was put in place of the database file, and what the store holds could not be kept "
        "aside; it goes on with the file it has open (name=%@)",
        name);
    return false;
  }
  std::string setAside;  // a file at the path the store could not open
  platform::Value keptRows;
  {
    platform::MutexLock lock(shared_->handleMutex);
    keptRows = rowsByCollection(shared_->db, options_);
  }
  {
    platform::MutexLock switching(shared_->fileSwitchMutex);
    // First: a handle of the old file that comes back to the pool from now on is closed instead, and
    // a connection that opens a handle waits for the lock.
    shared_->fileGeneration.fetch_add(1, std::memory_order_acq_rel);
    closeAllPooledHandles(true);
    closeOwnHandle(true);
    // The old WAL and shared memory leave the path: a WAL is never read over another file. A WAL
    // there that is not the store's (put beside the new file with it) stays with that file.
    for (const char* suffix : {"-wal", "-shm"}) {
      const std::string path = databasePath_ + suffix;
      if (!files.fileExists(path) || (std::string(suffix) == "-wal" && !sameBytes(path, kept + "-wal"))) continue;
      if (::unlink(path.c_str()) != 0) DIZ_DB_LOG_ERROR("%@: Error removing %@: %s", path, std::strerror(errno));
    }
    forgetWalBase();

    auto putOwnBack = [&] {
      for (const char* suffix : {"", "-wal"}) {
        const std::string from = kept + suffix;
        const std::string to = databasePath_ + suffix;
        if (!files.fileExists(from)) continue;
        if (::rename(from.c_str(), to.c_str()) != 0)
          DIZ_DB_LOG_ERROR("%@: Error putting %@ back as %@: %s", from, to, std::strerror(errno));
      }
      kept.clear();
    };
    struct stat info = {};
    const bool fileThere = ::stat(databasePath_.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    if (!fileThere) {
      DIZ_DB_LOG_ERROR("%@: The database file was taken away while the store had it open; it is put back (name=%@)",
                       name);
      putOwnBack();
    }
    bool opened = reopenOwnHandle();
    if (!opened && fileThere) {
      // Not a database this store can open: it goes aside, and the store's own file comes back.
      setAside = freeDamagedCopyPath(databasePath_);
      if (::rename(databasePath_.c_str(), setAside.c_str()) != 0) {
        DIZ_DB_LOG_ERROR("%@: Error setting %@ aside: %s", databasePath_, std::strerror(errno));
        setAside.clear();
      }
      if (!setAside.empty() && files.fileExists(databasePath_ + "-wal"))
        if (::rename((databasePath_ + "-wal").c_str(), (setAside + "-wal").c_str()) != 0)
          DIZ_DB_LOG_ERROR("%@: Error setting %@ aside: %s", databasePath_ + "-wal", std::strerror(errno));
      DIZ_DB_LOG_ERROR(
          "%@: The file put in place of the database file could not be opened; it was set aside as %@ and the "
          "store's own file put back (name=%@)",
          setAside, name);
      putOwnBack();
      opened = reopenOwnHandle();
    }
    if (!opened) {
      DIZ_DB_LOG_ERROR("%@: The database file could not be opened again (name=%@)", name);
      return false;
    }
  }
  {
    platform::MutexLock lock(shared_->unreadableRowsMutex);
    shared_->unreadableRows.clear();
    shared_->anyUnreadableRows.store(false, std::memory_order_release);
  }
  if (!kept.empty())
    DIZ_DB_LOG_ERROR(
        "%@: Another file was put in place of the database file while the store had it open; what the store held "
        "is kept as %@, and the store goes on with the new file (name=%@)",
        kept, name);
  publishReplacedFile(kept, keptRows);
  return true;
}

bool DizEvozidizInternal::reopenOwnHandle() {
  {
    platform::MutexLock lock(shared_->handleMutex);
    openResultCode_ = SQLITE_OK;
    if (openDatabase() && checkFormatVersion() && configureDatabase(false) && createTables()) return true;
  }
  closeOwnHandle(true);
  return false;
}

void DizEvozidizInternal::publishReplacedFile(const std::string& kept, const platform::Value& keptRows) {
  // Every connection finds a commit it did not make, of unknown content: its caches and its
  // extensions' state go, and it reads the new file afresh. The number follows both the store's
  // last commit and the new file's, and goes into the file, which later commits count on.
  std::uint64_t fileSnapshot = 0;
  platform::Value fileRows;
  {
    platform::MutexLock lock(shared_->handleMutex);
    if (shared_->db) fileSnapshot = readSnapshot(shared_->db);
    fileRows = rowsByCollection(shared_->db, options_);
  }
  // On the write queue: no commit can take a number meanwhile.
  const std::uint64_t snapshot = std::max(snapshotQueue_->sync([this] { return shared_->snapshot; }), fileSnapshot) + 1;
  {
    platform::MutexLock lock(shared_->handleMutex);
    sqlite3_stmt* statement = nullptr;
    if (!shared_->db ||
        sqlite3_prepare_v2(shared_->db,
                           "INSERT INTO \"diz2\" (\"extension\", \"key\", \"data\") VALUES ('', 'snapshot', ?) ON "
                           "CONFLICT (\"extension\", \"key\") DO UPDATE SET \"data\" = excluded.\"data\";",
                           -1, &statement, nullptr) != SQLITE_OK ||
        sqlite3_bind_int64(statement, 1, sqlite3_int64(snapshot)) != SQLITE_OK ||
        sqlite3_step(statement) != SQLITE_DONE)
      DIZ_DB_LOG_ERROR("%@: Error writing the commit counter into the new file: %s",
                       shared_->db ? sqlite3_errmsg(shared_->db) : "no handle");
    sqlite3_finalize(statement);
  }
  std::shared_ptr<DizEvozidizInternal> database = self();
  platform::ValueDictionary external{{"modifiedExternally", platform::Value(true)},
                                     {"snapshot", platform::Value(snapshot)}};
  const platform::NotificationPtr modified = platform::Notification::makeWithWeakObject(
      std::string(DizEvozidizModifiedNotification), database, platform::Value(std::move(external)));
  platform::ValueDictionary internal{{"modifiedExternally", platform::Value(true)},
                                     {"snapshot", platform::Value(snapshot)},
                                     {"notification", platform::Value(modified)}};
  const platform::Value changeset(std::move(internal));
  std::vector<std::shared_ptr<DizEvozidizConnectionHooks>> taken;
  snapshotQueue_->sync([&] {
    notePendingChangeset(changeset);
    taken = noteCommittedChangeset(changeset, nullptr);
  });
  releaseOffSnapshotQueue(std::move(taken));
  auto center = platform::NotificationCenter::defaultCenter();
  if (!kept.empty()) {
    platform::ValueDictionary userInfo{{"databasePath", platform::Value(databasePath_)},
                                       {"keptCopyPath", platform::Value(kept)},
                                       {"keptRowsByCollection", keptRows},
                                       {"fileRowsByCollection", fileRows}};
    center->postOnMainQueueAsync(platform::Notification::makeWithWeakObject(
        std::string(DizEvozidizFileReplacedNotification), database, platform::Value(std::move(userInfo))));
  }
  center->postOnMainQueueAsync(modified);
}
