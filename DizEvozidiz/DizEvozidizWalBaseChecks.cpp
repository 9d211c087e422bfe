// The live checks of whether another program wrote over the database file while the store has it
// open: with the digests this process follows (DizEvozidizWalBaseTrust.cpp), where they hold, else
// with the record of the WAL's base, and, without the folder watch, whenever the file's size or
// times of change moved; and whether the file at the path is the store's own. The comparisons of a
// file's pages with digests they make: DizEvozidizWalBaseCompare.cpp.

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizWalBaseInternal.h"
#include "platform/system/text.h"
#include "platform/system/this_thread.h"

using diz_detail::readThroughSqlite;
using diz_detail::readWalIndex;
using diz_detail::readWalIndexSizes;
using diz_detail::walBaseBackfilled;
using diz_detail::WalBaseBeside;
using diz_detail::walBaseBeside;
using diz_detail::walBaseDigest;
using diz_detail::WalBaseDigestAt;
using diz_detail::walBaseDigestsThrough;
using diz_detail::walBaseFileBesideWal;
using diz_detail::walBaseFileHolds;
using diz_detail::WalBaseFileReader;
using diz_detail::WalBaseJudgement;
using diz_detail::WalBasePageRead;
using diz_detail::walBaseRestOf;
using diz_detail::WalIndexNow;
using diz_detail::WalIndexSizes;

namespace {

// How long a check waits for another process's checkpoint to end before it compares the file beside
// it (and reads again a difference found so).
constexpr double kCheckHoldsOffCheckpointsSeconds = 0.5;

}  // namespace

bool DizEvozidizInternal::fileRewrittenUnder(Shared& shared, bool wholeFile) {
  if (shared.fileRewrittenFound.load(std::memory_order_acquire)) return true;
  sqlite3_file* file = mainFileOf(shared.db);
  if (!file) return false;
  // What another program did before now is heard first.
  drainWatch(shared);
  wholeFile |= takeDueFileCheck(shared);
  return fileDiffersNow(shared, file, wholeFile);
}

namespace {

// The identity, size and times of change of the file at `path`, by path.
std::optional<DizEvozidizInternal::FileIdentity> walBaseIdentityAt(const std::string& path, std::uint64_t* device) {
  struct stat info = {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  if (device) *device = std::uint64_t(info.st_dev);
  return DizEvozidizInternal::FileIdentity{std::uint64_t(info.st_ino), std::uint64_t(info.st_size),
                                           std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                                           std::int64_t(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
}

// A time of change this close to now may be followed by another write within the file system's
// clock tick, which would leave it as it is: a file seen so is not taken for one that kept still.
constexpr std::int64_t kWalBaseRacyNanoseconds = 100000000;

bool walBaseTooRecent(const DizEvozidizInternal::FileIdentity& identity) {
  timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t nanoseconds = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
  return nanoseconds - std::max(identity.modified, identity.changed) < kWalBaseRacyNanoseconds;
}

}  // namespace

std::optional<DizEvozidizInternal::FileIdentity> DizEvozidizInternal::fileIdentityAt(const std::string& path) {
  return walBaseIdentityAt(path, nullptr);
}

bool DizEvozidizInternal::fileShorterThanWalAllows(sqlite3_file* file) {
  const std::optional<WalIndexSizes> sizes = readWalIndexSizes(diz_vfs_shim_file_of(file));
  sqlite3_int64 size = 0;
  if (!sizes || !file || file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0) return false;
  constexpr std::uint64_t kLockBytePage = 65536;
  return std::uint64_t(size) + kLockBytePage + sizes->frameBytes < sizes->databaseBytes;
}

std::optional<DizEvozidizInternal::Shared::FileSeen> DizEvozidizInternal::fileSeenAt(const std::string& path) {
  std::uint64_t device = 0;
  const std::optional<FileIdentity> identity = walBaseIdentityAt(path, &device);
  if (!identity) return std::nullopt;
  return Shared::FileSeen{device, identity->inode, identity->size, identity->modified, identity->changed};
}

int DizEvozidizInternal::askFileCheck(Shared& shared, int level) {
  int before = shared.fileCheckDue.load(std::memory_order_acquire);
  while (before < level && !shared.fileCheckDue.compare_exchange_weak(before, level, std::memory_order_acq_rel)) {
  }
  return before;
}

bool DizEvozidizInternal::takeDueFileCheck(Shared& shared) {
  return dueCheckComparesEveryPage(shared, shared.fileCheckDue.exchange(kFileCheckNone, std::memory_order_acq_rel));
}

bool DizEvozidizInternal::readDueFileCheck(Shared& shared) {
  return dueCheckComparesEveryPage(shared, shared.fileCheckDue.load(std::memory_order_acquire));
}

bool DizEvozidizInternal::dueCheckComparesEveryPage(Shared& shared, int due) {
  if (due == kFileCheckEveryPage) return true;
  if (due != kFileCheckOpened) return false;
  // A program that opened the file and wrote it before now moved its size or times of change (a
  // write of its after now is heard as such, or at its close).
  const std::optional<Shared::FileSeen> now = fileSeenAt(shared.databasePath);
  platform::MutexLock lock(shared.fileSeenMutex);
  return !now || !shared.fileKnown || !(*shared.fileKnown == *now);
}

bool DizEvozidizInternal::fileMovedSinceFoundWhole(Shared& shared) {
  const std::optional<Shared::FileSeen> now = fileSeenAt(shared.databasePath);
  platform::MutexLock lock(shared.fileSeenMutex);
  return !now || !shared.fileSeen || !(*shared.fileSeen == *now);
}

void DizEvozidizInternal::noteFileSeen(Shared& shared, const std::optional<Shared::FileSeen>& seen, bool foundWhole) {
  if (!seen) return;
  // A write made within the file system's clock tick of the one seen leaves the times as they are,
  // and a file another program is writing now is found whole only as far as it got: a comparison
  // vouches for nothing so recent. The store's own window vouches for its own writes.
  const bool recent = walBaseTooRecent(FileIdentity{seen->inode, seen->size, seen->modified, seen->changed});
  if (foundWhole && recent) return;
  platform::MutexLock lock(shared.fileSeenMutex);
  shared.fileKnown = seen;
  if (foundWhole) shared.fileSeen = seen;
}

bool DizEvozidizInternal::fileDiffersNow(Shared& shared, sqlite3_file* file, bool wholeFile) {
  const bool multiProcess = shared.options.enableMultiProcessSupport;
  const bool watched = shared.watchRunning.load(std::memory_order_acquire);
  if (!watched && !shared.unwatchedLogged.exchange(true, std::memory_order_acq_rel))
    DIZ_DB_LOG_WARN(
        "%@: No watch hears the data file's folder: every page of the file is compared whenever its size or times "
        "of change moved (name=%@)",
        platform::lastPathComponent(shared.databasePath));
  // The file's identity and times, taken before it is read: those a whole comparison found it whole
  // with. Without the watch every page is compared, where they moved since it was last found whole.
  std::optional<Shared::FileSeen> seen;
  if (wholeFile || !watched) seen = fileSeenAt(shared.databasePath);
  if (!watched) {
    {
      platform::MutexLock lock(shared.fileSeenMutex);
      if (!wholeFile && seen && shared.fileSeen == seen) return false;
    }
    wholeFile = true;
  }
  bool differs = false;
  bool unknown = false;  // nothing was there to compare the file with
  if (multiProcess) {
    // Beside other processes a modification heard is most often their checkpoint's, which writes
    // only pages the WAL holds: the file is compared where the watch heard another program.
    differs = wholeFile && fileDiffersFromBase(shared, file, &unknown);
  } else {
    differs = fileDiffersFromDigests(shared, file, wholeFile);
  }
  if (!differs && !unknown && wholeFile) noteFileSeen(shared, seen, true);
  return differs;
}

bool DizEvozidizInternal::fileDiffersFromDigests(Shared& shared, sqlite3_file* file, bool wholeFile) {
  // Other processes checkpoint unheard: the digests are not kept from one generation to the next.
  if (shared.options.enableMultiProcessSupport) return false;
  {
    platform::MutexLock lock(shared.walBaseMutex);
    if (!shared.walBase) return false;
    DizWalBaseState& state = *shared.walBase;
    if (state.checkpointedElsewhere) {
      // Not followed since another process's checkpoint: until the next generation reads them anew,
      // the file is compared with the record of the WAL's base, as beside other processes (every
      // page, where a whole check is asked for).
      if (!wholeFile) return false;
    } else {
      if (!state.known || state.pageSize == 0) return false;
      auto differs = [&]() -> std::optional<bool> {  // none: the file could not be read
        sqlite3_int64 size = 0;
        if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0) return std::nullopt;
        const std::uint64_t fileBytes = std::uint64_t(size);
        const std::uint32_t pageSize = state.pageSize;
        // Shorter than this process left it: only a truncation of its own makes the file shorter, and
        // it is heard. Longer: SQLite may grow a mapped file ahead of a checkpoint (a size hint)
        // unheard, with zeros; otherwise only a write of its own makes the file longer.
        if (fileBytes < state.fileBytes || (fileBytes > state.fileBytes && shared.options.pragmaMMapSize <= 0))
          return true;
        const std::vector<std::uint8_t> zeros(pageSize, 0);
        std::vector<std::uint8_t> page(pageSize);
        const std::uint64_t pages = (fileBytes + pageSize - 1) / pageSize;
        const std::uint64_t compared = wholeFile ? pages : std::min<std::uint64_t>(pages, 1);
        for (std::uint64_t index = 0; index < compared; ++index) {
          const std::uint64_t at = index * pageSize;
          const std::size_t length = std::size_t(std::min<std::uint64_t>(pageSize, fileBytes - at));
          if (!readThroughSqlite(file, page.data(), length, at)) return std::nullopt;
          const std::uint64_t digest = walBaseDigest(page.data(), length);
          // A page past what this process wrote is one SQLite grew the file by: zeros.
          const std::uint64_t expected =
              index < state.digests.size() ? state.digests[std::size_t(index)] : walBaseDigest(zeros.data(), length);
          if (digest != expected) return true;
        }
        return false;
      }();
      if (differs != true) return false;
      // A page a checkpoint of this process's has just written, not heard yet: only a check under
      // the own handle's mutex, beside none of them, looks further.
      if (state.checkpointing) return true;
      // Another process's checkpoint writes the file unheard. It shows in the WAL index (read after
      // the file: a checkpoint counts the frames it is to copy before it writes them), which must be
      // as this process's own checkpoints and its generation left it for the digests to hold.
      const DizWalBaseState::IndexSeen& seen = state.indexSeen;
      const std::optional<WalIndexNow> index = readWalIndex(diz_vfs_shim_file_of(file));
      const bool heardAll = seen.known && index && index->salt1 == seen.salt1 && index->salt2 == seen.salt2 &&
                            index->backfilled == seen.backfilled && index->attempted == seen.attempted;
      if (heardAll) return true;
      DIZ_DB_LOG_WARN(
          "%@: Another process copied the WAL into the database file; its pages are compared with the record of "
          "the WAL's base until the next generation (name=%@)",
          platform::lastPathComponent(shared.databasePath));
      state.checkpointedElsewhere = true;
    }
  }
  return fileDiffersFromBase(shared, file);
}

bool DizEvozidizInternal::fileRewrittenUnder(bool wholeFile, sqlite3* through) {
  if (fileRewrittenFound()) return true;
  // What another program did before now is heard first; every page where it opened, wrote or
  // closed the file (a commit does not wait for the watch's own check). The check asked for stays
  // asked for: this one runs beside a checkpoint of the own handle, whose own check before it writes
  // must find it too (taken here, it would find nothing asked for, and write into the copy).
  drainWatch(*shared_);
  wholeFile |= readDueFileCheck(*shared_);
  // Beside other processes: the pages compared are those the WAL does not hold, which no checkpoint
  // writes; one read torn by another process's writing is read again before it counts. Alone: first
  // through the caller's handle, beside a checkpoint of the own handle that may be running: only a
  // difference found (another program's writing, or that checkpoint's page written and not yet
  // heard) waits for the own handle, under whose mutex no write of this process is half made.
  sqlite3_file* file = mainFileOf(through);
  if (file && shared_->options.enableMultiProcessSupport) return fileDiffersNow(*shared_, file, wholeFile);
  if (file && !fileDiffersNow(*shared_, file, wholeFile)) return false;
  platform::MutexLock lock(shared_->handleMutex);
  if (fileRewrittenFound()) return true;
  sqlite3_file* own = mainFileOf(shared_->db);
  return own && fileDiffersNow(*shared_, own, wholeFile);
}

bool DizEvozidizInternal::fileDiffersFromBase(Shared& shared, sqlite3_file* file, bool* unknown) {
  const std::string& path = shared.databasePath;
  const WalBasePageRead throughSqlite = [file](std::uint8_t* into, std::size_t length, std::uint64_t at) {
    return readThroughSqlite(file, into, length, at);
  };
  // One pass of the comparison: Differs, or Matches / Unknown. Other processes may write the WAL and
  // checkpoint into the file meanwhile: a difference is looked for again before it counts.
  auto compare = [&]() ZORVEL_REQUIRES(shared.walBaseMutex) -> WalBase {
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0) return WalBase::Unknown;
    const std::uint64_t fileBytes = std::uint64_t(size);
    // How far the WAL is in the file: the pages of the frames up to there must be those frames' (or
    // later ones', written meanwhile); a copy written over the file put older pages back there, which
    // no checkpoint writes again. Read before the WAL (it only grows within a generation).
    const std::optional<std::uint32_t> backfilled = walBaseBackfilled(file);
    const std::optional<WalBaseBeside> beside = walBaseBeside(path, true);
    if (!beside) {
      // A WAL that holds no frame: every page is the file's, as the record says it was at rest (a
      // record of another file, left beside this one, tells nothing of it).
      const std::optional<FileAtRest> rest = walBaseRestOf(path);
      const std::optional<FileIdentity> identity = fileIdentityAt(path);
      if (!rest || rest->pageSize == 0 || !identity || identity->inode != rest->identity.inode) return WalBase::Unknown;
      if (fileBytes != rest->fileBytes) return WalBase::Differs;
      return walBaseFileHolds(fileBytes, rest->digests, rest->pageSize, rest->digests.size(), nullptr,
                              walBaseDigestsThrough(throughSqlite, rest->pageSize, false));
    }
    if (beside->record.kind != WalBaseJudgement::Kind::Named) return WalBase::Unknown;
    return walBaseFileBesideWal(*beside, backfilled, fileBytes, throughSqlite);
  };
  // No checkpoint writes the file while it is compared (another process's waits a moment, or gives
  // up as busy): the file holds still, and only pages it holds as no checkpoint wrote them differ.
  // Held off first: this process's own checkpoint, which takes the mutex when it lets the lock go, is
  // not kept waiting.
  // While a checkpoint of this process's own holds the lock, the file holds still for the other
  // processes already.
  auto compareHeldStill = [&] {
    bool ownCheckpoint = false;
    {
      platform::MutexLock lock(shared.walBaseMutex);
      ownCheckpoint = shared.walBase && shared.walBase->checkpointing;
    }
    std::optional<DizCheckpointsHeldOff> heldOff;
    if (!ownCheckpoint) heldOff.emplace(file, path, kCheckHoldsOffCheckpointsSeconds, false);
    platform::MutexLock lock(shared.walBaseMutex);
    return compare();
  };
  WalBase found = compareHeldStill();
  for (int again = 0; again < 2 && found == WalBase::Differs; ++again) {
    platform::sleepFor(0.05);
    found = compareHeldStill();
  }
  if (unknown) *unknown = found == WalBase::Unknown;
  return found == WalBase::Differs;
}

bool DizEvozidizInternal::fileAtPathIsOwnFile() {
  const WalBaseFileReader file(databasePath_);
  const std::optional<std::uint64_t> fileBytes = file.isOpen() ? file.size() : std::nullopt;
  if (!fileBytes) return false;
  // The file the store has open: its size, and how far the WAL is in it.
  std::optional<std::uint64_t> ownBytes;
  std::optional<std::uint32_t> backfilled;
  {
    platform::MutexLock lock(shared_->handleMutex);
    sqlite3_file* own = mainFileOf(shared_->db);
    sqlite3_int64 size = 0;
    if (own && own->pMethods->xFileSize(own, &size) == SQLITE_OK && size >= 0) ownBytes = std::uint64_t(size);
    backfilled = walBaseBackfilled(own);
  }
  if (!ownBytes || *ownBytes != *fileBytes) return false;
  // Alone on the file: every page as this process keeps their digests (its file as it is now),
  // where they are followed still (no other process checkpointed since they were read).
  std::optional<std::vector<std::uint64_t>> digests;
  std::uint32_t pageSize = 0;
  if (!options_.enableMultiProcessSupport) {
    platform::MutexLock lock(shared_->walBaseMutex);
    if (!shared_->walBase || !shared_->walBase->checkpointedElsewhere) {
      if (!shared_->walBase || !shared_->walBase->known || shared_->walBase->fileBytes != *fileBytes) return false;
      digests = shared_->walBase->digests;
      pageSize = shared_->walBase->pageSize;
    }
  }
  const WalBasePageRead fromFile = [&file](std::uint8_t* into, std::size_t length, std::uint64_t at) {
    return file.read(into, length, at).value_or(0) == length;
  };
  if (digests)
    return walBaseFileHolds(*fileBytes, *digests, pageSize, digests->size(), nullptr,
                            walBaseDigestsThrough(fromFile, pageSize, false)) == WalBase::Matches;
  // Beside other processes (or once another process checkpointed unheard), as the record says, compared as the
  // live check compares the file (walBaseFileBesideWal); beside a WAL that holds no frame, the file's page when
  // the WAL was emptied.
  if (std::optional<WalBaseBeside> beside = walBaseBeside(databasePath_, true)) {
    if (beside->record.kind != WalBaseJudgement::Kind::Named || beside->record.sha1) return false;
    return walBaseFileBesideWal(*beside, backfilled, *fileBytes, fromFile) == WalBase::Matches;
  }
  const std::optional<FileAtRest> rest = walBaseRestOf(databasePath_);
  return rest && rest->fileBytes == *fileBytes &&
         walBaseFileHolds(*fileBytes, rest->digests, rest->pageSize, rest->digests.size(), nullptr,
                          walBaseDigestsThrough(fromFile, rest->pageSize, false)) == WalBase::Matches;
}
