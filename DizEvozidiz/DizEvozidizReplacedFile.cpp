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
//
// Another copy of the very file put in place (a sync tool writing back the bytes the file holds) is
// the store's own: where the file at the path holds every page the store knows its file holds now
// (fileAtPathIsOwnFile), the store goes on with it quietly, its WAL carried over (a copy of it put at
// the path, so that the handles of the file replaced keep theirs until they close), and nothing is
// told or set aside.
//
// Another copy written over the file in place ("cp copy file": the same file, emptied and written
// again) leaves the handles on the right file, but the store's WAL now lies over another copy's
// pages: a commit, or a checkpoint, would mix the two. The store compares the file with what it
// knows of it (DizEvozidizWalBaseChecks.cpp) before every commit and every checkpoint, when the
// watch hears another program at the file, and at the release. The watch hears the file opened by any
// descriptor (a copy about to be written, but also a reader, a `touch`, a `sqlite3` shell), closed
// after it was open for writing, and, alone on the file, modified outside the store's own writing.
// A modification makes the next check compare every page (a whole read of the file, once per such
// event); an open or a close does so only where the file's identity, size or times of change moved
// (see watchForReplacedFile), so that a program that only reads costs a stat.
// Otherwise, alone on the file, a check compares the file's size and first page (one read), and
// beside other processes (whose checkpoints modify it too) nothing. Every check drains the watch
// first, so that what another program did before it is heard. What the watch asked for is taken
// only by a check under the own handle's mutex, under which every checkpoint is made (a commit's
// check, made beside them, leaves it asked for), and a check there that finds the file written over
// notes it before the mutex goes: no checkpoint writes into a copy whose word another check had.
// Without the watch (not wanted, a folder on a network or FUSE file system, or its thread ended),
// every page is compared whenever the file's size or times of change moved since a check last found
// it whole. Alone on the file the
// store knows the digest of every page as it last wrote it; beside other processes it compares the
// pages SQLite would read from the file with those the record of the WAL's base names (and the
// pages the WAL holds with the frames already in the file), or the record of the file at rest.
// Found, the file is followed as a replacement: the file as found and the store's WAL are kept aside
// as they are (the WAL holds what was committed since its last checkpoint; it is kept under a name
// no SQLite program reads with the file, "<copy>.wal-of-another-copy", and the record of its base
// goes with them, so that nothing opens the two as one, and their rows are not counted),
// the file's bytes are put at the path anew (renamed over it: SQLite keeps a file's shared memory
// while any handle has it open) and used alone, and the commit that found it is refused (and made
// again by its caller). The rows the WAL's latest pages hold (read as the salvage reads a damaged
// file's pages) whose collection and key the copy lacks are then carried into it, in a commit of
// the store's own that every extension hears; what is kept aside is what the copy lacks still: the
// WAL, where it holds a version of a row the copy holds otherwise (or one that could not be
// carried), never the file as found, which is the copy in use. Bytes written into the file that
// leave it no database on its own (dd over some of its pages) are no copy: that is damage, told as
// damage, and the WAL stays with the file. Until the store has followed it, nothing goes into the
// file and the WAL keeps its frames (fileRewrittenFound). A checkpoint that met the other program's writing takes
// back what it wrote first (DizEvozidizCheckpointGuard.cpp); a page the other program wrote between
// the store's look at it and its write cannot be got back, and that file is recorded as damaged
// once followed (told at once, set aside at the next start). Not seen: a copy written while the WAL
// holds no frame over it beside other processes with no record of the generation or of the file at
// rest (nothing of the WAL is mixed into the file then, but pages SQLite holds in memory are not
// read again). What was checkpointed into the file between the copy's making and its writing back
// is in neither the copy nor the WAL kept (but for the rows of a page the WAL holds again), and a
// copy found only at the release is kept aside with the WAL as found, nothing carried.

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <span>
#include <tuple>

#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizConnectionInternal.h"
#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizSalvagePagesInternal.h"
#include "DizEvozidiz/DizEvozidizTransaction.h"
#include "DizEvozidiz/DizEvozidizWalBaseInternal.h"
#include "platform/services/files.h"
#include "platform/services/notification_center.h"
#include "platform/system/text.h"
#include "platform/system/this_thread.h"

bool DizEvozidizInternal::fileReplacedUnder(sqlite3* db) {
  int moved = 0;
  return db && sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

namespace {

// Whether the folder at `folder` lies on a file system whose changes made elsewhere (another
// machine, a FUSE daemon) inotify does not hear.
bool folderHeardOnlyInPart(const std::string& folder) {
  struct statfs info = {};
  if (::statfs(folder.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
    case 0x65735546:  // FUSE
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x01021997:  // 9P
    case 0x73757245:  // Coda
      return true;
    default:
      return false;
  }
}

}  // namespace

void DizEvozidizInternal::watchForReplacedFile() {
  const std::shared_ptr<Shared> shared = shared_;
  const std::string folder = platform::deletingLastPathComponent(databasePath_);
  const std::string watched = folder.empty() ? "." : folder;
  if (struct stat info = {}; ::stat(watched.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    shared->folderDevice.store(std::uint64_t(info.st_dev), std::memory_order_relaxed);
    shared->folderInode.store(std::uint64_t(info.st_ino), std::memory_order_relaxed);
    shared->folderKnown.store(true, std::memory_order_release);
  }
  const std::string name = platform::lastPathComponent(databasePath_);
  auto unwatched = [&](const std::string& why) {
    shared->unwatchedLogged.store(true, std::memory_order_release);
    DIZ_DB_LOG_WARN(
        "%@: The data file's folder %@ is not watched (%@): every page of the file is compared whenever its size or "
        "times of change moved (name=%@)",
        watched, why, name);
  };
  if (!options_.watchFileFolder) return unwatched("the options say so");
  if (folderHeardOnlyInPart(watched)) return unwatched("a network or FUSE file system");
  // A file put at the path, taken away from it or renamed there; the file opened, written (by this
  // process's checkpoints too: those are made in a window, and the watch is drained at its start
  // and end) or closed after it was open for writing. The folder itself moved or deleted is heard
  // too. What another program may have written is compared page by page (a whole read of the file):
  // - written: alone on the file, a modification outside the store's own window (beside other
  //   processes it is most often their checkpoint's);
  // - closed after it was open for writing: where the file's identity, size or times of change are
  //   not as a check last found it whole (a `sqlite3` shell, or the store's own handle, that wrote
  //   nothing costs a stat);
  // - opened: where they are not as the store last knew them when the check runs (a reader, a
  //   backup tool or an indexer cost a stat; a copy about to be written moves them as it empties or
  //   writes the file); within the store's own window, whose writes move them, always, where the
  //   window wrote any page (writeWindowHolds). A connection's handle opening the file is the
  //   store's own (openOwnHandle), and costs nothing.
  // The folder is heard for the entries put at the name or taken from it, and for itself; the file
  // that has the name, on its own, for the rest: the store's WAL, shared memory and records beside
  // it are written at every commit, and a watch of the whole folder would wake for each write.
  constexpr std::uint32_t kMoved = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
  constexpr std::uint32_t kFolderMoved = IN_MOVE_SELF | IN_DELETE_SELF;
  constexpr std::uint32_t kEvents = kMoved | kFolderMoved | IN_ONLYDIR;
  constexpr std::uint32_t kFileEvents = IN_OPEN | IN_CLOSE_WRITE | IN_MODIFY;
  const bool multiProcess = options_.enableMultiProcessSupport;
  auto handler = [shared, name, multiProcess](const DizFolderWatch::Batch& batch) {
    // Once it ended, the checks do without the watch.
    if (!shared->watchRunning.load(std::memory_order_acquire)) return;
    // Lost events may have named the file too.
    bool moved = batch.overflowed;
    int level = batch.overflowed ? kFileCheckEveryPage : kFileCheckNone;
    const bool inOwnWindow = shared->ownWriteWindow.load(std::memory_order_acquire);
    const bool ownOpening = shared->ownHandlesOpening.load(std::memory_order_acquire) > 0;
    bool closedAfterWriting = false;
    for (const auto& event : batch.events) {
      if (!event.ofFile && event.name.empty() && (event.mask & kFolderMoved)) moved = true;
      if (!event.ofFile && event.name != name) continue;
      moved |= (event.mask & kMoved) != 0;
      if ((event.mask & IN_MODIFY) && !multiProcess && !inOwnWindow) level = kFileCheckEveryPage;
      if ((event.mask & IN_OPEN) && inOwnWindow) shared->openedInOwnWindow.store(true, std::memory_order_release);
      if ((event.mask & IN_OPEN) && !inOwnWindow && !ownOpening) level = std::max(level, kFileCheckOpened);
      closedAfterWriting |= (event.mask & IN_CLOSE_WRITE) != 0;
    }
    if (closedAfterWriting && level != kFileCheckEveryPage && fileMovedSinceFoundWhole(*shared))
      level = kFileCheckEveryPage;
    // Ordered with every writer: the replacement is followed between two of them.
    if (moved)
      shared->writeQueue->async([shared] {
        if (DatabaseUse database{shared}) database->followReplacedFileIfAny();
      });
    // One check waits at a time; it takes what was asked for until it runs, under the own handle's
    // mutex: taken before it, the word would be lost to a checkpoint that takes the mutex first (its
    // own check would find nothing asked for, and it would write into the copy).
    if (level == kFileCheckNone || askFileCheck(*shared, level) != kFileCheckNone) return;
    shared->writeQueue->async([shared] {
      // Once the database is released, its release checks the file itself.
      if (DatabaseUse database{shared}) database->followReplacedFileIfAny();
    });
  };
  // (Never the database on the watch's thread: its last reference would stop the thread from itself.)
  auto ended = [shared](int error) { watchEnded(*shared, error); };
  std::unique_ptr<DizFolderWatch> watch = DizFolderWatch::start(watched, kEvents, handler, ended);
  if (!watch) return unwatched(std::strerror(errno));
  if (!watch->watchFile(name, kFileEvents)) return unwatched(std::strerror(errno));
  platform::MutexLock lock(shared->watchMutex);
  shared->watch = std::move(watch);
  shared->watchRunning.store(true, std::memory_order_release);
}

void DizEvozidizInternal::noteWatchEnded(int error) { watchEnded(*shared_, error); }

void DizEvozidizInternal::watchEnded(Shared& shared, int error) {
  // The checks compare without the watch from now on, the first one at once: what happened since
  // the watch last heard is not known.
  shared.watchRunning.store(false, std::memory_order_release);
  shared.unwatchedLogged.store(true, std::memory_order_release);
  DIZ_DB_LOG_ERROR(
      "%@: The watch on the data file's folder ended (%s); every page of the file is compared whenever its size or "
      "times of change moved (name=%@)",
      std::strerror(error), platform::lastPathComponent(shared.databasePath));
  shared.fileCheckDue.store(2, std::memory_order_release);
  shared.writeQueue->async([held = shared.shared_from_this()] {
    if (DatabaseUse database{held}) database->followReplacedFileIfAny(true);
  });
}

void DizEvozidizInternal::drainWatch(Shared& shared, const std::function<void()>& whileHeld) {
  std::shared_ptr<DizFolderWatch> watch;
  {
    platform::MutexLock lock(shared.watchMutex);
    watch = shared.watch;
  }
  if (watch)
    watch->drain(whileHeld);
  else if (whileHeld)
    whileHeld();
}

void DizEvozidizInternal::openOwnHandle(const std::function<void()>& open) {
  Shared& shared = *shared_;
  // Heard before: another program's.
  drainWatch(shared, [&] { shared.ownHandlesOpening.fetch_add(1, std::memory_order_acq_rel); });
  open();
  // The kernel queued the handle's opening as it opened the file: it is heard now at the latest.
  drainWatch(shared, [&] { shared.ownHandlesOpening.fetch_sub(1, std::memory_order_acq_rel); });
}

void DizEvozidizInternal::noteFileRewritten(Shared& shared) {
  if (shared.fileRewrittenFound.exchange(true, std::memory_order_acq_rel)) return;
  shared.writeQueue->async([held = shared.shared_from_this()] {
    if (DatabaseUse database{held}) database->followReplacedFileIfAny();
  });
}

void DizEvozidizInternal::followReplacedFileIfAny(bool wholeFile, bool onlyIfIdle) {
  if (onlyIfIdle) {
    if (!shared_->handleMutex.tryLock()) return;
  } else {
    shared_->handleMutex.lock();
  }
  const bool replaced = fileReplacedUnder(shared_->db);
  const bool rewritten = !replaced && fileRewrittenUnder(*shared_, wholeFile);
  // Found before the mutex goes: a checkpoint that takes it before the copy is followed writes
  // nothing into it (its own check need not find the copy, whose word this check took).
  if (rewritten) shared_->fileRewrittenFound.store(true, std::memory_order_release);
  shared_->handleMutex.unlock();
  if (replaced)
    static_cast<void>(followReplacedFile());
  else if (rewritten)
    static_cast<void>(followFileWrittenOver());
  // The file at the path is the store's: its folder, if it was gone, is back.
  if (!replaced && shared_->folderGoneLogged.exchange(false, std::memory_order_acq_rel))
    DIZ_DB_LOG_WARN("%@: The database file's folder is back at its path (name=%@)",
                    platform::lastPathComponent(databasePath_));
}

bool DizEvozidizInternal::folderGone() const {
  const std::string folder = platform::deletingLastPathComponent(databasePath_);
  struct stat info = {};
  const bool there = ::stat(folder.empty() ? "." : folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  // Another folder at the path (one made anew there, another moved in) is not the one the store's
  // file is in: the file there is another program's, maybe another running Zorvel's own, and is
  // never taken on as the store's. The store's folder is gone until it is back.
  const bool other = there && shared_->folderKnown.load(std::memory_order_acquire) &&
                     (std::uint64_t(info.st_dev) != shared_->folderDevice.load(std::memory_order_relaxed) ||
                      std::uint64_t(info.st_ino) != shared_->folderInode.load(std::memory_order_relaxed));
  const bool gone = !there || other;
  if (gone && !shared_->folderGoneLogged.exchange(true, std::memory_order_acq_rel))
    DIZ_DB_LOG_ERROR(
        "%@: The database file's folder %@ is no longer at its path (moved, renamed or deleted); nothing is committed "
        "until it is back (name=%@)",
        folder, platform::lastPathComponent(databasePath_));
  return gone;
}

bool DizEvozidizInternal::damageIsFileWrittenOver() {
  // Once damage written into the file in place was followed, the file as it is is the store's: what
  // reads as damage is damage (a copy written over it later is still heard by the checks).
  if (shared_->damageWrittenInPlace.load(std::memory_order_acquire)) return false;
  if (!fileRewrittenUnder(true)) return false;
  noteFileRewritten(*shared_);
  return true;
}

void DizEvozidizInternal::waitUntilWrittenOver(Shared& shared) {
  const std::string& path = shared.databasePath;
  auto state = [&] {
    struct stat info = {};
    if (::stat(path.c_str(), &info) != 0) return std::tuple<off_t, std::int64_t, long>(-1, 0, 0);
    return std::tuple<off_t, std::int64_t, long>(info.st_size, std::int64_t(info.st_mtim.tv_sec), info.st_mtim.tv_nsec);
  };
  // A copy of a database file written from its start is whole once it is as long as the size its
  // header gives (where the header vouches for it: its version-valid-for number is its change
  // counter). Read through the own handle's open file: no descriptor of the store's own.
  sqlite3_file* file = mainFileOf(shared.db);
  auto whole = [&] {
    sqlite3_int64 size = 0;
    std::uint8_t header[100] = {};
    if (!file || file->pMethods->xFileSize(file, &size) != SQLITE_OK ||
        file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK)
      return true;  // shorter than a header: nothing more is known of it
    auto be32 = [&](int at) {
      return (std::uint32_t(header[at]) << 24) | (std::uint32_t(header[at + 1]) << 16) |
             (std::uint32_t(header[at + 2]) << 8) | std::uint32_t(header[at + 3]);
    };
    const std::uint32_t field = std::uint32_t(header[16]) << 8 | header[17];
    const std::uint32_t pageSize = field == 1 ? 65536 : field;
    const std::uint32_t pages = be32(28);
    if (std::memcmp(header, "SQLite format 3", 16) != 0 || pages == 0 || be32(24) != be32(92)) return true;
    return std::uint64_t(size) >= std::uint64_t(pages) * pageSize;
  };
  // The program is done once the file keeps still and is whole; a pause of the program's longer
  // than that is waited out for kWrittenOverWaitSeconds at most.
  auto last = state();
  if (shared.writtenOverWaitedOut == last) return;
  for (int tries = 0; tries < int(kWrittenOverWaitSeconds * 10); ++tries) {
    platform::sleepFor(0.1);
    const auto now = state();
    if (now == last && whole()) return;
    last = now;
  }
  shared.writtenOverWaitedOut = last;
  DIZ_DB_LOG_WARN("%@: Another program still writes over the database file after %d seconds (name=%@)",
                  int(kWrittenOverWaitSeconds), platform::lastPathComponent(path));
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

std::string DizEvozidizInternal::keepHeldFileAside() {
  // What the store holds, kept before anything closes: the file and its WAL, byte for byte.
  std::string kept = copyDamagedFileHoldingHandle(false);
  if (kept.empty())
    DIZ_DB_LOG_ERROR(
        "%@: Another file was put in place of the database file, and what the store holds could not be kept "
        "aside; it goes on with the file it has open (name=%@)",
        platform::lastPathComponent(databasePath_));
  return kept;
}

void DizEvozidizInternal::leaveFileInUse(const std::string& keptWal) {
  platform::FileManager& files = platform::FileManager::defaultManager();
  // A handle of the old file that comes back to the pool from now on is closed instead, and a
  // connection that opens a handle waits for the lock.
  shared_->fileGeneration.fetch_add(1, std::memory_order_acq_rel);
  closeAllPooledHandles(true);
  closeOwnHandle(true);
  // The old WAL and shared memory leave the path: a WAL is never read over another file. A WAL
  // there that is not the store's (put beside the new file with it) stays with that file.
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string path = databasePath_ + suffix;
    if (!files.fileExists(path) || (std::string(suffix) == "-wal" && !sameBytes(path, keptWal))) continue;
    if (::unlink(path.c_str()) != 0) DIZ_DB_LOG_ERROR("%@: Error removing %@: %s", path, std::strerror(errno));
  }
  forgetWalBase();
  // What was found of the file it had open goes with it.
  shared_->fileRewrittenFound.store(false, std::memory_order_release);
  shared_->fileCheckDue.store(0, std::memory_order_release);
}

void DizEvozidizInternal::forgetUnreadableRows() {
  platform::MutexLock lock(shared_->unreadableRowsMutex);
  shared_->unreadableRows.clear();
  shared_->anyUnreadableRows.store(false, std::memory_order_release);
}

bool DizEvozidizInternal::followReplacedFile() {
  assertOnWriteQueue();
  platform::FileManager& files = platform::FileManager::defaultManager();
  const std::string name = platform::lastPathComponent(databasePath_);
  // No file was put in place: the whole folder left the path, and the store's file with it.
  if (folderGone()) return false;
  // Another copy of the very file put in place (a sync tool writing back the bytes it holds) is the
  // store's own file: nothing is told or set aside, and its WAL stays with it.
  if (followOwnFileRenamedOver()) return true;
  std::string kept = keepHeldFileAside();
  if (kept.empty()) return false;
  platform::Value keptRows;
  {
    platform::MutexLock lock(shared_->handleMutex);
    keptRows = rowsByCollection(shared_->db, options_);
  }
  {
    platform::MutexLock switching(shared_->fileSwitchMutex);
    leaveFileInUse(kept + "-wal");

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
      std::string setAside = freeDamagedCopyPath(databasePath_);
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
  forgetUnreadableRows();
  if (!kept.empty())
    DIZ_DB_LOG_ERROR(
        "%@: Another file was put in place of the database file while the store had it open; what the store held "
        "is kept as %@, and the store goes on with the new file (name=%@)",
        kept, name);
  // The file now in use, as the checks compare it from now on.
  learnFileAgain();
  publishReplacedFile(kept, keptRows, false);
  return true;
}

bool DizEvozidizInternal::followFileWrittenOver() {
  assertOnWriteQueue();
  platform::FileManager& files = platform::FileManager::defaultManager();
  const std::string name = platform::lastPathComponent(databasePath_);
  // A program still writing over the file is let finish first.
  {
    platform::MutexLock lock(shared_->handleMutex);
    waitUntilWrittenOver(*shared_);
  }
  // What the store holds: the bytes now there, with the store's WAL, whose frames hold what was
  // committed since its last checkpoint.
  const std::string kept = keepHeldFileAside();
  if (kept.empty()) return false;
  // The store's WAL is not the kept file's own: kept under a name SQLite never reads with it.
  const std::string keptWal = keepWalApartFromCopy(kept);
  // A file that does not hold together on its own was not written over by a copy: another program's
  // bytes landed on some of its pages, and the WAL is still its own; unless a checkpoint's writes
  // into a copy written from its start (the file emptied first) could not all be taken back, which
  // leaves a mix of the two, told as damage below.
  const bool mixed = shared_->rewrittenMixed.exchange(false, std::memory_order_acq_rel);
  const bool emptied = shared_->rewrittenByEmptying.exchange(false, std::memory_order_acq_rel);
  if (!(mixed && emptied) && !passesQuickCheckAlone(kept)) return followDamageWrittenInPlace(kept, keptWal, mixed);
  for (const char* suffix : {"-wal", "-shm"}) {
    // What SQLite made beside the copy while it checked it (gone once it closed, as a rule).
    platform::ErrorPtr error;
    if (files.fileExists(kept + suffix) && !files.removeItem(kept + suffix, &error))
      DIZ_DB_LOG_ERROR("%@: Error removing %@: %@", kept + suffix, error);
  }
  // Read through the WAL, the copy written over the file would show the pages of two copies: its
  // rows are not counted, and the record of the WAL's base goes beside it, so that the store never
  // opens the two as one.
  const std::string record = walBasePath(databasePath_);
  if (files.fileExists(record))
    if (std::optional<std::string> failure = copyFileBytes(record, walBasePath(kept)))
      DIZ_DB_LOG_ERROR("%@: Error copying %@ beside %@: %@", record, kept, *failure);
  {
    platform::MutexLock switching(shared_->fileSwitchMutex);
    // The file is put at the path anew (its copy renamed over it): SQLite keeps the shared memory of
    // a file while any handle of the process has the file open, and the handles the connections
    // hold until their next transaction would give the new ones the old WAL's index. Every handle of
    // the file written over then finds it replaced, as after any replacement.
    if (!putAtPathAnew(kept)) {
      DIZ_DB_LOG_ERROR(
          "%@: Another program wrote over the database file, and its copy could not be put at the path anew; "
          "the store holds it as it is, and what it held is kept as %@ (name=%@)",
          kept, name);
      return false;
    }
    leaveFileInUse(keptWal);
    struct stat info = {};
    const bool fileThere = ::stat(databasePath_.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    // The store's own file is gone (written over): the copy at the path is used alone, or, where it
    // cannot be opened, nothing; never the copy kept with the store's WAL.
    if (!fileThere || !reopenOwnHandle()) {
      DIZ_DB_LOG_ERROR(
          "%@: Another program wrote over the database file, and the file now at the path could not be opened; "
          "what the store held is kept as %@ (name=%@)",
          kept, name);
      // Told all the same (once the file switch is over): what was kept, and a file that does not
      // open as damage (set aside at the next start, its readable rows carried into a new file).
      shared_->writeQueue->async([shared = shared_, kept, fileThere] {
        DatabaseUse database{shared};
        if (!database) return;
        if (fileThere) database->noteDamagedFile();
        database->publishReplacedFile(kept, platform::Value(), true);
      });
      return false;
    }
    DIZ_DB_LOG_ERROR(
        "%@: Another program wrote over the database file while the store had it open; the store goes on with "
        "that copy and carries into it what only its WAL holds, kept meanwhile as %@ (name=%@)",
        keptWal, name);
  }
  forgetUnreadableRows();
  // The file now in use, as the checks compare it from now on.
  learnFileAgain();
  // The copy is checked before the store goes on with it (and tells it): where a checkpoint's writes
  // into it could not all be taken back (a page the other program wrote between the store's look at
  // it and its write is lost), it may mix the two, which SQLite's check need not see: it is recorded
  // and told as damaged at once, and set aside at the next start without the check (the marker of
  // the take-back has done its part then). Where it does not hold together for any other reason, so
  // too, after the check. A large one is checked after this (checkFileAfterStart).
  struct stat info = {};
  const bool large =
      ::stat(databasePath_.c_str(), &info) == 0 && std::uint64_t(info.st_size) > kFullCheckAtOpeningBytes;
  if (mixed) {
    noteDamageFoundByCaller("a checkpoint's writes into a copy written over the file could not all be taken back");
    const std::string marker = takeBackMarkerPath(databasePath_);
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
      DIZ_DB_LOG_ERROR("%@: Error removing %@: %s", marker, std::strerror(errno));
  } else if (!large && !passesFullCheck()) {
    DIZ_DB_LOG_ERROR("%@: The copy written over the database file does not hold together (name=%@)", name);
    noteDamagedFile();
  } else if (large) {
    checkFileAfterStart();
  }
  publishReplacedFile(kept, platform::Value(), true, keptWal);
  return true;
}

bool DizEvozidizInternal::followDamageWrittenInPlace(const std::string& kept, const std::string& keptWal, bool mixed) {
  platform::FileManager& files = platform::FileManager::defaultManager();
  const std::string name = platform::lastPathComponent(databasePath_);
  // What SQLite made beside the copy while it checked it; then the WAL goes back beside the copy,
  // whose own it is: the two are the damaged file, kept as any damaged file is.
  for (const char* suffix : {"-wal", "-shm"}) {
    platform::ErrorPtr error;
    if (files.fileExists(kept + suffix) && !files.removeItem(kept + suffix, &error))
      DIZ_DB_LOG_ERROR("%@: Error removing %@: %@", kept + suffix, error);
  }
  if (keptWal != kept + "-wal" && files.fileExists(keptWal) && ::rename(keptWal.c_str(), (kept + "-wal").c_str()) != 0)
    DIZ_DB_LOG_ERROR("%@: Error renaming %@ to %@: %s", keptWal, kept + "-wal", std::strerror(errno));
  {
    platform::MutexLock lock(shared_->damageMutex);
    if (!shared_->damageCopyTried) {
      shared_->damageCopyTried = true;
      shared_->damageCopyPath = kept;
    } else {
      // A copy was made when this run first met damage: that one is the damaged file's.
      for (const char* suffix : {"", "-wal"}) {
        platform::ErrorPtr error;
        if (files.fileExists(kept + suffix) && !files.removeItem(kept + suffix, &error))
          DIZ_DB_LOG_ERROR("%@: Error removing %@: %@", kept + suffix, error);
      }
    }
  }
  DIZ_DB_LOG_ERROR(
      "%@: Another program wrote into the database file in place, and the file does not hold together: it is "
      "damaged; the store goes on with it and its WAL, kept as they were as %@ (name=%@)",
      kept, name);
  // The file as it is now is the store's: the checks compare it from now on, and its WAL keeps what
  // was committed since its last checkpoint.
  shared_->damageWrittenInPlace.store(true, std::memory_order_release);
  adoptFileAsItIs();
  shared_->fileCheckDue.store(0, std::memory_order_release);
  shared_->fileRewrittenFound.store(false, std::memory_order_release);
  if (!mixed) {
    noteDamagedFile();
    return true;
  }
  // What a checkpoint wrote meanwhile could not all be taken back: SQLite's check need not see it.
  noteDamageFoundByCaller("bytes written into the file while a checkpoint wrote it");
  const std::string marker = takeBackMarkerPath(databasePath_);
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
    DIZ_DB_LOG_ERROR("%@: Error removing %@: %s", marker, std::strerror(errno));
  return true;
}

void DizEvozidizInternal::adoptFileAsItIs() {
  learnFileAgain();
  platform::MutexLock handle(shared_->handleMutex);
  platform::MutexLock lock(shared_->walBaseMutex);
  if (!shared_->walBase || !shared_->walBase->known) return;
  DizWalBaseState& state = *shared_->walBase;
  const std::string record = walBasePath(databasePath_);
  const bool sync = options_.pragmaSynchronous != 0;
  std::optional<std::string> failure;
  if (state.last && !state.walEmptied)
    failure = diz_detail::recordGeneration(state, record, *state.last, std::nullopt, sync, true);
  else if (const std::optional<FileIdentity> identity = fileIdentityAt(databasePath_))
    failure = diz_detail::recordAtRest(state, record, *identity, sync, true);
  if (failure)
    DIZ_DB_LOG_ERROR("%@: The file as it is now is not recorded (%@; name=%@)", *failure,
                     platform::lastPathComponent(databasePath_));
}

DizEvozidizInternal::JournalCarry DizEvozidizInternal::carryJournalRows(const std::string& journal, bool keepLater) {
  JournalCarry carry;
  const std::optional<std::vector<std::uint8_t>> wal = readFileBytes(journal, true);
  if (!wal) {
    DIZ_DB_LOG_ERROR("%@: Error reading %@: %s", journal, std::strerror(errno));
    return carry;
  }
  // The WAL's pages alone: the file they were written over is gone.
  const diz_detail::SalvagedPages pages = diz_detail::salvagePages({}, *wal);
  if (pages.rows.empty()) {
    carry.complete = true;
    return carry;
  }
  const auto counted = [this](const std::string& collection, std::span<const std::uint8_t> bytes) {
    return !options_.rowCounted || options_.rowCounted(collection, bytes);
  };
  const auto later = [this, keepLater](const diz_detail::SalvagedRow& row, std::span<const std::uint8_t> held) {
    return keepLater && options_.walVersionIsLater &&
           options_.walVersionIsLater(row.collection, row.key, row.data, held);
  };
  bool complete = true;
  std::shared_ptr<DizEvozidizConnection> connection = DizEvozidizConnectionInternal::makeHeldByDatabase(*this);
  const platform::ErrorPtr failure =
      DizInternal(*connection).readWriteQuietlyOnWriteQueue([&](DizEvozidizReadWriteTransaction& transaction) {
        carry.carried.clear();
        carry.heldOtherwise.clear();
        carry.keptLater.clear();
        carry.keptLaterKeys.clear();
        complete = true;
        for (const diz_detail::SalvagedRow& row : pages.rows) {
          const std::optional<platform::Bytes> held = transaction.serializedObjectForKey(row.key, row.collection);
          // The copy holds its own version: it stays, and this one is left only in the journal, unless
          // this one is the later.
          if (held && *held == row.data) continue;
          const bool over = held && later(row, *held);
          if (held && !over) {
            complete = false;
            if (counted(row.collection, row.data)) ++carry.heldOtherwise[row.collection];
            continue;
          }
          const platform::Value object = closures_.objectDeserializer
                                             ? closures_.objectDeserializer(row.collection, row.key, row.data)
                                             : platform::Value();
          if (object.isNil()) {
            complete = false;
            if (over && counted(row.collection, row.data)) ++carry.heldOtherwise[row.collection];
            continue;
          }
          platform::Value metadata;
          if (row.metadata && !row.metadata->empty() && closures_.metadataDeserializer)
            metadata = closures_.metadataDeserializer(row.collection, row.key, *row.metadata);
          const platform::Bytes data(row.data.begin(), row.data.end());
          std::optional<platform::Bytes> metadataBytes;
          if (row.metadata) metadataBytes.emplace(row.metadata->begin(), row.metadata->end());
          transaction.setObject(object, row.key, row.collection, metadata, &data,
                                metadataBytes ? &*metadataBytes : nullptr);
          if (counted(row.collection, row.data)) ++(over ? carry.keptLater : carry.carried)[row.collection];
          if (over) carry.keptLaterKeys[row.collection].push_back(row.key);
        }
      });
  connection.reset();
  if (failure) {
    DIZ_DB_LOG_ERROR("%@: The rows only the WAL kept as %@ holds could not be carried into the file: %@", journal,
                     failure);
    carry.carried.clear();
    carry.heldOtherwise.clear();
    carry.keptLater.clear();
    carry.keptLaterKeys.clear();
    return carry;
  }
  carry.complete = complete;
  return carry;
}

std::string DizEvozidizInternal::keepWhatTheCopyLacks(const std::string& kept, const std::string& journal,
                                                      const JournalCarry& carry) {
  platform::FileManager& files = platform::FileManager::defaultManager();
  // The file as found is the copy now in use: it keeps nothing the file does not hold.
  for (const std::string& path : {kept, walBasePath(kept)}) {
    platform::ErrorPtr error;
    if (files.fileExists(path) && !files.removeItem(path, &error))
      DIZ_DB_LOG_ERROR("%@: Error removing %@: %@", path, error);
  }
  if (!carry.complete || !files.fileExists(journal)) return files.fileExists(journal) ? journal : std::string();
  platform::ErrorPtr error;
  if (files.removeItem(journal, &error)) return {};
  DIZ_DB_LOG_ERROR("%@: Error removing %@: %@", journal, error);
  return journal;
}

std::optional<DizEvozidizUnmatchedWalCarry> DizEvozidizInternal::carryUnmatchedWalRows() {
  std::optional<DizEvozidizUnmatchedWalCarry> result;
  writeQueue_->sync([&] {
    if (unmatchedWalCopyPath_.empty() || unmatchedWalCarried_) return;
    unmatchedWalCarried_ = true;
    // The WAL of a run that did not end, beside a file put back or written over since: read as the
    // WAL of a copy written over the file while the store runs is, its rows the file lacks carried.
    const std::string journal = unmatchedWalPath(unmatchedWalCopyPath_);
    const JournalCarry carry = carryJournalRows(journal, true);
    DizEvozidizUnmatchedWalCarry told;
    told.carriedRowsByCollection = carry.carried;
    told.heldOtherwiseRowsByCollection = carry.heldOtherwise;
    told.keptFromWalRowsByCollection = carry.keptLater;
    told.keptFromWalKeysByCollection = carry.keptLaterKeys;
    told.keptWalPath = keepWhatTheCopyLacks(unmatchedWalCopyPath_, journal, carry);
    auto total = [](const std::map<std::string, std::uint64_t>& rows) {
      std::uint64_t sum = 0;
      for (const auto& [collection, count] : rows) sum += count;
      return std::to_string(sum);
    };
    DIZ_DB_LOG_WARN(
        "%@: %@ rows only the WAL set aside at the opening held were carried into the file, and %@ it held in a "
        "later version written over the file's; the WAL is %@ (name=%@)",
        total(carry.carried), total(carry.keptLater),
        told.keptWalPath.empty() ? std::string("removed") : "kept as " + told.keptWalPath,
        platform::lastPathComponent(databasePath_));
    result = std::move(told);
  });
  return result;
}

bool DizEvozidizInternal::followOwnFileRenamedOver() {
  const std::string name = platform::lastPathComponent(databasePath_);
  const std::string wal = databasePath_ + "-wal";
  const std::string folder = platform::deletingLastPathComponent(databasePath_);
  const std::string carried =
      platform::appendingPathComponent(folder.empty() ? "." : folder, "." + name + "-wal.carried");
  // No handle opens the file at the path meanwhile (its descriptors are read here).
  platform::MutexLock switching(shared_->fileSwitchMutex);
  if (!fileAtPathIsOwnFile()) return false;
  // The WAL goes with the file: a copy of it takes its place at the path, so that the handles of the
  // file replaced (until their next transaction) keep the WAL and shared memory they read, and the
  // new handles open the new file with a WAL and shared memory of its own. (On the write queue:
  // nothing is committed to the WAL meanwhile.)
  static_cast<void>(::unlink(carried.c_str()));  // left by a run that ended here
  const bool walThere = ::access(wal.c_str(), F_OK) == 0;
  if (walThere)
    if (std::optional<std::string> failure = copyFileBytes(wal, carried)) {
      DIZ_DB_LOG_ERROR("%@: Error copying %@ to %@: %@", wal, carried, *failure);
      return false;
    }
  shared_->fileGeneration.fetch_add(1, std::memory_order_acq_rel);
  closeAllPooledHandles(true);
  closeOwnHandle(true);
  if (walThere && ::rename(carried.c_str(), wal.c_str()) != 0)
    DIZ_DB_LOG_ERROR("%@: Error carrying the WAL over to %@: %s", wal, name, std::strerror(errno));
  if (::unlink((databasePath_ + "-shm").c_str()) != 0 && errno != ENOENT)
    DIZ_DB_LOG_ERROR("%@: Error removing %@: %s", databasePath_ + "-shm", std::strerror(errno));
  const bool opened = reopenOwnHandle();
  // The digests are the new file's from now on (its pages the WAL holds may be older).
  learnFileAgain();
  if (!opened) {
    DIZ_DB_LOG_ERROR("%@: The database file could not be opened again (name=%@)", name);
    return true;
  }
  DIZ_DB_LOG_WARN(
      "%@: Another copy of the database file, holding what it holds, was put in place of it; the store goes on with "
      "it and its WAL (name=%@)",
      name);
  return true;
}

void DizEvozidizInternal::closeOwnHandleAtRelease() {
  bool rewritten = false;
  {
    platform::MutexLock lock(shared_->handleMutex);
    if (!shared_->db) return;
    // The WAL goes into the file under the checkpoint's guard, so that closing writes nothing more
    // (no reader is left to keep frames from it, but other processes').
    int walFrames = 0;
    int checkpointed = 0;
    rewritten = fileRewrittenUnder(*shared_, false);
    if (!rewritten)
      rewritten = checkpointOwnHandle(*shared_, SQLITE_CHECKPOINT_PASSIVE, &walFrames, &checkpointed) == SQLITE_BUSY &&
                  fileRewrittenFound();
  }
  if (!rewritten) {
    closeOwnHandle();
    return;
  }
  const std::string kept = copyDamagedFileHoldingHandle(false);
  if (kept.empty()) {
    // Nothing may go into the file all the same: the WAL stays beside it, whose record of its base
    // tells the next opening that the two are not one.
    DIZ_DB_LOG_ERROR(
        "%@: Another program wrote over the database file, and it could not be kept aside with the WAL; the "
        "WAL stays beside it (name=%@)",
        platform::lastPathComponent(databasePath_));
    closeOwnHandle(true);
    return;
  }
  const std::string record = walBasePath(databasePath_);
  if (::access(record.c_str(), F_OK) == 0)
    if (std::optional<std::string> failure = copyFileBytes(record, walBasePath(kept)))
      DIZ_DB_LOG_ERROR("%@: Error copying %@ beside %@: %@", record, kept, *failure);
  // The store's WAL is not the kept file's own: kept under a name SQLite never reads with it.
  const std::string keptWal = keepWalApartFromCopy(kept);
  closeOwnHandle(true);
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string path = databasePath_ + suffix;
    if (::access(path.c_str(), F_OK) != 0 || (std::string(suffix) == "-wal" && !sameBytes(path, keptWal))) continue;
    if (::unlink(path.c_str()) != 0) DIZ_DB_LOG_ERROR("%@: Error removing %@: %s", path, std::strerror(errno));
  }
  forgetWalBase();
  DIZ_DB_LOG_ERROR(
      "%@: Another program wrote over the database file while the store had it open; that file and the store's "
      "WAL are kept as %@, and the file stays at the path alone (name=%@)",
      kept, platform::lastPathComponent(databasePath_));
}

bool DizEvozidizInternal::putAtPathAnew(const std::string& copy) {
  const std::string folder = platform::deletingLastPathComponent(databasePath_);
  const std::string temporary = platform::appendingPathComponent(
      folder.empty() ? "." : folder, "." + platform::lastPathComponent(databasePath_) + ".anew");
  static_cast<void>(::unlink(temporary.c_str()));  // left by a run that ended here
  if (std::optional<std::string> failure = copyFileBytes(copy, temporary)) {
    DIZ_DB_LOG_ERROR("%@: Error copying %@ to %@: %@", copy, temporary, *failure);
    return false;
  }
  if (::rename(temporary.c_str(), databasePath_.c_str()) != 0) {
    DIZ_DB_LOG_ERROR("%@: Error putting %@ at the path: %s", temporary, std::strerror(errno));
    static_cast<void>(::unlink(temporary.c_str()));
    return false;
  }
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

void DizEvozidizInternal::publishReplacedFile(const std::string& kept, const platform::Value& keptRows,
                                              bool rewrittenInPlace, const std::string& journal) {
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
  // Named without a share in the database: this may run under a block's use of it.
  const std::weak_ptr<platform::Object>& database = shared_->owner;
  platform::ValueDictionary external{{"modifiedExternally", platform::Value(true)},
                                     {"snapshot", platform::Value(snapshot)}};
  const platform::NotificationPtr modified = platform::Notification::makeWithWeakReference(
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
  // The rows only the journal of a copy written over the file holds go into the file now (a commit
  // after the change of files, told with it).
  std::string keptPath = kept;
  std::optional<JournalCarry> carry;
  if (!journal.empty()) {
    carry = carryJournalRows(journal);
    keptPath = keepWhatTheCopyLacks(kept, journal, *carry);
  }
  auto rowCounts = [](const std::map<std::string, std::uint64_t>& counts) {
    platform::ValueDictionary rows;
    for (const auto& [collection, count] : counts) rows.set(collection, platform::Value(count));
    return platform::Value(std::move(rows));
  };
  auto center = platform::NotificationCenter::defaultCenter();
  if (!keptPath.empty() || carry) {
    platform::ValueDictionary userInfo{{"databasePath", platform::Value(databasePath_)},
                                       {"keptCopyPath", platform::Value(keptPath)},
                                       {"keptRowsByCollection", keptRows},
                                       {"fileRowsByCollection", fileRows}};
    if (rewrittenInPlace) userInfo.set("rewrittenInPlace", platform::Value(true));
    if (carry) {
      userInfo.set("carriedRowsByCollection", rowCounts(carry->carried));
      userInfo.set("heldOtherwiseRowsByCollection", rowCounts(carry->heldOtherwise));
    }
    center->postOnMainQueueAsync(platform::Notification::makeWithWeakReference(
        std::string(DizEvozidizFileReplacedNotification), database, platform::Value(std::move(userInfo))));
  }
  center->postOnMainQueueAsync(modified);
}
