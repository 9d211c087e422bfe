// The checkpoint's guard: what the store's WAL puts into the file goes only into the file the store
// knows, and what it put into a copy another program was writing over the file meanwhile is taken
// back.
//
// A copy written over the file in place ("cp copy file": the same file, emptied and written again)
// takes no lock and asks nobody: it can land before a checkpoint, in the middle of one, or between
// the check that guards a checkpoint and the checkpoint itself. A check before the checkpoint alone
// therefore does not do: a copy that lands after it receives the WAL's pages, and the file then
// holds the pages of two copies. So every write of the store into the file (a checkpoint of the own
// handle, under its mutex) is made in a window:
//
//  - before it, the file is checked (fileRewrittenUnder): nothing goes into a file found written
//    over;
//  - while it is open, the bytes each write replaces are kept (read through SQLite's open file
//    before the write: the journal), and the watch on the folder takes a modification for the
//    store's own, while it still hears another program open the file or close it after writing;
//  - once SQLite is done (and before it empties the WAL, which it does inside a truncating
//    checkpoint: walEmptied asks first and is refused where the check fails, so the WAL keeps its
//    frames), the watch is drained and the file checked again: every page the window wrote must read
//    as written, and every page is compared with what the store knows where the watch heard another
//    program since the check before (or there is no watch: then always).
//
// Where that check fails, another program wrote the file while the checkpoint did. Once the file
// keeps still (the program is done), each write of the window that still reads as the store wrote
// it is taken back (the bytes it replaced put back; a page it added beyond the file's end cut off
// again), so that the file holds what the other program wrote and nothing of the store's: a page
// the copy had written before the store wrote over it comes back, and one the copy wrote after
// stays the copy's. The file is then noted written over: no commit, no checkpoint and no new
// generation of the WAL goes on with it, and the write queue follows it as a copy written over the
// file (the file as found, now the other program's copy, and the WAL, which kept every frame, are
// set aside, and the store goes on with the copy alone, once SQLite's full check finds it whole).
// Each write is looked at once more after it is made: where the file was emptied meanwhile, the
// other program may have written that page before the store's write landed, and the copy's bytes
// are lost. A program that writes the file without emptying it (rsync --inplace, dd conv=notrunc)
// leaves no such trace: a page it wrote between the store's look and its write cannot be told from
// one it never wrote, so a take-back that puts back any page after such a program is not known to
// leave its copy. That, a journal that could not keep every byte a window replaced (past
// kJournalBytesLimit, a bulk checkpoint), or a copy the full check finds broken, has the file
// recorded as damaged once followed: told at once, set aside at the next start (without SQLite's
// check, which a page of another copy of the same shape passes), its rows carried into a new file.
//
// The take-back leaves a marker beside the file before it begins (takeBackMarkerPath), removed once
// the file is whole again or recorded as damaged: a process that ends in between leaves a file
// that may mix the two, and the next start sets it aside with its WAL. While it runs, readers of
// this process or another that begin hold no read lock that lets them read the file alone (the
// lock a checkpoint holds while it copies frames is held): they read what the checkpoint wrote
// from the WAL.
//
// Not seen: a program that had the file open before the window and writes pages the window does
// not write while the window is open, and only then (a modification heard in the window is taken
// for the store's own); its later writing, or its closing, is heard, but what the checkpoint wrote
// is not taken back then. The start's check (DizEvozidiz.cpp) finds such a file's tables and indexes
// at odds.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "DizEvozidiz/DizEvozidizCheckpointGuardInternal.h"
#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizWalBaseInternal.h"
#include "platform/system/text.h"
#include "platform/system/this_thread.h"

using diz_detail::guardRead;
using diz_detail::guardReadsAsWritten;
using diz_detail::guardRealFile;
using diz_detail::guardSize;

namespace {

// The bytes a journal keeps at most; past them, a window's writes can no longer be taken back.
constexpr std::uint64_t kJournalBytesLimit = 64ull * 1024 * 1024;

// SQLite's read lock 0 in the shared memory: a reader that holds it reads the database file alone,
// without the WAL (taken where every frame is in the file). A checkpoint holds it exclusively while
// it copies frames into the file.
constexpr int kGuardReadLockZero = 3;

// Writes the take-back's marker at `path` (made anew) and syncs it; errno's text when it failed.
std::optional<std::string> writeTakeBackMarker(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::string(std::strerror(errno));
  constexpr std::string_view kText = "a checkpoint's writes are being taken back\n";
  const bool written = ::write(fd, kText.data(), kText.size()) == ssize_t(kText.size()) && ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!written) return std::string(std::strerror(error));
  return std::nullopt;
}

// Takes read lock 0 exclusively through the own handle's open database file `file` (the shim's),
// so that readers that begin meanwhile read through the WAL; waits a little for a reader that holds
// it now. False (logged) where it could not.
bool holdReadersOnTheWal(sqlite3_file* file) {
  if (!file || !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmLock) return false;
  for (int tries = 0; tries < 100; ++tries) {
    const int rc = file->pMethods->xShmLock(file, kGuardReadLockZero, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE);
    if (rc == SQLITE_OK) return true;
    if (rc != SQLITE_BUSY) break;
    platform::sleepFor(0.002);
  }
  DIZ_DB_LOG_WARN("%@: A reader holds the database file without the WAL; it may read pages while they are taken back");
  return false;
}

void letReadersTakeTheFile(sqlite3_file* file) {
  static_cast<void>(
      file->pMethods->xShmLock(file, kGuardReadLockZero, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE));  // never fails
}

// SQLite's lock of the shared memory that a checkpoint holds, and the places in the WAL index's
// first bytes a failed window puts back: the two copies of the header (the salts of its WAL
// generation and its count of frames in the first), and of the checkpoint information, the count of
// frames copied into the file, the readers' marks and the count of frames a checkpoint began to
// copy (SQLite's lock bytes between them are not memory it uses).
constexpr int kGuardCheckpointLock = 1;
constexpr std::size_t kHeaderBytes = 48;
constexpr std::size_t kFramesAt = 16, kSaltsAt = 32, kBackfilledAt = 2 * kHeaderBytes, kLockBytesAt = 120,
                      kAttemptedAt = 128;

// The WAL index of the database file `database` (the shim's), as SQLite keeps it mapped.
volatile std::uint8_t* walIndexOf(diz_file* database) {
  return database ? static_cast<volatile std::uint8_t*>(database->shm_index) : nullptr;
}

// The first bytes of the WAL index of `database`: where the header's two copies differ (a writer
// is writing it), read again a few times. None where it is not mapped or they keep differing.
std::optional<std::array<std::uint8_t, DizCheckpointJournal::kWalIndexStart>> walIndexStart(diz_file* database) {
  std::array<std::uint8_t, DizCheckpointJournal::kWalIndexStart> bytes{};
  if (!diz_detail::copySettledWalIndex(database, bytes.data(), bytes.size(), 0, kHeaderBytes)) return std::nullopt;
  return bytes;
}

std::uint32_t indexWord(const volatile std::uint8_t* at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < sizeof value; ++i) reinterpret_cast<std::uint8_t*>(&value)[i] = at[i];
  return value;
}

void putIndexWord(volatile std::uint8_t* at, std::uint32_t value) {
  for (std::size_t i = 0; i < sizeof value; ++i) at[i] = reinterpret_cast<const std::uint8_t*>(&value)[i];
}

// Whether the WAL index `index` counts frames of the generation `before` counted in (the same salts).
bool sameGeneration(const volatile std::uint8_t* index,
                    const std::array<std::uint8_t, DizCheckpointJournal::kWalIndexStart>& before) {
  for (std::size_t i = kSaltsAt; i < kSaltsAt + 8; ++i)
    if (index[i] != before[i]) return false;
  return true;
}

// Has SQLite count the frames a failed window copied as not in the file again (its count back to
// where the window's first change found it), through the own handle's open database file `file`
// (the shim's): readers then take those pages from the WAL, no writer begins the WAL again over
// them, and the next checkpoint copies them again. Under SQLite's checkpoint lock; nothing where
// the WAL began again meanwhile.
void forgetFramesCopied(sqlite3_file* file, const DizCheckpointJournal& journal, const std::string& name) {
  volatile std::uint8_t* index =
      file && file->pMethods && file->pMethods->iVersion >= 2 ? walIndexOf(diz_vfs_shim_file_of(file)) : nullptr;
  if (!journal.indexAtFirstChange || !index) return;
  const std::array<std::uint8_t, DizCheckpointJournal::kWalIndexStart>& before = *journal.indexAtFirstChange;
  bool locked = false;
  for (int tries = 0; tries < 500 && !locked; ++tries) {
    const int rc = file->pMethods->xShmLock(file, kGuardCheckpointLock, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE);
    if (rc == SQLITE_OK)
      locked = true;
    else if (rc != SQLITE_BUSY)
      break;
    else
      platform::sleepFor(0.002);
  }
  if (!locked) {
    DIZ_DB_LOG_ERROR(
        "%@: Another checkpoint holds the WAL; the frames taken back out of the database file may be read from it "
        "(name=%@)",
        name);
    return;
  }
  if (sameGeneration(index, before)) {
    const std::uint32_t backfilled = indexWord(before.data() + kBackfilledAt);
    if (indexWord(index + kBackfilledAt) > backfilled) putIndexWord(index + kBackfilledAt, backfilled);
    if (indexWord(index + kAttemptedAt) > backfilled) putIndexWord(index + kAttemptedAt, backfilled);
    file->pMethods->xShmBarrier(file);
  } else {
    DIZ_DB_LOG_ERROR(
        "%@: The WAL began again while a checkpoint wrote the database file; what it copied is read from the file "
        "(name=%@)",
        name);
  }
  static_cast<void>(file->pMethods->xShmLock(file, kGuardCheckpointLock, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE));
}

}  // namespace

int DizEvozidizInternal::databaseFileWillChange(void* context, diz_file* database, int amount, sqlite3_int64 offset) {
  auto& shared = *static_cast<Shared*>(context);
  if (offset < 0 || amount < 0) return SQLITE_OK;
  platform::MutexLock lock(shared.walBaseMutex);
  if (!shared.journal) return SQLITE_OK;
  DizCheckpointJournal& journal = *shared.journal;
  const int refusal = amount > 0 ? SQLITE_IOERR_WRITE : SQLITE_IOERR_TRUNCATE;
  if (journal.refused) return refusal;
  if (journal.changes.empty() && !journal.indexAtFirstChange) journal.indexAtFirstChange = walIndexStart(database);
  sqlite3_file* real = database ? database->real_file : nullptr;
  DizCheckpointJournal::Change change;
  change.offset = std::uint64_t(offset);
  change.length = std::uint32_t(amount);
  const std::optional<std::uint64_t> size = guardSize(real);
  change.sizeBefore = size.value_or(0);
  const std::uint64_t end = amount > 0 ? change.offset + std::uint64_t(amount) : change.sizeBefore;
  const std::uint64_t replaced =
      change.offset < change.sizeBefore ? std::min(end, change.sizeBefore) - change.offset : 0;
  const bool read = size && guardRead(real, change.before, change.offset, std::size_t(replaced), change.sizeBefore);
  // Not as the store left it: cut shorter (another program emptied it, and may be writing it back),
  // or, alone on the file, another page where the write goes than the one the store knows. Nothing
  // of the store's goes into it.
  journal.cut = journal.cut || !size || *size < journal.expectedSize;
  bool foreign = !size || *size < journal.expectedSize || !read || change.before.size() < replaced;
  if (!foreign && amount > 0)
    if (const std::optional<std::uint64_t> known = knownDigestAt(shared, change.offset, change.length))
      foreign =
          change.before.size() != change.length || pageDigest(change.before.data(), change.before.size()) != *known;
  if (foreign) {
    journal.refused = true;
    DIZ_DB_LOG_ERROR(
        "%@: The database file is not as the store left it; the checkpoint writes nothing more into it (name=%@)",
        platform::lastPathComponent(shared.databasePath));
    return refusal;
  }
  change.kept = journal.keptBytes + change.before.size() <= kJournalBytesLimit;
  if (change.kept)
    journal.keptBytes += change.before.size();
  else
    change.before.clear();
  journal.changes.push_back(std::move(change));
  return SQLITE_OK;
}

void DizEvozidizInternal::journalWritten(Shared& shared, diz_file* database, sqlite3_int64 offset, int amount,
                                         std::optional<std::uint64_t> digest) {
  DizCheckpointJournal& journal = *shared.journal;
  // The change the hook before it noted (the last one at that place).
  for (auto it = journal.changes.rbegin(); it != journal.changes.rend(); ++it) {
    if (offset >= 0 && (it->offset != std::uint64_t(offset) || it->length != std::uint32_t(amount))) continue;
    if (offset >= 0 && amount > 0) {
      it->written = digest;
      // Cut shorter than before the write: another program emptied the file meanwhile.
      const std::optional<std::uint64_t> size = guardSize(database ? database->real_file : nullptr);
      if (!size || *size < journal.expectedSize) {
        journal.raced = true;
        journal.refused = true;
        journal.cut = true;
      }
      journal.expectedSize = std::max(journal.expectedSize, std::uint64_t(offset) + std::uint64_t(amount));
    } else if (offset >= 0) {
      journal.expectedSize = std::uint64_t(offset);
    } else {
      it->failed = true;
    }
    break;
  }
}

void DizEvozidizInternal::openWriteWindow(Shared& shared) {
  {
    platform::MutexLock lock(shared.walBaseMutex);
    shared.journal = std::make_shared<DizCheckpointJournal>();
    shared.journal->file = mainFileOf(shared.db);
    shared.journal->expectedSize = guardSize(guardRealFile(shared.journal->file)).value_or(0);
  }
  // What the watch hears from now on may be the store's own writing.
  drainWatch(shared, [&] { shared.ownWriteWindow.store(true, std::memory_order_release); });
}

bool DizEvozidizInternal::closeWriteWindow(Shared& shared) {
  drainWatch(shared, [&] { shared.ownWriteWindow.store(false, std::memory_order_release); });
  // Taken before the window's pages are read back: where they hold, the file is as the store left it.
  const std::optional<Shared::FileSeen> seen = fileSeenAt(shared.databasePath);
  const bool holds = writeWindowHolds(shared);
  std::shared_ptr<DizCheckpointJournal> journal;
  {
    platform::MutexLock lock(shared.walBaseMutex);
    journal = std::move(shared.journal);
    shared.journal.reset();
  }
  // The store's own writes moved the file's times: an open after them costs no whole comparison. A
  // program that had the file open meanwhile and wrote it is heard at its close (compared with the
  // file as last found whole), as one that opened it within the window was by writeWindowHolds.
  if (holds) noteFileSeen(shared, seen, false);
  if (holds || !journal) return true;
  const std::string name = platform::lastPathComponent(shared.databasePath);
  DIZ_DB_LOG_ERROR(
      "%@: Another program wrote over the database file while a checkpoint wrote it; what the checkpoint wrote is "
      "taken back (name=%@)",
      name);
  // Readers that begin meanwhile read the pages the checkpoint wrote from the WAL, never from the
  // file the take-back writes: SQLite's read lock that lets a reader take the file alone (the one
  // a checkpoint holds while it copies frames into the file) is this process's until it is done.
  const bool readersOnTheWal = holdReadersOnTheWal(journal->file);
  // What the checkpoint copied is not known to be in the file any more, whatever is taken back.
  forgetFramesCopied(journal->file, *journal, name);
  // On disk before anything is taken back: a process that ends in the middle of it leaves a file
  // that may mix the two, which the next start sets aside as damaged, with its WAL.
  const std::string marker = takeBackMarkerPath(shared.databasePath);
  if (std::optional<std::string> failure = writeTakeBackMarker(marker))
    DIZ_DB_LOG_ERROR("%@: Error writing %@: %@", marker, *failure);
  // Once the other program is done: each write that still reads as the store's is taken back, the
  // last change first.
  waitUntilWrittenOver(shared);
  sqlite3_file* real = guardRealFile(journal->file);
  bool whole = real != nullptr;
  bool restored = false;               // a page the window wrote still read as written, and was put back
  std::optional<std::uint64_t> cutTo;  // where pages the store added past the file's end begin
  std::uint64_t addedEnd = 0;
  for (auto it = journal->changes.rbegin(); whole && it != journal->changes.rend(); ++it) {
    const DizCheckpointJournal::Change& change = *it;
    const std::optional<std::uint64_t> size = guardSize(real);
    if (!size) {
      whole = false;
      break;
    }
    if (change.length == 0) {
      // A truncation: where the file still ends there, what it cut off comes back.
      if (*size != change.offset || change.offset >= change.sizeBefore) continue;
      whole = change.kept && real->pMethods->xWrite(real, change.before.data(), int(change.before.size()),
                                                    sqlite3_int64(change.offset)) == SQLITE_OK;
      continue;
    }
    if (!guardReadsAsWritten(real, change, *size)) continue;  // the other program wrote it since
    if (!change.kept) {
      whole = false;
      break;
    }
    // Around a race with the other program's emptying the file, what the write replaced may be the
    // store's page, not the copy's (written and then written over by the store): taken back all the
    // same, the file is not known whole.
    if (journal->raced) whole = false;
    if (!change.before.empty() && real->pMethods->xWrite(real, change.before.data(), int(change.before.size()),
                                                         sqlite3_int64(change.offset)) != SQLITE_OK) {
      whole = false;
      break;
    }
    restored = true;
    const std::uint64_t end = change.offset + change.length;
    if (end > change.sizeBefore) {
      // Bytes the write added past the file's end then.
      const std::uint64_t from = std::max(change.offset, change.sizeBefore);
      cutTo = cutTo ? std::min(*cutTo, from) : from;
      addedEnd = std::max(addedEnd, end);
    }
  }
  // Pages added past the end are cut off where nothing else lies past them.
  if (whole && cutTo) {
    const std::optional<std::uint64_t> size = guardSize(real);
    if (size && *size <= addedEnd && *size > *cutTo)
      whole = real->pMethods->xTruncate(real, sqlite3_int64(*cutTo)) == SQLITE_OK;
  }
  // A program that wrote the file without emptying it (rsync --inplace, dd conv=notrunc) may have
  // written a page between the store's look at it and its write: what the store put back there is
  // then not that program's page, and nothing tells the two apart. Such a file may mix them.
  if (whole && restored && !journal->cut) {
    DIZ_DB_LOG_ERROR(
        "%@: Another program wrote into the database file without emptying it while a checkpoint wrote it; the "
        "pages taken back may not be that program's (name=%@)",
        name);
    whole = false;
  }
  if (whole && real) static_cast<void>(real->pMethods->xSync(real, SQLITE_SYNC_NORMAL));  // logged by SQLite
  if (!whole) {
    DIZ_DB_LOG_ERROR(
        "%@: What a checkpoint wrote into the database file while another program wrote over it could not all be "
        "taken back; the file is set aside when next opened (name=%@)",
        name);
    shared.rewrittenByEmptying.store(journal->cut, std::memory_order_release);
    shared.rewrittenMixed.store(true, std::memory_order_release);
  } else if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    DIZ_DB_LOG_ERROR("%@: Error removing %@: %s", marker, std::strerror(errno));
  }
  if (readersOnTheWal) letReadersTakeTheFile(journal->file);
  noteFileRewritten(shared);
  return false;
}

void DizEvozidizInternal::keepWalIndexAtRefusedEmptying(Shared& shared) {
  std::optional<std::array<std::uint8_t, DizCheckpointJournal::kWalIndexStart>> before;
  diz_file* database = nullptr;
  {
    platform::MutexLock lock(shared.walBaseMutex);
    if (!shared.journal || !shared.journal->file) return;
    before = shared.journal->indexAtFirstChange;
    database = diz_vfs_shim_file_of(shared.journal->file);
  }
  volatile std::uint8_t* index = walIndexOf(database);
  if (!before || !index || sameGeneration(index, *before) || indexWord(index + kFramesAt) != 0) return;
  // SQLite begins the WAL's index again (no frame, new salts) before it empties the WAL, holding
  // every lock a reader or writer takes: the index goes back as the checkpoint found it, its frames
  // counted as not copied (a writer's copy of the header first, as SQLite writes it).
  for (std::size_t i = kHeaderBytes; i < 2 * kHeaderBytes; ++i) index[i] = (*before)[i];
  database->real_file->pMethods->xShmBarrier(database->real_file);
  for (std::size_t i = 0; i < kHeaderBytes; ++i) index[i] = (*before)[i];
  for (std::size_t i = kBackfilledAt; i < kLockBytesAt; ++i) index[i] = (*before)[i];
  putIndexWord(index + kAttemptedAt, indexWord(before->data() + kBackfilledAt));
  database->real_file->pMethods->xShmBarrier(database->real_file);
}

int DizEvozidizInternal::checkpointOwnHandle(Shared& shared, int mode, int* walFrames, int* checkpointedFrames) {
  // A file another program wrote over in place takes none of the store's WAL: it would mix two
  // copies' pages. The writers (the write queue) keep both aside first.
  if (fileRewrittenUnder(shared, false)) {
    if (!shared.fileRewrittenFound.load(std::memory_order_acquire))
      DIZ_DB_LOG_ERROR("%@: Another program wrote over the database file; no checkpoint goes into it (name=%@)",
                       platform::lastPathComponent(shared.databasePath));
    noteFileRewritten(shared);
    return SQLITE_BUSY;
  }
  openWriteWindow(shared);
  const int rc = sqlite3_wal_checkpoint_v2(shared.db, "main", mode, walFrames, checkpointedFrames);
  if (!closeWriteWindow(shared)) return SQLITE_BUSY;
  // SQLite refuses (as damage, before it copies a frame) a file shorter than any its WAL can lie
  // over: another program emptied it and writes another copy from its start, or wrote a shorter one.
  // That is a copy written over the file whatever the comparison with what the store knows says
  // (beside other processes, a file at rest whose record is gone is compared with nothing).
  if ((rc & 0xff) == SQLITE_CORRUPT && fileShorterThanWalAllows(mainFileOf(shared.db))) {
    if (!shared.fileRewrittenFound.load(std::memory_order_acquire))
      DIZ_DB_LOG_ERROR(
          "%@: The database file is shorter than its WAL allows: another program wrote over it; no checkpoint goes "
          "into it (name=%@)",
          platform::lastPathComponent(shared.databasePath));
    noteFileRewritten(shared);
    return SQLITE_BUSY;
  }
  return rc;
}
