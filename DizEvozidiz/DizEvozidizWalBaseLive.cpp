// The digests of the file's pages, followed while the store runs, and the record of the WAL's base
// written as the WAL begins and empties: through the file-system shims' hooks (a page written, a
// checkpoint lock taken or let go, a WAL header about to be written, the WAL emptied), on the
// writer's thread. The record's format: DizEvozidizWalBaseRecord.cpp.
//
// A WAL belongs to its file where the file holds what it held when the WAL's generation began
// (DizEvozidizWalBaseInternal.h). So before a header reaches the WAL (through the file-system shims, on the writer's
// thread, under SQLite's write lock of the WAL: one writer in every process at a time), the store records beside the
// file ("<path>-walbase") the new generation's salts and, page by page, a digest of the file as it is then. The digests
// are kept in memory from one generation to the next: the shims hear of every write to the file (a checkpoint's pages)
// and of every change of its size, so a new generation writes its record without reading the file. They are learnt at
// the start (from the record of the file at rest that the last run left, where the file is as it left it, else read
// from the file), and read from the file again (through the writer's own open database file: no
// descriptor of the store's own, see DizEvozidiz.h) after a generation this process did not begin
// (another program wrote the WAL: its checkpoints may have written pages unheard). Another process
// on the file (a second store without multi-process support, or a shell's automatic checkpoint)
// writes pages unheard only when it checkpoints, and a checkpoint shows in the WAL index (the shared
// memory): it moves the counts of frames copied into the file past those this process's own
// checkpoints left (each heard while it holds the WAL's checkpoint lock, which every checkpoint
// takes), or begins the WAL again. Digests such a checkpoint may have left behind are never
// trusted: until they are read anew at the next generation (which also reads the file where frames
// of the last one lie past those this process copied), a check compares the file with the record
// instead. Where other processes of the store share the file their checkpoints are not heard: a new
// generation then takes the file's pages from the base of the generation it follows (kept in memory
// where this process began it, else from the record) with the latest committed frame of each page
// the WAL holds applied (the WAL is wholly checkpointed when a generation begins), and the WAL
// emptied likewise; the file is read only where neither is known.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizWalBaseInternal.h"
#include "platform/system/text.h"

using diz_detail::generationOfHeader;
using diz_detail::judgeRecord;
using diz_detail::kWalBaseHeaderSize;
using diz_detail::readAllDigests;
using diz_detail::readThroughSqlite;
using diz_detail::readWalIndex;
using diz_detail::recordAtRest;
using diz_detail::recordGeneration;
using diz_detail::removeWalBaseRecord;
using diz_detail::walBaseDigest;
using diz_detail::WalBaseFileReader;
using diz_detail::WalBaseFrames;
using diz_detail::walBaseFramesRead;
using diz_detail::WalBaseJudgement;
using diz_detail::walBaseRestOf;
using diz_detail::WalBaseVersions;
using diz_detail::walHoldsFrameAfter;
using diz_detail::WalIndexNow;

namespace {

// The digests follow the file's size: pages it gained hold zeros until written (a size hint or a
// truncation that made the file longer).
void resizeDigests(DizWalBaseState& state, std::uint64_t fileBytes) {
  const std::uint32_t pageSize = state.pageSize;
  const std::size_t pages = std::size_t((fileBytes + pageSize - 1) / pageSize);
  if (fileBytes % pageSize != 0 || state.fileBytes % pageSize != 0) {
    // Only SQLite's own pages are followed: a file whose size is no whole number of them is read
    // again at the next generation.
    state.known = false;
    return;
  }
  if (pages > state.digests.size()) {
    const std::vector<std::uint8_t> zeros(pageSize, 0);
    const std::size_t before = state.digests.size();
    state.digests.resize(pages, walBaseDigest(zeros.data(), zeros.size()));
    for (std::size_t index = before; index < pages; ++index) state.noteChanged(index);
  } else {
    state.digests.resize(pages);
  }
  state.fileBytes = fileBytes;
}

}  // namespace

namespace diz_detail {

bool readAllDigests(sqlite3_file* file, DizWalBaseState& state, std::uint32_t pageSize) {
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0) return false;
  state.pageSize = pageSize;
  state.fileBytes = std::uint64_t(size);
  state.digests.clear();
  state.digests.reserve(std::size_t((state.fileBytes + pageSize - 1) / pageSize));
  constexpr std::size_t kStretch = 256 * 1024;
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(kStretch, pageSize));
  for (std::uint64_t at = 0; at < state.fileBytes;) {
    const std::size_t length = std::size_t(std::min<std::uint64_t>(buffer.size(), state.fileBytes - at));
    if (file->pMethods->xRead(file, buffer.data(), int(length), sqlite3_int64(at)) != SQLITE_OK) return false;
    for (std::size_t offset = 0; offset < length; offset += pageSize)
      state.digests.push_back(walBaseDigest(buffer.data() + offset, std::min<std::size_t>(pageSize, length - offset)));
    at += length;
  }
  state.known = true;
  state.checkpointedElsewhere = false;
  // Every page is new to the record: it is written whole next.
  state.closeRecord();
  state.clearChanged();
  return true;
}

}  // namespace diz_detail

void DizEvozidizInternal::checkpointLockHeard(void* context, diz_file* database, bool taken) {
  auto& shared = *static_cast<Shared*>(context);
  // A window's pages are asked about while no other process can checkpoint.
  if (!taken) noteWindowAtCheckpointEnd(shared, database);
  const std::optional<WalIndexNow> index = readWalIndex(database);
  platform::MutexLock lock(shared.walBaseMutex);
  if (!shared.walBase) return;
  DizWalBaseState& state = *shared.walBase;
  DizWalBaseState::IndexSeen& seen = state.indexSeen;
  const bool sameGeneration = index && seen.known && index->salt1 == seen.salt1 && index->salt2 == seen.salt2;
  state.checkpointing = taken;
  if (taken) {
    state.emptiedUnderCheckpoint = false;
    state.checkpointBegan.reset();
    if (index) state.checkpointBegan = std::pair(index->salt1, index->salt2);
    // Frames copied since this process last let the lock go, of its generation or of one another
    // process began: another process's checkpoint, unheard. So is a generation this process did not
    // see begin (its writers note theirs), even with nothing copied of it yet: SQLite begins the WAL
    // again only once every frame of the one before is in the file, and those another process
    // copied, the pages this process knows do not hold.
    if (state.known && (!index || !seen.known || !sameGeneration || index->backfilled != seen.backfilled ||
                        index->attempted != seen.attempted))
      state.checkpointedElsewhere = true;
    return;
  }
  const bool begunAgain = index && !sameGeneration && index->backfilled == 0 && index->attempted == 0;
  if (sameGeneration) {
    seen.backfilled = index->backfilled;
    seen.attempted = index->attempted;
  } else if (begunAgain && state.emptiedUnderCheckpoint) {
    seen = {true, index->salt1, index->salt2, 0, 0};  // this truncation began the WAL again
  } else if (begunAgain && seen.known && state.checkpointBegan == std::pair(seen.salt1, seen.salt2)) {
    // A writer began the WAL again once this checkpoint had copied its last frames, before it let
    // the lock go (SQLite begins it again only once every frame is in the file, and nobody else
    // copied any meanwhile): every frame of the generation is this process's copy. The writer's new
    // generation notes its own counts.
    seen.backfilled = seen.attempted = DizWalBaseState::kEveryFrame;
  } else if (!index) {
    seen.known = false;
  }
  // Otherwise a WAL begun again by another process, which is not this process's to note.
  state.emptiedUnderCheckpoint = false;
  state.checkpointBegan.reset();
}

void DizEvozidizInternal::databaseFileWritten(void* context, diz_file* database, const void* buffer, int amount,
                                              sqlite3_int64 offset) {
  auto& shared = *static_cast<Shared*>(context);
  // The digest is taken before the lock: a checkpoint's pages are hashed beside the writers.
  std::optional<std::uint64_t> digest;
  if (buffer && amount > 0 && offset >= 0)
    digest = walBaseDigest(static_cast<const std::uint8_t*>(buffer), std::size_t(amount));
  platform::MutexLock lock(shared.walBaseMutex);
  if (shared.journal) journalWritten(shared, database, offset, buffer ? amount : 0, digest);
  // Beside other processes a new generation takes the file's pages from the WAL instead: their
  // checkpoints are not heard.
  if (shared.options.enableMultiProcessSupport) return;
  if (offset < 0) {
    // A write or truncation that failed: what it left of the file is not known.
    if (shared.walBase) shared.walBase->known = false;
    return;
  }
  if (!shared.walBase || !shared.walBase->known) return;
  DizWalBaseState& state = *shared.walBase;
  const std::uint32_t pageSize = state.pageSize;
  if (!buffer) {
    resizeDigests(state, std::uint64_t(offset));
    return;
  }
  if (std::uint64_t(amount) != pageSize || std::uint64_t(offset) % pageSize != 0) {
    state.known = false;
    return;
  }
  const std::uint64_t end = std::uint64_t(offset) + pageSize;
  if (end > state.fileBytes) resizeDigests(state, end);
  if (!state.known) return;
  const std::size_t index = std::size_t(std::uint64_t(offset) / pageSize);
  state.digests[index] = *digest;
  state.noteChanged(index);
}

int DizEvozidizInternal::walEmptied(void* context) {
  auto& shared = *static_cast<Shared*>(context);
  const std::string name = platform::lastPathComponent(shared.databasePath);
  bool inWindow = false;
  {
    platform::MutexLock lock(shared.walBaseMutex);
    inWindow = shared.journal != nullptr;
  }
  // The WAL keeps what was committed while the file is found written over, and where a
  // checkpoint's writes do not read back as the store made them.
  if (shared.fileRewrittenFound.load(std::memory_order_acquire) || (inWindow && !writeWindowHolds(shared))) {
    DIZ_DB_LOG_ERROR("%@: Another program wrote over the database file; the WAL keeps its frames (name=%@)", name);
    return SQLITE_IOERR;
  }
  // Every frame is in the file: the record says what the file holds now, at rest, or goes.
  const std::string recordPath = walBasePath(shared.databasePath);
  const std::optional<FileIdentity> identity = fileIdentityAt(shared.databasePath);
  const bool multiProcess = shared.options.enableMultiProcessSupport;
  platform::MutexLock lock(shared.walBaseMutex);
  shared.walBaseRecordPending.store(false, std::memory_order_relaxed);
  if (!shared.walBase) shared.walBase = std::make_shared<DizWalBaseState>();
  DizWalBaseState& state = *shared.walBase;
  state.pendingFor.reset();
  state.pendingBefore.reset();
  // Beside other processes, whose checkpoints are not heard, the pages come from the WAL. Alone,
  // the digests followed hold unless another process checkpointed unheard.
  const bool known =
      multiProcess ? walBaseLearnFromWal(shared.databasePath, state) : state.known && !state.checkpointedElsewhere;
  state.walEmptied = true;
  state.emptiedUnderCheckpoint = true;
  if (known && identity) {
    const std::optional<std::string> failure =
        recordAtRest(state, recordPath, *identity, shared.options.pragmaSynchronous != 0);
    if (!failure) return SQLITE_OK;
    DIZ_DB_LOG_ERROR("%@: The file at rest is not recorded (%@; name=%@)", *failure, name);
  }
  // Nothing vouches for what the file holds.
  static_cast<void>(removeWalBaseRecord(recordPath));
  state.closeRecord();
  if (multiProcess || !known) state.known = false;
  return SQLITE_OK;
}

#include <chrono>
int DizEvozidizInternal::walBegins(void* context, diz_file* wal, diz_file* database, const unsigned char* header) {
  auto& shared = *static_cast<Shared*>(context);
  // A file found written over: the WAL keeps its frames (what was committed since its last
  // checkpoint, which is kept aside with the file as found); the commit fails, and is refused.
  if (shared.fileRewrittenFound.load(std::memory_order_acquire)) return SQLITE_IOERR_WRITE;
  platform::MutexLock lock(shared.walBaseMutex);
  if (!shared.walBase) shared.walBase = std::make_shared<DizWalBaseState>();
  DizWalBaseState& state = *shared.walBase;
  const std::optional<DizWalGeneration> generation = generationOfHeader(header);
  const std::string recordPath = walBasePath(shared.databasePath);
  const std::string name = platform::lastPathComponent(shared.databasePath);
  auto notRecorded = [&](const std::string& why) {
    DIZ_DB_LOG_ERROR("%@: The base of the WAL's new generation is not recorded (%@; name=%@)", why, name);
    // A record of another generation would say that the WAL is not the file's: the next opening
    // knows nothing of the WAL instead, and uses it as SQLite does.
    static_cast<void>(removeWalBaseRecord(recordPath));
    state.closeRecord();
  };
  auto forget = [&](const std::string& why) {
    notRecorded(why);
    state.known = false;
    state.last.reset();
    state.walEmptied = false;
    state.pendingFor.reset();
    state.pendingBefore.reset();
    shared.walBaseRecordPending.store(false, std::memory_order_relaxed);
    return SQLITE_OK;
  };
  if (!generation) return forget("the header is not one SQLite writes");
  sqlite3_file* file = database ? database->real_file : nullptr;
  sqlite3_file* walFile = wal ? wal->real_file : nullptr;
  if (!file || !file->pMethods || !walFile || !walFile->pMethods) return forget("the database file is not known");

  // The generation the WAL holds until this header is written: its frames are all in the file.
  std::uint8_t current[kWalBaseHeaderSize] = {};
  sqlite3_int64 walSize = 0;
  const bool walHeld = walFile->pMethods->xFileSize(walFile, &walSize) == SQLITE_OK &&
                       walSize >= sqlite3_int64(kWalBaseHeaderSize) &&
                       readThroughSqlite(walFile, current, sizeof current, 0);
  const std::optional<DizWalGeneration> before = walHeld ? generationOfHeader(current) : std::nullopt;
  // The same header written again (a first commit of the generation that failed): recorded already.
  if (before && *before == *generation && state.last && *state.last == *generation && state.recordWritten &&
      !state.walEmptied)
    return SQLITE_OK;
  // Every write to the file since the digests were taken was heard only where this process began
  // the generation the WAL holds now (or emptied the WAL since), no other process shares it, and
  // no other process copied frames into the file meanwhile: none at a checkpoint lock of this
  // process's, nor after the last one (a frame of the generation lies after those it copied).
  const DizWalBaseState::IndexSeen& seen = state.indexSeen;
  const bool followed = state.known && state.pageSize == generation->pageSize &&
                        !shared.options.enableMultiProcessSupport && !state.checkpointedElsewhere &&
                        (before ? state.last && *before == *state.last && !state.walEmptied && seen.known &&
                                      seen.salt1 == before->salt1 && seen.salt2 == before->salt2 &&
                                      (seen.backfilled == DizWalBaseState::kEveryFrame ||
                                       !walHoldsFrameAfter(walFile, current, *before, seen.backfilled))
                                : state.walEmptied);
  if (followed) {
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0)
      return forget("the database file's size is not known");
    resizeDigests(state, std::uint64_t(size));
  }
  // Beside other processes: the base of the generation the WAL holds with its frames applied, or
  // the file at rest the record says it holds (a WAL emptied); the record is written anew unless it
  // is still the one this process wrote when that generation began.
  const bool learnt = !followed && shared.options.enableMultiProcessSupport &&
                      walBaseLearnFromWal(shared.databasePath, state) && state.pageSize == generation->pageSize;
  // Beside other processes, a WAL emptied over a file that is no longer as the record says it was at
  // rest, while nothing of SQLite's moved in the WAL index since this process last saw it (another
  // process of the store, or a shell, moves it whenever it writes or checkpoints): a program outside
  // SQLite wrote the file. Where its pages differ from those at rest, that is a copy written over the
  // file, which SQLite's caches know nothing of: no generation begins over it.
  std::optional<FileAtRest> restBefore;
  if (!followed && !learnt && shared.options.enableMultiProcessSupport) {
    const std::optional<WalIndexNow> index = readWalIndex(database);
    const DizWalBaseState::IndexSeen& seen = state.indexSeen;
    const bool indexStill = index && seen.known && index->salt1 == seen.salt1 && index->salt2 == seen.salt2 &&
                            index->backfilled == seen.backfilled && index->attempted == seen.attempted;
    if (indexStill) restBefore = fileAtRest(shared.databasePath);
    const std::optional<FileIdentity> identity = fileIdentityAt(shared.databasePath);
    if (restBefore && (!identity || identity->inode != restBefore->identity.inode ||
                       *identity == restBefore->identity || restBefore->pageSize != generation->pageSize))
      restBefore.reset();
  }
  if (!learnt && (!state.known || !followed)) {
    shared.walBaseFileReads.fetch_add(1, std::memory_order_relaxed);
    if (!readAllDigests(file, state, generation->pageSize)) return forget("the database file could not be read");
    if (restBefore && (restBefore->fileBytes != state.fileBytes || restBefore->digests != state.digests)) {
      DIZ_DB_LOG_ERROR(
          "%@: The database file was written by another program since its WAL was emptied; no generation of the "
          "WAL begins over it (name=%@)",
          name);
      state.known = false;
      noteFileRewritten(shared);
      return SQLITE_IOERR_WRITE;
    }
  }
  // A record this process did not write (another process's, or one taken away) is written anew.
  if (!followed && !learnt) state.closeRecord();

  state.last = *generation;
  state.walEmptied = false;
  // The writer begins the WAL again with no frame copied (SQLite empties the index's counts first).
  state.indexSeen = {true, generation->salt1, generation->salt2, 0, 0};
  state.pendingFor.reset();
  state.pendingBefore.reset();
  shared.walBaseRecordPending.store(false, std::memory_order_relaxed);
  if (std::optional<std::string> failure =
          recordGeneration(state, recordPath, *generation, before, shared.options.pragmaSynchronous != 0)) {
    notRecorded("it could not be written: " + *failure);
    // Another process of the store may begin the next generation, and write its record, first.
    if (!shared.options.enableMultiProcessSupport) {
      state.pendingFor = *generation;
      state.pendingBefore = before;
      shared.walBaseRecordPending.store(true, std::memory_order_relaxed);
    }
  }
  return SQLITE_OK;
}

void DizEvozidizInternal::forgetWalBase() {
  platform::MutexLock lock(shared_->walBaseMutex);
  static_cast<void>(removeWalBaseRecord(walBasePath(databasePath_)));
  shared_->walBase.reset();
  shared_->walBaseRecordPending.store(false, std::memory_order_relaxed);
}

void DizEvozidizInternal::writePendingWalBaseRecord() {
  Shared& shared = *shared_;
  if (!shared.walBaseRecordPending.load(std::memory_order_relaxed)) return;
  platform::MutexLock lock(shared.walBaseMutex);
  if (!shared.walBase || !shared.walBase->pendingFor) return;
  DizWalBaseState& state = *shared.walBase;
  // Only for the generation the WAL holds still: one begun since wrote its own. The pages its
  // checkpoints wrote since it began are the WAL's, which no opening compares: the file's others
  // are still what it began over.
  if (!state.known || !state.last || !(*state.pendingFor == *state.last) || state.walEmptied) return;
  const std::string recordPath = walBasePath(shared.databasePath);
  state.closeRecord();
  if (recordGeneration(state, recordPath, *state.pendingFor, state.pendingBefore,
                       shared.options.pragmaSynchronous != 0)) {
    static_cast<void>(removeWalBaseRecord(recordPath));
    return;
  }
  DIZ_DB_LOG_WARN("%@: The base of the WAL's generation is recorded now (name=%@)",
                  platform::lastPathComponent(shared.databasePath));
  state.pendingFor.reset();
  state.pendingBefore.reset();
  shared.walBaseRecordPending.store(false, std::memory_order_relaxed);
}

bool walBaseLearnFromWal(const std::string& databasePath, DizWalBaseState& state) {
  const WalBaseFileReader wal(databasePath + "-wal");
  std::uint8_t header[kWalBaseHeaderSize];
  const bool headed = wal.isOpen() && wal.read(header, sizeof header, 0).value_or(0) == sizeof header;
  const std::optional<DizWalGeneration> generation = headed ? generationOfHeader(header) : std::nullopt;
  if (!generation) {
    // No generation: the file is at rest, as this process recorded it and keeps it in memory (nothing
    // to read, and the record goes on from its last block), or as the record's last block says,
    // where it still is that file, as it was then (a record left beside another file tells nothing
    // of it).
    if (state.known && state.walEmptied && state.restIdentity &&
        DizEvozidizInternal::fileIdentityAt(databasePath) == state.restIdentity)
      return true;
    std::optional<DizEvozidizInternal::FileAtRest> rest = walBaseRestOf(databasePath);
    if (!rest || DizEvozidizInternal::fileIdentityAt(databasePath) != rest->identity) return false;
    state.pageSize = rest->pageSize;
    state.fileBytes = rest->fileBytes;
    state.digests = std::move(rest->digests);
    state.known = true;
    // Every page is new to the record: it is written whole next.
    state.closeRecord();
    state.clearChanged();
    return true;
  }
  // The generation's base: kept in memory where this process began it (its pages are not followed
  // beside other processes), the record it wrote then naming it; else as the record names it.
  const std::uint32_t pageSize = generation->pageSize;
  if (!(state.known && state.last && *state.last == *generation && !state.walEmptied && state.pageSize == pageSize)) {
    const std::optional<std::vector<std::uint8_t>> bytes =
        DizEvozidizInternal::readFileBytes(DizEvozidizInternal::walBasePath(databasePath), false);
    WalBaseJudgement record = bytes ? judgeRecord(*bytes, *generation) : WalBaseJudgement{};
    if (record.kind != WalBaseJudgement::Kind::Named || record.sha1) return false;
    state.pageSize = pageSize;
    state.digests = std::move(record.digests);
    state.fileBytes = std::uint64_t(state.digests.size()) * pageSize;
    state.known = true;
    // Every page is new to the record: it is written whole next.
    state.closeRecord();
    state.clearChanged();
  }
  // Its committed frames, the latest of each page, are all in the file when the WAL begins again or
  // is emptied: only they change the pages (the record's next block names them).
  WalBaseVersions versions;
  const WalBaseFrames frames = walBaseFramesRead(wal, header, *generation, &versions);
  if (frames.pageCount != 0) resizeDigests(state, std::uint64_t(frames.pageCount) * pageSize);
  if (!state.known) return false;
  for (const auto& [number, written] : versions) {
    if (number < 1 || number > state.digests.size()) continue;
    state.digests[number - 1] = written.back().second;
    state.noteChanged(number - 1);
  }
  return true;
}

std::optional<std::uint64_t> DizEvozidizInternal::knownDigestAt(Shared& shared, std::uint64_t offset,
                                                                std::uint32_t length) {
  if (shared.options.enableMultiProcessSupport || !shared.walBase || !shared.walBase->known ||
      shared.walBase->checkpointedElsewhere)
    return std::nullopt;
  const DizWalBaseState& state = *shared.walBase;
  if (state.pageSize == 0 || length != state.pageSize || offset % state.pageSize != 0) return std::nullopt;
  const std::uint64_t index = offset / state.pageSize;
  if (offset + length > state.fileBytes || index >= state.digests.size()) return std::nullopt;
  return state.digests[std::size_t(index)];
}
