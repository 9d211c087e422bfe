// The start's judgement of what it finds beside the database file, before anything opens the file:
// whether the WAL there is the file's own (the record of its base, or SQLite's full check where no
// record vouches for it), whether the file is still as the last run left it at rest; and, once the
// store has the file open, what it learns of the file's pages (again after a file put in place).
//
// The file at rest tells a check beside an empty WAL what the file holds, and the next start
// whether the file is still as the last run left it (a start reads it before anything opens the
// file). A WAL with committed frames and no record beside it (an earlier version's, before there
// were records, or one whose record could not be written or was deleted) is vouched for by nothing:
// the file is checked as SQLite would read it through the WAL, and where that does not hold the WAL
// is another copy's. A run of this version always leaves a record beside such a WAL, so the check
// (SQLite's full one, which reads every page and looks every row up in each index) is paid only on
// that rare road.

#include <unistd.h>

#include <algorithm>

#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizWalBaseInternal.h"
#include "platform/services/files.h"
#include "platform/system/text.h"

using diz_detail::adoptRecordAtRest;
using diz_detail::generationOfHeader;
using diz_detail::kWalBaseHeaderSize;
using diz_detail::readAllDigests;
using diz_detail::readWalIndex;
using diz_detail::recordAtRest;
using diz_detail::removeWalBaseRecord;
using diz_detail::WalBaseBeside;
using diz_detail::walBaseBeside;
using diz_detail::walBaseDigest;
using diz_detail::walBaseFileHolds;
using diz_detail::WalBaseFileReader;
using diz_detail::WalBaseFrames;
using diz_detail::WalBaseJudgement;
using diz_detail::walBaseRestOf;
using diz_detail::walBaseSha1Digest;
using diz_detail::WalIndexNow;

namespace {

// How long the start waits for another process's checkpoint to end before it reads the file.
constexpr double kStartHoldsOffCheckpointsSeconds = 10;

// What SQLite's full check says of the file as it reads it through the WAL beside it: whether the
// tables and their indexes agree, and every page is where the trees say. Not checked where the check
// does not run to its verdict.
enum class WalBaseReadThrough { Holds, Fails, NotChecked };

WalBaseReadThrough walBaseCheckReadThrough(const std::string& databasePath) {
  sqlite3* db = nullptr;
  // Read-only, with no checkpoint on close: the file and the WAL stay as they are (SQLite rebuilds
  // the shared memory, which indexes the WAL only).
  int rc = sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  int noCheckpoint = 0;
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &noCheckpoint);
  sqlite3_stmt* statement = nullptr;
  // The first fault found is enough.
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check(1);", -1, &statement, nullptr);
  std::string verdict;
  if (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    verdict = text ? reinterpret_cast<const char*>(text) : "";
  }
  const std::string error = db ? sqlite3_errmsg(db) : "out of memory";
  sqlite3_finalize(statement);
  sqlite3_close(db);
  const std::string name = platform::lastPathComponent(databasePath);
  if (rc == SQLITE_ROW) {
    if (verdict == "ok") return WalBaseReadThrough::Holds;
    DIZ_DB_LOG_ERROR("%@: The database file read through its WAL fails its check: %@ (name=%@)", verdict, name);
    return WalBaseReadThrough::Fails;
  }
  // A file SQLite cannot even read the schema of through the WAL is left to the opening, which
  // fails on it and applies the corrupt action as for any damaged file; nor does any other failure
  // (a folder that cannot take the shared memory, no memory) tell which copy the WAL is of.
  DIZ_DB_LOG_WARN("%@: The database file read through its WAL could not be checked: %d %@ (name=%@)", rc, error, name);
  return WalBaseReadThrough::NotChecked;
}

}  // namespace

DizEvozidizInternal::WalBase DizEvozidizInternal::walBaseOf(const std::string& databasePath) {
  const std::optional<WalBaseBeside> beside = walBaseBeside(databasePath);
  if (!beside) return WalBase::Unknown;  // SQLite reads no frame of the WAL
  const DizWalGeneration* generation = &beside->generation;
  const WalBaseFrames& frames = beside->frames;
  const WalBaseJudgement& record = beside->record;
  // No record: an earlier version's WAL, a record that could not be written, or one deleted. Nothing
  // vouches for the WAL: the file is checked as the WAL would leave it (SQLite's full check: its
  // quick check passes tables and indexes that disagree, as an older copy of the file read through
  // a later copy's WAL leaves them), and one that does not hold is another copy's.
  if (record.kind == WalBaseJudgement::Kind::NoRecord) {
    DIZ_DB_LOG_WARN(
        "%@: No record vouches for the WAL beside the database file; checking the file as the WAL leaves it "
        "(name=%@)",
        platform::lastPathComponent(databasePath));
    return walBaseCheckReadThrough(databasePath) == WalBaseReadThrough::Fails ? WalBase::Differs : WalBase::Unknown;
  }
  // Beside a record, a WAL of a generation it does not name began over some other file (a record
  // put back from a backup beside the WAL of another copy).
  if (record.kind == WalBaseJudgement::Kind::NotNamed) return WalBase::Differs;
  const std::vector<std::uint64_t>& base = record.digests;

  // Every page SQLite would read from the file (one the WAL does not hold) must be the page the
  // generation began over; the file is read a stretch at a time, and a stretch the file system holds
  // no data for (a hole) reads as zeros without being read.
  const WalBaseFileReader file(databasePath);
  const std::optional<std::uint64_t> fileBytes = file.size();
  if (!fileBytes) return WalBase::Unknown;
  const std::size_t pageSize = generation->pageSize;
  auto digestOf = [&](const std::uint8_t* page, std::size_t length) {
    return record.sha1 ? walBaseSha1Digest(page, length) : walBaseDigest(page, length);
  };
  const std::vector<std::uint8_t> zeros(pageSize, 0);
  const std::uint64_t zeroDigest = digestOf(zeros.data(), pageSize);
  const std::size_t perStretch = std::max<std::size_t>(1, (1024 * 1024) / pageSize);
  std::vector<std::uint8_t> buffer(perStretch * pageSize);
  std::uint64_t stretchStart = 0;
  std::uint64_t stretchEnd = 0;  // the buffer holds the file's bytes from stretchStart up to here
  std::uint64_t holeEnd = 0;     // the bytes from stretchStart up to here are a hole
  auto digestAt = [&](std::uint64_t at, std::size_t length) -> std::optional<std::uint64_t> {
    const bool inHole = at >= stretchStart && at + length <= holeEnd;
    if (!inHole && (at < stretchStart || at + length > stretchEnd)) {
      stretchStart = at;
      holeEnd = std::min(file.dataFrom(at).value_or(at), *fileBytes);
      stretchEnd = at;
      if (at + length > holeEnd) {
        const std::optional<std::size_t> got = file.read(buffer.data(), buffer.size(), at);
        if (!got || *got < length) return std::nullopt;
        stretchEnd = at + *got;
        holeEnd = at;
      }
    }
    const bool zero = at + length <= holeEnd;
    return zero ? (length == pageSize ? zeroDigest : digestOf(zeros.data(), length))
                : digestOf(buffer.data() + (at - stretchStart), length);
  };
  return walBaseFileHolds(*fileBytes, base, generation->pageSize, frames.pageCount, &frames.pages, digestAt);
}

void DizEvozidizInternal::tidyWalBase(const std::string& databasePath, bool restTrusted, bool walFrames) {
  // The temporary files of record writes an earlier version cut short (".<name>-walbase.tmp-<random>").
  const std::string folder = platform::deletingLastPathComponent(databasePath);
  const std::string leftover = "." + platform::lastPathComponent(walBasePath(databasePath)) + ".tmp-";
  platform::FileManager& files = platform::FileManager::defaultManager();
  platform::ErrorPtr error;
  const std::optional<std::vector<std::string>> entries =
      files.contentsOfDirectory(folder.empty() ? "." : folder, &error);
  for (const std::string& entry : entries.value_or(std::vector<std::string>())) {
    if (!entry.starts_with(leftover)) continue;
    const std::string path = platform::appendingPathComponent(folder, entry);
    platform::ErrorPtr removeError;
    if (!files.removeItem(path, &removeError)) DIZ_DB_LOG_ERROR("%@: Error removing %@: %@", path, removeError);
  }
  // A record beside a WAL that holds no frame vouches for nothing (the next generation writes its
  // own), unless it ends with the file at rest as the file still is: the start takes that one on.
  if (!restTrusted && !walFrames && ::access(walBasePath(databasePath).c_str(), F_OK) == 0)
    static_cast<void>(removeWalBaseRecord(walBasePath(databasePath)));
}

std::optional<DizEvozidizInternal::FileAtRest> DizEvozidizInternal::fileAtRest(const std::string& databasePath) {
  return walBaseRestOf(databasePath);
}

std::optional<DizEvozidizInternal::FileAtRest> DizEvozidizInternal::fileAtRestUnchanged(const std::string& databasePath,
                                                                                        std::optional<bool> walFrames) {
  if (walFrames ? *walFrames : walHoldsFrames(databasePath)) return std::nullopt;
  std::optional<FileAtRest> rest = walBaseRestOf(databasePath);
  const std::optional<FileIdentity> identity = fileIdentityAt(databasePath);
  if (!rest || !identity || !(rest->identity == *identity) || rest->fileBytes != identity->size) return std::nullopt;
  return rest;
}

void DizEvozidizInternal::learnFileAtStart(Shared& shared) {
  std::optional<FileAtRest> rest = std::move(shared.restAtStart);
  shared.restAtStart.reset();
  sqlite3_file* file = mainFileOf(shared.db);
  const std::uint32_t pageSize = std::uint32_t(shared.pageSize.load(std::memory_order_relaxed));
  if (!file || pageSize == 0) return;
  // Beside other processes, the WAL and the file are read as one state of them.
  std::optional<DizCheckpointsHeldOff> heldOff;
  if (!shared.aloneAtStart) heldOff.emplace(file, shared.databasePath, kStartHoldsOffCheckpointsSeconds, true);
  // The generation of a WAL a run that did not end left (its frames go into the file next, heard).
  std::optional<DizWalGeneration> generation;
  if (walHoldsFrames(shared.databasePath)) {
    const WalBaseFileReader wal(shared.databasePath + "-wal");
    std::uint8_t header[kWalBaseHeaderSize];
    if (wal.isOpen() && wal.read(header, sizeof header, 0).value_or(0) == sizeof header)
      generation = generationOfHeader(header);
  }
  // The WAL index as it is before the file is read: a checkpoint of another process's from then on
  // moves its counts (checkpointLockHeard).
  const std::optional<WalIndexNow> index = readWalIndex(diz_vfs_shim_file_of(file));
  platform::MutexLock lock(shared.walBaseMutex);
  if (shared.walBase && shared.walBase->known) return;  // a generation began already
  if (!shared.walBase) shared.walBase = std::make_shared<DizWalBaseState>();
  DizWalBaseState& state = *shared.walBase;
  state.indexSeen = {};
  if (index) state.indexSeen = {true, index->salt1, index->salt2, index->backfilled, index->attempted};
  const bool restTrusted = rest && rest->pageSize == pageSize;
  if (restTrusted) {
    state.pageSize = rest->pageSize;
    state.fileBytes = rest->fileBytes;
    state.digests = std::move(rest->digests);
    state.known = true;
    state.checkpointedElsewhere = false;
    state.closeRecord();
    state.clearChanged();
  } else if (!readAllDigests(file, state, pageSize)) {
    DIZ_DB_LOG_WARN(
        "%@: The database file could not be read at the start; a copy written over it is seen once the "
        "WAL begins (name=%@)",
        platform::lastPathComponent(shared.databasePath));
    return;
  } else {
    shared.walBaseFileReads.fetch_add(1, std::memory_order_relaxed);
  }
  state.last = generation;
  state.walEmptied = !generation;
  // Beside other processes the checks read the file at rest from the record (where nobody else
  // had the file open at the start: what was read is the file as it is). Where the opening trusted
  // the record at rest and the file is still as it says, the record says this already: this
  // process takes it on as its own, and its next block goes after the last one. Otherwise it is
  // written anew.
  if (!generation && shared.aloneAtStart) {
    const std::optional<FileIdentity> identity = fileIdentityAt(shared.databasePath);
    if (restTrusted && identity && *identity == rest->identity && rest->fileBytes == identity->size) {
      adoptRecordAtRest(state, *rest);
    } else if (identity && shared.options.enableMultiProcessSupport) {
      if (std::optional<std::string> failure = recordAtRest(state, walBasePath(shared.databasePath), *identity,
                                                            shared.options.pragmaSynchronous != 0, true))
        DIZ_DB_LOG_ERROR("%@: The file at rest is not recorded (%@; name=%@)", *failure,
                         platform::lastPathComponent(shared.databasePath));
    } else if (rest) {
      // Kept at the opening for this process, and no longer true of the file: it vouches for nothing.
      static_cast<void>(removeWalBaseRecord(walBasePath(shared.databasePath)));
    }
  }
}

void DizEvozidizInternal::learnFileAgain() {
  platform::MutexLock lock(shared_->handleMutex);
  {
    platform::MutexLock known(shared_->walBaseMutex);
    if (shared_->walBase) shared_->walBase->known = false;
  }
  learnFileAtStart(*shared_);
}
