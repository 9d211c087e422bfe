// The file-system shims' hooks on the WAL's base, on the writer's thread: a checkpoint lock taken
// or let go, a page of the file written, the WAL emptied, a WAL header about to be written.
//
// A WAL belongs to its file where the file holds what it held when the WAL's generation began
// (DizEvozidizWalBaseInternal.h). So before a header reaches the WAL (through the file-system shims, on
// the writer's thread, under SQLite's write lock of the WAL: one writer in every process at a time),
// the store records beside the file ("<path>-walbase") the new generation's salts and, page by page,
// a digest of the file as it is then (what it begins over: DizEvozidizWalBaseTrust.cpp); and once
// the WAL is emptied, what the file holds at rest. The shims hear of every write to the file and of
// every change of its size, which keeps the digests known from one generation to the next, and of
// every checkpoint lock, which tells where another process copied frames into the file unheard.
// The record's format and writing: DizEvozidizWalBaseRecord.cpp.

#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizWalBaseInternal.h"
#include "platform/system/text.h"

using diz_detail::generationOfHeader;
using diz_detail::kWalBaseHeaderSize;
using diz_detail::readThroughSqlite;
using diz_detail::readWalIndex;
using diz_detail::recordAtRest;
using diz_detail::recordGeneration;
using diz_detail::removeWalBaseRecord;
using diz_detail::walBaseDigest;
using diz_detail::walBaseResizeDigests;
using diz_detail::WalIndexNow;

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
    walBaseResizeDigests(state, std::uint64_t(offset));
    return;
  }
  if (std::uint64_t(amount) != pageSize || std::uint64_t(offset) % pageSize != 0) {
    state.known = false;
    return;
  }
  const std::uint64_t end = std::uint64_t(offset) + pageSize;
  if (end > state.fileBytes) walBaseResizeDigests(state, end);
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
    if (inWindow) keepWalIndexAtRefusedEmptying(shared);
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
  // What the new generation begins over: the pages followed, learnt from the WAL, or read anew.
  const NewGenerationBase base =
      learnNewGenerationBase(shared, state, database, file, walFile, *generation, current, before);
  if (base.unknownWhy) return forget(*base.unknownWhy);
  if (base.refusal != SQLITE_OK) return base.refusal;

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
