// The checkpoint guard's checks of the file once its window's writes are made: whether every page
// the window wrote reads as written (as the checkpoint lets its lock go, beside other processes, and
// as the window closes), and every page compared where the watch heard another program meanwhile.
// What the guard is for: DizEvozidizCheckpointGuard.cpp.

#include <algorithm>
#include <optional>

#include "DizEvozidiz/DizEvozidizCheckpointGuardInternal.h"
#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizWalBaseInternal.h"

using diz_detail::guardRealFile;
using diz_detail::pagesReadAsWritten;

namespace diz_detail {

sqlite3_file* guardRealFile(sqlite3_file* file) {
  return file ? reinterpret_cast<diz_file*>(file)->real_file : nullptr;
}

std::optional<std::uint64_t> guardSize(sqlite3_file* real) {
  sqlite3_int64 size = 0;
  if (!real || !real->pMethods || real->pMethods->xFileSize(real, &size) != SQLITE_OK || size < 0) return std::nullopt;
  return std::uint64_t(size);
}

bool guardRead(sqlite3_file* real, std::vector<std::uint8_t>& into, std::uint64_t offset, std::size_t length,
               std::uint64_t size) {
  into.assign(offset < size ? std::size_t(std::min<std::uint64_t>(length, size - offset)) : 0, 0);
  if (into.empty()) return true;
  const int rc = real->pMethods->xRead(real, into.data(), int(into.size()), sqlite3_int64(offset));
  if (rc == SQLITE_OK) return true;
  if (rc != SQLITE_IOERR_SHORT_READ) return false;
  // Cut shorter meanwhile: what is there.
  const std::optional<std::uint64_t> now = guardSize(real);
  if (!now) return false;
  into.resize(offset < *now ? std::size_t(std::min<std::uint64_t>(into.size(), *now - offset)) : 0);
  return true;
}

bool guardReadsAsWritten(sqlite3_file* real, const DizCheckpointJournal::Change& change, std::uint64_t size) {
  if (!change.written || change.offset + change.length > size) return false;
  std::vector<std::uint8_t> now;
  return guardRead(real, now, change.offset, change.length, size) && now.size() == change.length &&
         DizEvozidizInternal::pageDigest(now.data(), now.size()) == *change.written;
}

bool pagesReadAsWritten(sqlite3_file* real, const std::vector<DizCheckpointJournal::Change>& written) {
  const std::optional<std::uint64_t> size = guardSize(real);
  if (!size) return false;
  for (const DizCheckpointJournal::Change& change : written)
    if (!guardReadsAsWritten(real, change, *size)) return false;
  return true;
}

}  // namespace diz_detail

bool DizEvozidizInternal::writeWindowHolds(Shared& shared) {
  std::vector<DizCheckpointJournal::Change> written;
  sqlite3_file* file = nullptr;
  std::optional<bool> readAsWrittenAtEnd;
  bool wroteAny = false;
  {
    platform::MutexLock lock(shared.walBaseMutex);
    if (!shared.journal) return true;
    if (shared.journal->failed || shared.journal->refused) return false;
    file = shared.journal->file;
    readAsWrittenAtEnd = shared.journal->readAsWrittenAtEnd;
    wroteAny = !shared.journal->changes.empty();
    // A write that failed left its page to the WAL: what it left of it is no other program's.
    for (const DizCheckpointJournal::Change& change : shared.journal->changes)
      if (change.length > 0 && !change.failed)
        written.push_back({change.offset, change.length, 0, {}, true, change.written, false});
  }
  sqlite3_file* real = guardRealFile(file);
  // Every page written reads as written (another program writing at the same time writes them too),
  // as found when the checkpoint let its lock go, where it has. Without multi-process support they
  // are read again now, which also sees a copy that landed after the checkpoint ended; but a page
  // that read as written then and not now may be another process's checkpoint's, with a later
  // version of it (a process of the store opened without that support is still a peer): so where
  // the WAL index shows frames copied since this checkpoint let the lock go, by nobody of this
  // process, what read as written then holds.
  bool holds = readAsWrittenAtEnd ? *readAsWrittenAtEnd : pagesReadAsWritten(real, written);
  if (holds && readAsWrittenAtEnd && !shared.options.enableMultiProcessSupport && !pagesReadAsWritten(real, written)) {
    const std::optional<diz_detail::WalIndexNow> index = diz_detail::readWalIndex(diz_vfs_shim_file_of(file));
    platform::MutexLock lock(shared.walBaseMutex);
    const DizWalBaseState::IndexSeen* seen = shared.walBase ? &shared.walBase->indexSeen : nullptr;
    holds = seen && seen->known && index &&
            (index->salt1 != seen->salt1 || index->salt2 != seen->salt2 || index->backfilled != seen->backfilled ||
             index->attempted != seen->attempted);
  }
  // Every page, where the watch heard another program since the check before the window (or there
  // is no watch to hear one).
  drainWatch(shared);
  // A program that opened the file within the window may have written pages the window did not:
  // every page where the window wrote any (its writes move the file's times), else as any open.
  if (shared.openedInOwnWindow.exchange(false, std::memory_order_acq_rel))
    askFileCheck(shared, wroteAny ? kFileCheckEveryPage : kFileCheckOpened);
  const bool heard = takeDueFileCheck(shared);
  if (holds && (heard || !shared.watchRunning.load(std::memory_order_acquire)))
    holds = !fileDiffersNow(shared, file, true);
  if (!holds) {
    platform::MutexLock lock(shared.walBaseMutex);
    if (shared.journal) shared.journal->failed = true;
  }
  return holds;
}

void DizEvozidizInternal::noteWindowAtCheckpointEnd(Shared& shared, diz_file* database) {
  std::vector<DizCheckpointJournal::Change> written;
  sqlite3_file* file = nullptr;
  {
    platform::MutexLock lock(shared.walBaseMutex);
    if (!shared.journal || !shared.journal->file || diz_vfs_shim_file_of(shared.journal->file) != database) return;
    file = shared.journal->file;
    for (const DizCheckpointJournal::Change& change : shared.journal->changes)
      if (change.length > 0 && !change.failed)
        written.push_back({change.offset, change.length, 0, {}, true, change.written, false});
  }
  const bool holds = pagesReadAsWritten(guardRealFile(file), written);
  platform::MutexLock lock(shared.walBaseMutex);
  if (shared.journal && shared.journal->file == file) shared.journal->readAsWrittenAtEnd = holds;
}
