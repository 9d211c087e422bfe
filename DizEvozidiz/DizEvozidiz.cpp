#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/DizEvozidizInternal.h"
#include "DizEvozidiz/DizEvozidizLogInternal.h"
#include "DizEvozidiz/DizEvozidizManagerInternal.h"
#include "platform/runtime/thread.h"
#include "platform/services/files.h"
#include "platform/services/notification_center.h"
#include "platform/system/crypto.h"
#include "platform/system/text.h"

namespace {

// SQLite's memory statistics take one global mutex on every allocation of every handle; the store
// never reads them. The setting only takes before SQLite initialises, so it is made when the
// program starts (and again before the first database, should start-up order put another user of
// SQLite first; a late call changes nothing and is harmless).
bool turnOffSqliteMemoryStatistics() {
  static const bool done = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  return done;
}
[[maybe_unused]] const bool gMemoryStatisticsOff = turnOffSqliteMemoryStatistics();

constexpr const char* kCreateDiz2 =
    "CREATE TABLE IF NOT EXISTS \"diz2\" (\"extension\" CHAR NOT NULL,   \"key\" CHAR NOT NULL,   \"data\" BLOB,   "
    "PRIMARY KEY (\"extension\", \"key\") );";
constexpr const char* kCreateDatabase2 =
    "CREATE TABLE IF NOT EXISTS \"database2\" (\"rowid\" INTEGER PRIMARY KEY,  \"collection\" CHAR NOT NULL,  "
    "\"key\" CHAR NOT NULL,  \"data\" BLOB,  \"metadata\" BLOB );";
constexpr const char* kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS \"true_primary_key\" ON \"database2\" ( \"collection\", \"key\" );";

std::string columnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  const int length = sqlite3_column_bytes(statement, column);
  return text ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

// Only these say that the file itself is damaged or not a database; every other failure (busy,
// locked, out of descriptors, no permission, a directory at the path...) is about the moment or
// the surroundings, and must not cost the user the file.
bool meansCorruption(int resultCode) {
  const int primary = resultCode & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The database is released on whichever thread drops the last reference; the notification goes
// to the main queue from there.
void postClosedNotification(platform::ValueDictionary userInfo);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation

DizEvozidiz::Ptr DizEvozidiz::create(std::string_view path, std::optional<DizEvozidizOptions> options) {
  return create(path, DizEvozidizClosures{}, options);
}

DizEvozidiz::Ptr DizEvozidiz::create(std::string_view path, DizEvozidizSerializer serializer,
                                     DizEvozidizDeserializer deserializer, std::optional<DizEvozidizOptions> options) {
  DizEvozidizClosures closures;
  closures.objectSerializer = serializer;
  closures.metadataSerializer = std::move(serializer);
  closures.objectDeserializer = deserializer;
  closures.metadataDeserializer = std::move(deserializer);
  return create(path, std::move(closures), options);
}

DizEvozidiz::Ptr DizEvozidiz::create(std::string_view path, DizEvozidizSerializer serializer,
                                     DizEvozidizDeserializer deserializer, DizEvozidizPreSanitizer preSanitizer,
                                     DizEvozidizPostSanitizer postSanitizer,
                                     std::optional<DizEvozidizOptions> options) {
  DizEvozidizClosures closures;
  closures.objectSerializer = serializer;
  closures.metadataSerializer = std::move(serializer);
  closures.objectDeserializer = deserializer;
  closures.metadataDeserializer = std::move(deserializer);
  closures.objectPreSanitizer = preSanitizer;
  closures.metadataPreSanitizer = std::move(preSanitizer);
  closures.objectPostSanitizer = postSanitizer;
  closures.metadataPostSanitizer = std::move(postSanitizer);
  return create(path, std::move(closures), options);
}

DizEvozidiz::Ptr DizEvozidiz::create(std::string_view path, DizEvozidizClosures closures,
                                     std::optional<DizEvozidizOptions> options) {
  return DizEvozidizInternal::create(path, std::move(closures), options, nullptr);
}

DizEvozidiz::Ptr DizEvozidiz::create(std::string_view path, DizEvozidizClosures closures,
                                     std::optional<DizEvozidizOptions> options, platform::ErrorPtr* error) {
  return DizEvozidizInternal::create(path, std::move(closures), options, error);
}

namespace {

// The error a failed creation answers with: what failed on which file, SQLite's code when it gave
// one, and the store's own code (0 but for a file of a newer format).
void tellOpenFailure(platform::ErrorPtr* error, const std::string& what, int resultCode, std::int64_t code = 0) {
  if (!error) return;
  platform::ErrorPtr sqliteError;
  if (resultCode != SQLITE_OK)
    sqliteError = DizEvozidizConnection::sqliteErrorWithCode(resultCode, sqlite3_errstr(resultCode));
  platform::ErrorPtr made = DizEvozidizConnection::dizErrorWithDescription(what, sqliteError);
  if (code != 0) made = platform::Error::make(made->domain(), code, made->userInfo());
  *error = std::move(made);
}

}  // namespace

bool DizEvozidiz::isFileLockedElsewhere(std::string_view path) {
  turnOffSqliteMemoryStatistics();
  const std::string file(path);
  struct stat info = {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // SQLite takes a file shorter than its header for a new one, and deletes the WAL of an empty one
  // when it reads it: such a file is not opened here. The opening refuses it while another program
  // has it open or holds a lock on it (a tool that emptied it and is writing it back), so that is
  // waited for too. That is asked through descriptors of this process's own, whose closing would
  // drop the locks a store of this process holds on the file: while one has it open, nothing is
  // asked (an opening here would be refused anyway, one store per file).
  if (info.st_size < kDizFileHeaderSize)
    return !DizEvozidizManager::isDatabaseRegisteredForPath(file) &&
           (DizEvozidizInternal::openedElsewhere(file) || DizEvozidizInternal::openByAnotherProcess(file));
  sqlite3* db = nullptr;
  // Never creates the file; without a busy handler a lock held elsewhere answers SQLITE_BUSY at once.
  if (sqlite3_open_v2(file.c_str(), &db, kDizOpenFlags & ~SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  // The last handle to close checkpoints the WAL into the file: not this one.
  int off = 0;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  // Reading takes the shared lock, the write transaction the write lock; nothing is written.
  const int begun = sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
  if (begun == SQLITE_OK && sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr) != SQLITE_OK)
    DIZ_DB_LOG_WARN("%@: Error ending the lock check of %@: %s", platform::lastPathComponent(file), sqlite3_errmsg(db));
  sqlite3_close(db);
  const int primary = begun & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

DizEvozidiz::Ptr DizEvozidizInternal::create(std::string_view path, DizEvozidizClosures closures,
                                             std::optional<DizEvozidizOptions> options, platform::ErrorPtr* error) {
  turnOffSqliteMemoryStatistics();
  const std::string standardized = DizEvozidizManager::standardizedPath(path);
  if (!DizEvozidizManager::registerDatabaseForPath(standardized)) {
    DIZ_DB_LOG_ERROR(
        "%@: Only a single database instance is allowed per file. For concurrency you create multiple connections "
        "from a single database instance.");
    tellOpenFailure(error, "The database file \"" + standardized + "\" is open already in this program", SQLITE_OK);
    // The refused object is released at once, and a release announces itself (with no paths).
    postClosedNotification(platform::ValueDictionary{{"databasePath", platform::Value("")},
                                                     {"databasePath_wal", platform::Value("")},
                                                     {"databasePath_shm", platform::Value("")}});
    return nullptr;
  }

  // From here on, the destructor frees the path and posts the closed notification.
  auto database = platform::make<DizEvozidizInternal>(standardized, options.value_or(DizEvozidizOptions()));
  const std::string name = platform::lastPathComponent(standardized);
  // Before the opening: checking the values a damage record lists reads them as the connections do.
  const DizEvozidizClosures& given = closures;
  DizEvozidizClosures& mine = database->closures_;
  mine.objectSerializer = given.objectSerializer ? given.objectSerializer : DizEvozidizSerializers::defaultSerializer();
  mine.metadataSerializer =
      given.metadataSerializer ? given.metadataSerializer : DizEvozidizSerializers::defaultSerializer();
  mine.objectDeserializer =
      given.objectDeserializer ? given.objectDeserializer : DizEvozidizSerializers::defaultDeserializer();
  mine.metadataDeserializer =
      given.metadataDeserializer ? given.metadataDeserializer : DizEvozidizSerializers::defaultDeserializer();
  mine.objectPreSanitizer = std::move(closures.objectPreSanitizer);
  mine.objectPostSanitizer = std::move(closures.objectPostSanitizer);
  mine.metadataPreSanitizer = std::move(closures.metadataPreSanitizer);
  mine.metadataPostSanitizer = std::move(closures.metadataPostSanitizer);

  // The shims first: every handle opens through one, so that each new generation of the WAL, the
  // own handle's too, gets its base recorded.
  for (auto [shimName, shim] : {std::pair(&database->vfsShimName_, &database->vfsShim_),
                                std::pair(&database->ownVfsShimName_, &database->ownVfsShim_)}) {
    *shimName = "diz_vfs_shim_" + platform::UUID::random().uuidString();
    if (diz_vfs_shim_register(shimName->c_str(), nullptr, shim) != SQLITE_OK)
      DIZ_DB_LOG_ERROR("%@: Error registering file-system shim (%@)", *shimName);
    diz_vfs_shim_set_wal_header_hook(*shim, &DizEvozidizInternal::walBegins, database->shared_.get());
    // The own handle's writes (its checkpoints) keep what they replace in a checkpoint's journal.
    diz_vfs_shim_set_file_hooks(
        *shim, &DizEvozidizInternal::databaseFileWritten, &DizEvozidizInternal::walEmptied, database->shared_.get(),
        shim == &database->ownVfsShim_ ? &DizEvozidizInternal::databaseFileWillChange : nullptr);
    diz_vfs_shim_set_checkpoint_lock_hook(*shim, &DizEvozidizInternal::checkpointLockHeard, database->shared_.get());
  }

  // One opening at a time judges the file, until its start-up has recorded what it found: a store
  // that opens the file meanwhile waits, and then finds this one a peer.
  {
    DizOpeningLock opening = DizOpeningLock::take(standardized);
    platform::MutexLock lock(database->shared_->openingLockMutex);
    database->shared_->openingLock = std::move(opening);
  }
  platform::FileManager& files = platform::FileManager::defaultManager();
  adoptEarlierDamageMarker(standardized);
  const std::string marker = damageMarkerPath(standardized);
  bool isNewFile = !files.fileExists(standardized);
  // Committed frames the WAL holds but SQLite would drop without a word: the file is damaged. So is
  // a file that lost all it held (emptied, or cut short of a header), which SQLite would make anew:
  // beside a WAL that holds frames always (SQLite would delete the WAL of an empty file, and read the
  // WAL of a shorter one without the file's pages), else where the caller knows it held rows. Nothing
  // has opened such a file yet: it goes aside with its WAL as they are. While another program has
  // it open or locked, it is neither opened nor set aside: the creation fails as for a lock held too
  // long, and every file stays as it is.
  OpenOutcome outcome = OpenOutcome::Opened;
  const DizEvozidizOptions& opening = database->options_;
  // Asked once: each asking opens and closes descriptors of the file. A file another process has
  // open (SQLite's locks on it and on its shared memory tell) is that process's as it is: its WAL,
  // shared memory and record are live, and nothing of them is judged, set aside or removed; nor is
  // the file, which the opening then only opens.
  bool elsewhere = !isNewFile && openedElsewhere(standardized);
  const Headerless headerless = isNewFile ? Headerless::No : headerlessFile(standardized, elsewhere);
  // Whether the WAL beside the file holds a frame: asked once, and again only once the opening moved
  // the WAL.
  bool walFrames = !isNewFile && !elsewhere && walHoldsFrames(standardized);
  // The file as the last run left it, where nothing wrote it since (read before the record is tidied).
  std::optional<FileAtRest> rest = !isNewFile && !elsewhere && headerless == Headerless::No && !walFrames
                                       ? fileAtRestUnchanged(standardized, false)
                                       : std::nullopt;
  database->shared_->aloneAtStart = !elsewhere;
  if (!isNewFile && !elsewhere) tidyWalBase(standardized, rest.has_value(), walFrames);
  // A WAL whose generation began over other pages than the file beside it holds (or, with no record
  // of its base beside it, through which the file does not hold): an older copy of the file put back
  // beside it, which is never opened with it (both go aside as they are, and the file is used
  // alone), or a file damaged since, which fails SQLite's check on its own and goes aside with its
  // WAL as any damaged file.
  bool walOverDamage = false;
  // A take-back of a checkpoint's writes cut short (the process ended in it): the file may mix what
  // the checkpoint wrote with what another program wrote over it, and SQLite's check need not see
  // it. It goes aside with its WAL as damage found at the start does, its rows carried into a new
  // file.
  const std::string takeBackMarker = takeBackMarkerPath(standardized);
  const bool takeBackCutShort = !isNewFile && !elsewhere && files.fileExists(takeBackMarker);
  if (takeBackCutShort)
    DIZ_DB_LOG_ERROR(
        "%@: A checkpoint's writes into a copy written over the database file were being taken back when its "
        "process ended; the file may mix the two, and is set aside with its WAL (name=%@)",
        name);
  // (Beside a WAL that holds no frame, SQLite reads none: nothing to judge.)
  if (!takeBackCutShort && headerless == Headerless::No && !isNewFile && !elsewhere && walFrames &&
      walBaseOf(standardized) == WalBase::Differs) {
    const UnmatchedWal unmatched = database->setUnmatchedWalAside();
    walFrames = walHoldsFrames(standardized);
    if (unmatched == UnmatchedWal::HeldElsewhere) {
      DIZ_DB_LOG_WARN(
          "%@: Another process opened the database file while its WAL was judged; the WAL is left to it (name=%@)",
          name);
      elsewhere = true;
      database->shared_->aloneAtStart = false;
      rest.reset();
    } else if (unmatched == UnmatchedWal::Failed) {
      tellOpenFailure(error,
                      "The database file \"" + standardized +
                          "\" has beside it a WAL written for another copy of it, which could not be set aside",
                      SQLITE_CANTOPEN);
      return nullptr;
    }
    if (unmatched == UnmatchedWal::FileDamaged) {
      DIZ_DB_LOG_ERROR(
          "%@: The database file differs from what its WAL began over and fails its check; applying the corrupt "
          "action (name=%@)",
          name);
      walOverDamage = true;
    } else {
      DIZ_DB_LOG_ERROR(
          "%@: The WAL beside the database file began over another copy of it (an older copy put back?); both were "
          "set aside as %@ and the file is used alone (name=%@)",
          database->unmatchedWalCopyPath_, name);
    }
  }
  // A WAL that holds frames nobody else uses now: a run that did not end (a power cut, a kill) left
  // commits the file may lack. Its start's first checkpoint would copy them into the file.
  const bool besideFramesLeft = !isNewFile && !elsewhere && walFrames;
  if (walOverDamage || takeBackCutShort) {
    outcome = OpenOutcome::Corrupt;
  } else if (headerless == Headerless::HeldElsewhere) {
    DIZ_DB_LOG_ERROR("%@: The database file has no header and another program has it open or locked (name=%@)", name);
    database->openResultCode_ = SQLITE_BUSY;
    outcome = OpenOutcome::Failed;
  } else if (headerless == Headerless::BesideFrames) {
    DIZ_DB_LOG_ERROR(
        "%@: The database file has no header while its WAL holds frames; applying the corrupt action (name=%@)", name);
    outcome = OpenOutcome::Corrupt;
  } else if (headerless == Headerless::Alone && opening.fileHeldRows && opening.fileHeldRows()) {
    DIZ_DB_LOG_ERROR(
        "%@: The database file holds no database though it held rows; applying the corrupt action (name=%@)", name);
    outcome = OpenOutcome::Corrupt;
  } else if (besideFramesLeft && walHoldsUnreadableCommitsBesideNobody(standardized)) {
    DIZ_DB_LOG_ERROR(
        "%@: The WAL of the database holds committed frames that cannot be read; applying the corrupt "
        "action (name=%@)",
        name);
    outcome = OpenOutcome::Corrupt;
  } else {
    // In a folder that cannot take a WAL and shared memory, the file is read as it is.
    database->opensImmutable_ = !isNewFile && journalCannotBeMade(standardized);
    if (database->opensImmutable_)
      DIZ_DB_LOG_WARN("%@: The folder of the database file cannot be written: the file is opened read-only (name=%@)",
                      name);
    outcome = database->openConfigureCreate(isNewFile);
    if (outcome == OpenOutcome::Corrupt && elsewhere) {
      DIZ_DB_LOG_ERROR(
          "%@: The database file cannot be read and another process has it open; it is left to that process "
          "(name=%@)",
          name);
      outcome = OpenOutcome::Failed;
    }
  }
  // A file an earlier session found damaged is checked before it is used again, and the values it
  // found damaged are read again: by an opening alone on it, which may set it aside.
  DamageRecord damageRecord;
  bool checkAfterStart = false;
  const bool markerThere = files.fileExists(marker);
  if (markerThere && elsewhere && outcome == OpenOutcome::Opened) {
    DIZ_DB_LOG_WARN(
        "%@: The database file was found damaged and another process has it open; it is checked when opened "
        "alone (name=%@)",
        name);
  } else if (markerThere) {
    platform::ErrorPtr error;
    damageRecord = readDamageRecord(marker);
    if (outcome == OpenOutcome::Opened && !isNewFile && damageRecord.foundByCaller) {
      DIZ_DB_LOG_ERROR(
          "%@: Database file was found damaged where SQLite reads it; applying the corrupt action (name=%@)", name);
      database->closeOwnHandle(true);
      outcome = OpenOutcome::Corrupt;
    } else if (outcome == OpenOutcome::Opened && !isNewFile &&
               (!database->passesFullCheck() || database->recordedValuesStillDamaged(damageRecord.values))) {
      DIZ_DB_LOG_ERROR("%@: Database file was found damaged and fails its check; applying the corrupt action (name=%@)",
                       name);
      database->closeOwnHandle(true);
      outcome = OpenOutcome::Corrupt;
    } else if (outcome == OpenOutcome::Opened) {
      if (!isNewFile) DIZ_DB_LOG_WARN("%@: Database file recorded as damaged passes its check (name=%@)", name);
      if (!files.removeItem(marker, &error)) DIZ_DB_LOG_ERROR("%@: Error removing %@: %@", marker, error);
    }
  } else if (outcome == OpenOutcome::Opened && !isNewFile && !elsewhere && !rest && !database->opensImmutable_) {
    // A run that did not end (its WAL holds frames), or a file that is not as the last run left it
    // (another program wrote it, an older copy was put back, or the run ended without saying so):
    // the file's tables are checked against their indexes, as SQLite reads it through its WAL, before
    // anything checkpoints into it (the checkpoint queue waits for the start-up), so that a file that
    // mixes two copies' pages is found as a damaged one is. Beside the WAL of a run that did not end,
    // a file that fails the check goes aside as it was found, with its WAL, its rows carried into a
    // new file. Changed since the last run, a file whose pages are whole and whose tables and indexes
    // disagree (a mix, which no read meets as damage: rows go missing from the index unseen) goes
    // aside so too, at this start: nothing uses it yet, and no restart is asked for; and so, where the
    // options ask for it, does one whose pages are damaged (written into while no store had it open),
    // as the next start would once a read met the damage (otherwise such pages are left to the reads
    // that meet them, as for damage met while the file is in use). A large file is checked so only after the start
    // (checkFileAfterStart), while it is in use; beside the WAL of a run that did not end it gets SQLite's quick check
    // first.
    struct stat info = {};
    const bool large =
        ::stat(standardized.c_str(), &info) == 0 && std::uint64_t(info.st_size) > kFullCheckAtOpeningBytes;
    checkAfterStart = large;
    if (besideFramesLeft && (large ? !database->passesQuickCheck() : !database->passesFullCheck())) {
      DIZ_DB_LOG_ERROR(
          "%@: Database file found beside the WAL of a run that did not end fails its check; applying the corrupt "
          "action (name=%@)",
          name);
      database->closeOwnHandle(true);
      outcome = OpenOutcome::Corrupt;
      checkAfterStart = false;  // the file made anew holds only what was carried
    } else if (!besideFramesLeft && !large && !database->passesFullCheck()) {
      if (database->passesQuickCheck()) {
        DIZ_DB_LOG_ERROR(
            "%@: Database file changed since the last run: its tables and indexes disagree (two copies mixed?); "
            "applying the corrupt action (name=%@)",
            name);
        database->closeOwnHandle(true);
        outcome = OpenOutcome::Corrupt;
      } else if (opening.setAsideFileDamagedWhileClosed) {
        DIZ_DB_LOG_ERROR(
            "%@: Database file changed since the last run is damaged (written into while no store had it open?); "
            "applying the corrupt action (name=%@)",
            name);
        database->closeOwnHandle(true);
        outcome = OpenOutcome::Corrupt;
      }
    }
  }
  // Asked again right before the file and its WAL move: a program that opened the file since it was
  // judged (another store waits for this opening) holds SQLite's locks on it, and the file is that
  // program's as it is. (No handle of this process has it open now: asking drops no lock of its own.)
  if (outcome == OpenOutcome::Corrupt && openedElsewhere(standardized)) {
    DIZ_DB_LOG_ERROR(
        "%@: The database file cannot be used, and another process opened it meanwhile; it is left to that "
        "process (name=%@)",
        name);
    database->openResultCode_ = SQLITE_BUSY;
    outcome = OpenOutcome::Failed;
  }
  if (outcome == OpenOutcome::Corrupt) {
    std::string copy;
    if (!database->applyCorruptAction(&copy)) {
      tellOpenFailure(error, "The database file \"" + standardized + "\" is damaged and could not be set aside",
                      database->openResultCode_);
      return nullptr;
    }
    // Where nothing was committed to the file since a run copied it aside when it met the damage,
    // that copy is the file: it is kept once, and the rows come from it. The file is compared once
    // it is set aside, never at its own path: a process still writing to it (it has it open) then
    // writes to what is kept, never to a file already deleted.
    bool copiedAlready = false;
    if (!copy.empty() && !damageRecord.copyPath.empty()) {
      if (openedElsewhere(copy)) {
        DIZ_DB_LOG_WARN("%@: Another program has the file set aside as %@ open; it is kept (name=%@)", copy, name);
      } else if (sameAsDamagedCopy(copy, damageRecord.copyPath)) {
        platform::ErrorPtr removeError;
        copiedAlready = files.removeItem(copy, &removeError);
        if (copiedAlready) {
          DIZ_DB_LOG_WARN(
              "%@: Nothing was written to the file since it was copied aside as %@; only that copy is "
              "kept (name=%@)",
              damageRecord.copyPath, name);
          for (const char* suffix : {"-wal", "-shm"})
            if (files.fileExists(copy + suffix) && !files.removeItem(copy + suffix, &removeError))
              DIZ_DB_LOG_ERROR("%@: Error removing %@: %@", copy + suffix, removeError);
          copy = damageRecord.copyPath;
        } else {
          DIZ_DB_LOG_ERROR("%@: Error removing %@, which is kept: %@", copy, removeError);
        }
      }
    }
    platform::ErrorPtr markerError;
    if (files.fileExists(marker) && !files.removeItem(marker, &markerError))
      DIZ_DB_LOG_ERROR("%@: Error removing %@: %@", marker, markerError);
    isNewFile = true;
    // What the record of the WAL's base says is of the file set aside.
    rest.reset();
    if (::unlink(walBasePath(standardized).c_str()) != 0 && errno != ENOENT)
      DIZ_DB_LOG_ERROR("%@: Error removing %@: %s", walBasePath(standardized), std::strerror(errno));
    outcome = database->openConfigureCreate(isNewFile);
    if (outcome != OpenOutcome::Opened) {
      DIZ_DB_LOG_ERROR("%@: Database corruption unresolved. (name=%@)", name);
      tellOpenFailure(error, "The database file \"" + standardized + "\" was damaged and no new one could be made",
                      database->openResultCode_);
      return nullptr;
    }
    if (!copy.empty()) database->salvageFromCopy(copy);
    if (takeBackCutShort && ::unlink(takeBackMarker.c_str()) != 0 && errno != ENOENT)
      DIZ_DB_LOG_ERROR("%@: Error removing %@: %s", takeBackMarker, std::strerror(errno));
    // The copy made when a run first met the damage is the damaged file as it was; the file that
    // run left, which the rows came from, stays beside it.
    if (database->damagedFileSalvage_ && !copiedAlready && !damageRecord.copyPath.empty() &&
        files.fileExists(damageRecord.copyPath)) {
      database->damagedFileSalvage_->lastRunPath = std::move(database->damagedFileSalvage_->copyPath);
      database->damagedFileSalvage_->copyPath = damageRecord.copyPath;
    }
  } else if (!damageRecord.copyPath.empty()) {
    DIZ_DB_LOG_WARN("%@: The copy made when the damage was met stays as %@ (name=%@)", damageRecord.copyPath, name);
  }
  if (outcome == OpenOutcome::Failed) {
    DIZ_DB_LOG_ERROR("%@: Database could not be opened and was left as it is: %d %s (name=%@)",
                     database->openResultCode_, sqlite3_errstr(database->openResultCode_), name);
    tellOpenFailure(error, "The database file \"" + standardized + "\" could not be opened", database->openResultCode_);
    return nullptr;
  }
  if (outcome == OpenOutcome::NewerFormat) {
    // logged by checkFormatVersion
    tellOpenFailure(error, "The database file \"" + standardized + "\" was written by a newer version", SQLITE_OK,
                    DizEvozidizOpenErrorNewerFormat);
    return nullptr;
  }

  database->shared_->owner = database;
  database->allowUses();
  if (outcome == OpenOutcome::Opened && rest) {
    // The file as the last run left it at rest, trusted as a check that found it whole would be:
    // another program's open or close of it costs the checks a stat until the file moves.
    if (const std::optional<Shared::FileSeen> seen = fileSeenAt(standardized);
        seen && FileIdentity{seen->inode, seen->size, seen->modified, seen->changed} == rest->identity) {
      platform::MutexLock lock(database->shared_->fileSeenMutex);
      database->shared_->fileSeen = seen;
      database->shared_->fileKnown = seen;
    }
    platform::MutexLock lock(database->shared_->handleMutex);
    database->shared_->restAtStart = std::move(rest);
  }
  database->watchForReplacedFile();
  if (checkAfterStart) database->checkFileAfterStart();
  // Everything that reads shared state goes through the snapshot queue and so runs after this.
  // The checkpoint queue stays suspended until then: the own handle must not be checkpointed while
  // the upgrade runs on it.
  std::shared_ptr<Shared> shared = database->shared_;
  database->snapshotQueue_->async([shared] {
    startUp(shared);
    if (shared->checkpointQueueSuspended.exchange(false)) shared->checkpointQueue->resume();
    queueCheckpointPass(shared);
  });
  return database;
}

DizEvozidizInternal::DizEvozidizInternal(std::string path, DizEvozidizOptions options)
    : DizEvozidiz(std::move(path), options) {
  internalQueue_ = platform::DispatchQueue::createSerial("DizEvozidiz-Internal");
  checkpointQueue_ = platform::DispatchQueue::createSerial("DizEvozidiz-Checkpoint");
  snapshotQueue_ = platform::DispatchQueue::createSerial("DizEvozidiz-Snapshot");
  writeQueue_ = platform::DispatchQueue::createSerial("DizEvozidiz-Write");
  snapshotQueue_->setSpecific(&isOnSnapshotQueueKey_, &isOnSnapshotQueueKey_);
  writeQueue_->setSpecific(&isOnWriteQueueKey_, &isOnWriteQueueKey_);
  shared_ = std::make_shared<Shared>(databasePath_, options_);
  checkpointQueue_->suspend();
  shared_->checkpointQueueSuspended = true;
  shared_->checkpointQueue = checkpointQueue_;
  shared_->snapshotQueue = snapshotQueue_;
  shared_->writeQueue = writeQueue_;
  shared_->databaseIdentity = this;
}

DizEvozidizInternal::~DizEvozidizInternal() {
  platform::ValueDictionary userInfo{{"databasePath", platform::Value(databasePath_)},
                                     {"databasePath_wal", platform::Value(databasePath_wal())},
                                     {"databasePath_shm", platform::Value(databasePath_shm())}};
  // The blocks using the database end first (later ones find it gone), on whatever thread the last
  // share went: the file closes before this returns.
  endUses();
  // The watch first: nothing follows a replaced file any more. What it heard until now is handed
  // on first (the check at the close takes it), and a check of the file after the start is
  // interrupted and waited for.
  drainWatch(*shared_);
  {
    std::shared_ptr<DizFolderWatch> watch;
    {
      platform::MutexLock lock(shared_->watchMutex);
      watch = std::move(shared_->watch);
      shared_->watch.reset();
    }
  }
  shared_->releasing.store(true, std::memory_order_release);
  {
    platform::MutexLock lock(shared_->fullCheckMutex);
    while (shared_->fullChecksRunning > 0) shared_->fullCheckEnded.wait(shared_->fullCheckMutex);
  }
  // The registration connection first: its handle goes to the pool, closed just below.
  releaseRegistrationConnection();
  // Pooled connection handles must be closed here, before the shim they were opened through goes
  // away.
  closeAllPooledHandles();
  // A file another program wrote over in place since the last check takes none of the WAL at the
  // close: both are kept aside as they are, and the file stays at the path alone. Otherwise the WAL
  // goes into the file under the checkpoint's guard.
  closeOwnHandleAtRelease();
  // Waits for a start-up step or checkpoint that is using the handle right now; later ones find
  // it gone.
  closeOwnHandle();
  // A creation that failed, or a release before the start-up ran: no handle is left to judge by.
  releaseOpeningLock(*shared_);
  if (vfsShim_) diz_vfs_shim_unregister(&vfsShim_);
  if (ownVfsShim_) diz_vfs_shim_unregister(&ownVfsShim_);
  if (shared_->checkpointQueueSuspended.exchange(false)) checkpointQueue_->resume();  // queued passes find nothing
  DizEvozidizManager::deregisterDatabaseForPath(databasePath_);
  postClosedNotification(std::move(userInfo));
}

std::shared_ptr<DizEvozidizInternal> DizEvozidizInternal::self() {
  return std::static_pointer_cast<DizEvozidizInternal>(shared_from_this());
}

namespace {

// The databases whose uses this thread holds (innermost last).
thread_local std::vector<const void*> usesOnThisThread;

}  // namespace

DizEvozidizInternal::DatabaseUse::DatabaseUse(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  platform::MutexLock lock(shared_->usesMutex);
  // Not once the last share has gone either: the release is about to end the uses.
  if (!shared_->usable || shared_->owner.expired()) return;
  database_ = shared_->usable;
  ++shared_->uses;
  usesOnThisThread.push_back(database_);
}

DizEvozidizInternal::DatabaseUse::~DatabaseUse() {
  if (!database_) return;
  usesOnThisThread.pop_back();
  platform::MutexLock lock(shared_->usesMutex);
  if (--shared_->uses == 0) shared_->usesEnded.notifyAll();
}

bool DizEvozidizInternal::isUsedOnThisThread() const {
  return std::find(usesOnThisThread.begin(), usesOnThisThread.end(), this) != usesOnThisThread.end();
}

void DizEvozidizInternal::allowUses() {
  platform::MutexLock lock(shared_->usesMutex);
  shared_->usable = this;
}

void DizEvozidizInternal::endUses() {
  platform::MutexLock lock(shared_->usesMutex);
  shared_->usable = nullptr;
  while (shared_->uses > 0) shared_->usesEnded.wait(shared_->usesMutex);
}

bool DizEvozidizInternal::isOnSnapshotQueue() const {
  return platform::DispatchQueue::getSpecificCurrent(&isOnSnapshotQueueKey_) != nullptr;
}

bool DizEvozidizInternal::isOnWriteQueue() const {
  return platform::DispatchQueue::getSpecificCurrent(&isOnWriteQueueKey_) != nullptr;
}

template <class F>
auto DizEvozidizInternal::onSnapshotQueue(F&& f) const {
  if (isOnSnapshotQueue()) return f();
  return snapshotQueue_->sync(f);
}

// ---------------------------------------------------------------------------------------------
// Opening, configuration, tables (on the creating thread, before any block can use the handle)

// Remembers the failing result code of the current step; false.
bool DizEvozidizInternal::failedWith(int resultCode) {
  openResultCode_ = resultCode;
  return false;
}

DizEvozidizInternal::OpenOutcome DizEvozidizInternal::openConfigureCreate(bool isNewFile) {
  openResultCode_ = SQLITE_OK;
  OpenOutcome outcome = OpenOutcome::Opened;
  {
    // Nothing else can reach the handle yet; the lock is what the handle's rule asks for.
    platform::MutexLock lock(shared_->handleMutex);
    if (!openDatabase()) {
      outcome = OpenOutcome::Failed;
    } else if (!isNewFile && !checkFormatVersion()) {
      outcome = openResultCode_ == SQLITE_OK ? OpenOutcome::NewerFormat : OpenOutcome::Failed;
    } else if (!configureDatabase(isNewFile) || !createTables()) {
      outcome = OpenOutcome::Failed;
    }
  }
  if (outcome == OpenOutcome::Failed && meansCorruption(openResultCode_)) outcome = OpenOutcome::Corrupt;
  // A damaged file's WAL goes aside with it; a newer version's stays as that version left it.
  if (outcome != OpenOutcome::Opened)
    closeOwnHandle(outcome == OpenOutcome::Corrupt || outcome == OpenOutcome::NewerFormat);
  return outcome;
}

void DizEvozidizInternal::closeOwnHandle(bool keepWal) {
  platform::MutexLock lock(shared_->handleMutex);
  if (!shared_->db) return;
  if (keepWal) {
    int off = 0;
    if (sqlite3_db_config(shared_->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off) != SQLITE_OK)
      DIZ_DB_LOG_ERROR("%@: Error keeping the WAL at close: %s", sqlite3_errmsg(shared_->db));
  }
  const int rc = sqlite3_close(shared_->db);
  if (rc != SQLITE_OK) DIZ_DB_LOG_ERROR("%@: Error in sqlite_close: %d %s", rc, sqlite3_errmsg(shared_->db));
  shared_->db = nullptr;
  shared_->formatVersionRead.reset();
}

bool DizEvozidizInternal::openDatabase() {
  sqlite3*& db = shared_->db;
  shared_->formatVersionRead.reset();
  const int rc = sqlite3_open_v2(openName().c_str(), &db, openFlags(),
                                 ownVfsShimName_.empty() ? nullptr : ownVfsShimName_.c_str());
  if (rc != SQLITE_OK) {
    if (db) {
      DIZ_DB_LOG_ERROR("%@: Error opening database: %d %s", rc, sqlite3_errmsg(db));
      sqlite3_close(db);
      db = nullptr;
    } else {
      DIZ_DB_LOG_ERROR("%@: Error opening database: %d", rc);
    }
    return failedWith(rc);
  }
  // Before the first statement: a lock held elsewhere is waited for, never taken for damage.
  installBusyHandling(*shared_);
  return true;
}

// An existing file must not be newer than this code: opening would configure and then write a
// layout it does not know. Such a file is refused and left untouched.
bool DizEvozidizInternal::checkFormatVersion() {
  sqlite3* db = shared_->db;
  int version = 0;
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA user_version;", -1, &statement, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) version = sqlite3_column_int(statement, 0);
  }
  sqlite3_finalize(statement);
  if (rc != SQLITE_ROW) {
    DIZ_DB_LOG_ERROR("%@: Error fetching user_version: %d %s", rc, sqlite3_errmsg(db));
    return failedWith(sqlite3_extended_errcode(db));
  }
  shared_->formatVersionRead = version;
  if (version <= DizEvozidizSchemaVersion) return true;
  DIZ_DB_LOG_ERROR(
      "%@: Database file format version %d is newer than this version of the store supports (%d); the file was "
      "not opened and was left as it is. (name=%@)",
      version, DizEvozidizSchemaVersion, platform::lastPathComponent(databasePath_));
  return false;
}

bool DizEvozidizInternal::configureDatabase(bool isNewFile) {
  sqlite3* db = shared_->db;
  auto exec = [&](const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); };
  int rc;
  if (isNewFile && options_.pragmaPageSize > 0) {
    rc = exec(platform::format("PRAGMA page_size = %ld;", static_cast<long>(options_.pragmaPageSize)));
    if (rc != SQLITE_OK) DIZ_DB_LOG_ERROR("%@: Error setting PRAGMA page_size: %d %s", rc, sqlite3_errmsg(db));
  }
  // A file opened immutable stays as it is, in whatever mode.
  rc = opensImmutable_ ? SQLITE_OK : exec("PRAGMA journal_mode = WAL;");
  if (rc != SQLITE_OK) {
    DIZ_DB_LOG_ERROR("%@: Error setting PRAGMA journal_mode: %d %s", rc, sqlite3_errmsg(db));
    return failedWith(sqlite3_extended_errcode(db));
  }
  if (isNewFile) {
    rc = exec("PRAGMA auto_vacuum = FULL; VACUUM;");
    if (rc != SQLITE_OK) DIZ_DB_LOG_ERROR("%@: Error setting PRAGMA auto_vacuum: %d %s", rc, sqlite3_errmsg(db));
  }
  // The own handle only checkpoints. Its syncs guard commits that the connections synced; with
  // their syncs off there is nothing for them to guard.
  rc = exec(options_.pragmaSynchronous == 0 ? "PRAGMA synchronous = OFF;" : "PRAGMA synchronous = NORMAL;");
  if (rc != SQLITE_OK) DIZ_DB_LOG_ERROR("%@: Error setting PRAGMA synchronous: %d %s", rc, sqlite3_errmsg(db));
  rc = exec(platform::format("PRAGMA journal_size_limit = %ld;", static_cast<long>(options_.pragmaJournalSizeLimit)));
  if (rc != SQLITE_OK) DIZ_DB_LOG_ERROR("%@: Error setting PRAGMA journal_size_limit: %d %s", rc, sqlite3_errmsg(db));
  if (options_.pragmaMMapSize > 0) {
    rc = exec(platform::format("PRAGMA mmap_size = %ld;", static_cast<long>(options_.pragmaMMapSize)));
    if (rc != SQLITE_OK) DIZ_DB_LOG_ERROR("%@: Error setting PRAGMA mmap_size: %d %s", rc, sqlite3_errmsg(db));
  }
  // Checkpoints are the database's own (asyncCheckpoint).
  sqlite3_wal_autocheckpoint(db, 0);
  return true;
}

bool DizEvozidizInternal::createTables() {
  sqlite3* db = shared_->db;
  const struct {
    const char* sql;
    const char* failure;
  } steps[] = {
      {kCreateDiz2, "%@: Failed creating 'diz2' table: %d %s"},
      {kCreateDatabase2, "%@: Failed creating 'database2' table: %d %s"},
      {kCreateIndex, "%@: Failed creating index on 'database2' table: %d %s"},
  };
  for (const auto& step : steps) {
    const int rc = sqlite3_exec(db, step.sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      DIZ_DB_LOG_ERROR(step.failure, rc, sqlite3_errmsg(db));
      return failedWith(sqlite3_extended_errcode(db));
    }
  }
  return true;
}

// The main file and its "-wal" and "-shm" companions move or go together: stale WAL frames left
// behind would otherwise be replayed into the fresh database made at the same path. Only called
// for a file SQLite reported corrupt or not a database; a directory is never moved or removed.
bool DizEvozidizInternal::applyCorruptAction(std::string* copyPath, std::optional<std::int64_t> action) {
  const std::int64_t corruptAction = action.value_or(options_.corruptAction);
  platform::FileManager& files = platform::FileManager::defaultManager();
  const std::string companions[] = {"-wal", "-shm"};

  if (files.isDirectory(databasePath_)) {
    DIZ_DB_LOG_ERROR("%@: Not touching a directory at the database path: %@", databasePath_);
    return false;
  }

  if (corruptAction == DizEvozidizCorruptActionRename) {
    const std::string target = freeDamagedCopyPath(databasePath_);
    platform::ErrorPtr error;
    if (!files.moveItem(databasePath_, target, &error)) {
      DIZ_DB_LOG_ERROR("%@: Error renaming corrupt database file: (%@ -> %@) %@",
                       platform::lastPathComponent(databasePath_), platform::lastPathComponent(target), error);
      return false;
    }
    for (const std::string& suffix : companions) {
      const std::string from = databasePath_ + suffix;
      if (!files.fileExists(from)) continue;
      // A WAL that holds no byte has nothing to keep: it goes, rather than beside the copy under the
      // name of its WAL.
      struct stat info = {};
      if (suffix == "-wal" && ::stat(from.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0 &&
          files.removeItem(from, &error))
        continue;
      if (files.moveItem(from, target + suffix, &error)) continue;
      DIZ_DB_LOG_ERROR("%@: Error renaming corrupt database file: (%@ -> %@) %@", platform::lastPathComponent(from),
                       platform::lastPathComponent(target + suffix), error);
      // A companion that stays behind must not survive into the new database.
      if (!files.removeItem(from, &error)) {
        DIZ_DB_LOG_ERROR("%@: Error deleting corrupt database file: %@", error);
        return false;
      }
    }
    if (copyPath) *copyPath = target;
    return true;
  }

  if (corruptAction == DizEvozidizCorruptActionDelete) {
    platform::ErrorPtr error;
    if (!files.removeItem(databasePath_, &error)) {
      DIZ_DB_LOG_ERROR("%@: Error deleting corrupt database file: %@", error);
      return false;
    }
    for (const std::string& suffix : companions) {
      const std::string path = databasePath_ + suffix;
      if (files.fileExists(path) && !files.removeItem(path, &error)) {
        DIZ_DB_LOG_ERROR("%@: Error deleting corrupt database file: %@", error);
        return false;
      }
    }
    return true;
  }

  // Fail, and any action this code does not know: never destroy the user's data on a guess.
  if (corruptAction != DizEvozidizCorruptActionFail)
    DIZ_DB_LOG_ERROR("%@: Unknown corrupt action (%ld); leaving the file untouched", static_cast<long>(corruptAction));
  return false;
}

DizEvozidizInternal::UnmatchedWal DizEvozidizInternal::setUnmatchedWalAside() {
  platform::FileManager& files = platform::FileManager::defaultManager();
  const std::string copy = freeDamagedCopyPath(databasePath_);
  // The file as found, before anything opens it: no handle of this process holds it yet.
  if (std::optional<std::string> failure = copyFileBytes(databasePath_, copy)) {
    DIZ_DB_LOG_ERROR("%@: Error copying the database file to %@: %@", copy, *failure);
    return UnmatchedWal::Failed;
  }
  // The file on its own, as the copy holds it: an older copy of a sound file is sound.
  auto removeCopy = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      platform::ErrorPtr error;
      if (files.fileExists(copy + suffix) && !files.removeItem(copy + suffix, &error))
        DIZ_DB_LOG_ERROR("%@: Error removing %@: %@", copy + suffix, error);
    }
  };
  const bool sound = passesQuickCheckAlone(copy);
  for (const char* suffix : {"-wal", "-shm"}) {
    // What SQLite made beside the copy while it checked it (an empty WAL; gone when it closed).
    platform::ErrorPtr error;
    if (files.fileExists(copy + suffix)) files.removeItem(copy + suffix, &error);
  }
  if (!sound) {
    removeCopy();
    return UnmatchedWal::FileDamaged;
  }
  // The WAL is moved only while still nobody else has the file open (another process that opened
  // it meanwhile uses the WAL and shared memory).
  if (openedElsewhere(databasePath_)) {
    removeCopy();
    return UnmatchedWal::HeldElsewhere;
  }
  // The WAL goes beside the copy under a name SQLite never reads with it: opened by any SQLite
  // program, the copy is the file as found, not a mix of it and the WAL's pages.
  const std::string wal = databasePath_wal();
  if (files.fileExists(wal)) {
    platform::ErrorPtr error;
    if (!files.moveItem(wal, unmatchedWalPath(copy), &error)) {
      DIZ_DB_LOG_ERROR("%@: Error moving %@ beside %@: %@", platform::lastPathComponent(wal), copy, error);
      // Left beside the file, the WAL would be opened with it: nothing is opened, and the file
      // stays as it was found, the WAL too.
      removeCopy();
      return UnmatchedWal::Failed;
    }
  }
  // The shared memory only indexes the WAL gone (SQLite makes it anew from a WAL); kept beside the
  // copy, it would only look like the copy's.
  platform::ErrorPtr error;
  if (files.fileExists(databasePath_shm()) && !files.removeItem(databasePath_shm(), &error))
    DIZ_DB_LOG_ERROR("%@: Error removing %@: %@", databasePath_shm(), error);
  unmatchedWalCopyPath_ = copy;
  return UnmatchedWal::SetAside;
}

std::string DizEvozidiz::unmatchedWalPath(std::string_view copyPath) {
  return std::string(copyPath) + ".wal-of-another-copy";
}

std::string DizEvozidizInternal::keepWalApartFromCopy(const std::string& copy) {
  const std::string wal = copy + "-wal";
  const std::string apart = unmatchedWalPath(copy);
  if (::access(wal.c_str(), F_OK) != 0) return apart;
  if (::rename(wal.c_str(), apart.c_str()) == 0) return apart;
  DIZ_DB_LOG_ERROR("%@: Error renaming %@ to %@: %s", wal, apart, std::strerror(errno));
  return wal;
}

bool DizEvozidizInternal::passesQuickCheckAlone(const std::string& path) {
  sqlite3* db = nullptr;
  bool whole = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &statement, nullptr);
    if (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) whole = columnText(statement, 0) == "ok";
    if (rc != SQLITE_ROW) DIZ_DB_LOG_WARN("%@: %@ fails its check: %d %s", path, rc, sqlite3_errmsg(db));
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return whole;
}

bool DizEvozidizInternal::passesQuickCheck() {
  platform::MutexLock lock(shared_->handleMutex);
  sqlite3* db = shared_->db;
  if (!db) return false;
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &statement, nullptr);
  bool whole = false;
  if (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) whole = columnText(statement, 0) == "ok";
  if (rc != SQLITE_ROW) DIZ_DB_LOG_ERROR("%@: Error checking the database file: %d %s", rc, sqlite3_errmsg(db));
  sqlite3_finalize(statement);
  return whole;
}

bool DizEvozidizInternal::passesFullCheck() {
  platform::MutexLock lock(shared_->handleMutex);
  sqlite3* db = shared_->db;
  if (!db) return false;
  sqlite3_stmt* statement = nullptr;
  // The first fault found is enough.
  int rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check(1);", -1, &statement, nullptr);
  bool whole = false;
  std::string verdict;
  if (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
    verdict = columnText(statement, 0);
    whole = verdict == "ok";
  }
  if (rc != SQLITE_ROW) DIZ_DB_LOG_ERROR("%@: Error checking the database file: %d %s", rc, sqlite3_errmsg(db));
  if (rc == SQLITE_ROW && !whole) DIZ_DB_LOG_ERROR("%@: The database file fails its check: %@", verdict);
  sqlite3_finalize(statement);
  return whole;
}

void DizEvozidizInternal::checkFileAfterStart() {
  std::shared_ptr<Shared> shared = shared_;
  {
    platform::MutexLock lock(shared->fullCheckMutex);
    ++shared->fullChecksRunning;
  }
  DIZ_DB_LOG_WARN("%@: The database file is checked in the background (name=%@)",
                  platform::lastPathComponent(databasePath_));
  platform::DispatchQueue::global(platform::DispatchPriority::Background)->async([shared] {
    // A handle of its own, read-only and through SQLite (which keeps this process's locks on the file
    // when it closes), interrupted when the database is released.
    sqlite3* db = nullptr;
    std::string verdict;
    int rc = sqlite3_open_v2(shared->databasePath.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    int off = 0;
    if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off);
    auto check = [&](const char* sql) {
      sqlite3_stmt* statement = nullptr;
      rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
      if (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) verdict = columnText(statement, 0);
      sqlite3_finalize(statement);
    };
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db, kOwnHandleBusyTimeoutMilliseconds);
      sqlite3_progress_handler(
          db, 1000,
          [](void* context) {
            return static_cast<Shared*>(context)->releasing.load(std::memory_order_acquire) ? 1 : 0;
          },
          shared.get());
      check("PRAGMA integrity_check(1);");
      // Damaged pages are left to the reads that meet them (see create()): only a file whose pages
      // are whole and whose tables and indexes disagree is recorded here.
      if (rc == SQLITE_ROW && verdict != "ok") {
        const std::string full = verdict;
        check("PRAGMA quick_check(1);");
        verdict = rc == SQLITE_ROW && verdict == "ok" ? full : "ok";
      }
    }
    sqlite3_close(db);
    const bool interrupted = shared->releasing.load(std::memory_order_acquire);
    const bool damaged = rc == SQLITE_ROW && verdict != "ok";
    // Either the release waits for this use, or it began first and this finds the database gone.
    std::optional<DatabaseUse> use;
    if (damaged) use.emplace(shared);
    {
      platform::MutexLock lock(shared->fullCheckMutex);
      --shared->fullChecksRunning;
      shared->fullCheckEnded.notifyAll();
    }
    if (damaged) {
      // A mix of two copies' pages: told and recorded, so that the next start sets the file aside and
      // carries its rows into a new one.
      DIZ_DB_LOG_ERROR("%@: The database file fails its check after the start: %@ (name=%@)", verdict,
                       platform::lastPathComponent(shared->databasePath));
      if (*use) (*use)->noteDamagedFile();
    } else if (rc != SQLITE_ROW && !interrupted) {
      DIZ_DB_LOG_WARN("%@: The database file could not be checked after the start: %d %s (name=%@)", rc,
                      sqlite3_errstr(rc), platform::lastPathComponent(shared->databasePath));
    }
  });
}

void DizEvozidizInternal::salvageFromCopy(const std::string& copyPath) {
  DizEvozidizDamagedFileSalvage salvage;
  {
    platform::MutexLock lock(shared_->handleMutex);
    salvage = salvageRows(copyPath, shared_->db);
  }
  dropDamagedValues(salvage);
  std::string counts;
  for (const auto& [collection, rows] : salvage.rowsByCollection)
    counts +=
        platform::format("%@%@: %llu", counts.empty() ? "" : ", ", collection, static_cast<unsigned long long>(rows));
  DIZ_DB_LOG_ERROR(
      "%@: Carried the readable rows of the damaged file %@ into the new one (%@; %llu unreadable "
      "stretches%@)",
      platform::lastPathComponent(copyPath), counts.empty() ? std::string("no rows") : counts,
      static_cast<unsigned long long>(salvage.unreadableStretches),
      std::string(salvage.copyReadable ? "" : "; the copy could not be read"));
  damagedFileSalvage_ = std::move(salvage);
}

// ---------------------------------------------------------------------------------------------
// Start-up: upgrade and prepare (snapshot queue, holding the handle mutex)

void DizEvozidizInternal::startUp(const std::shared_ptr<Shared>& shared) {
  {
    platform::MutexLock lock(shared->handleMutex);
    if (shared->db) {  // else released before it started
      upgradeTable(*shared);
      prepare(*shared);
      learnFileAtStart(*shared);
    }
  }
  releaseOpeningLock(*shared);
}

void DizEvozidizInternal::releaseOpeningLock(Shared& shared) {
  platform::MutexLock lock(shared.openingLockMutex);
  shared.openingLock.release();
}

bool DizEvozidizInternal::getUserVersion(sqlite3* db, int& version) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA user_version;", -1, &statement, nullptr);
  if (rc != SQLITE_OK) {
    DIZ_DB_LOG_ERROR("%@: Error creating pragma user_version statement! %d %s", rc, sqlite3_errmsg(db));
    return false;
  }
  rc = sqlite3_step(statement);
  bool ok = rc == SQLITE_ROW;
  if (ok)
    version = sqlite3_column_int(statement, 0);
  else
    DIZ_DB_LOG_ERROR("%@: Error fetching user_version: %d %s", rc, sqlite3_errmsg(db));
  sqlite3_finalize(statement);
  return ok;
}

void DizEvozidizInternal::upgradeTable(Shared& shared) {
  sqlite3* db = shared.db;
  int version = 0;
  // The opening read it through this handle, which holds the opening lock since: no other store
  // upgrades the file meanwhile.
  if (shared.formatVersionRead) {
    version = *shared.formatVersionRead;
    shared.formatVersionRead.reset();
  } else if (!getUserVersion(db, version)) {
    return;
  }
  auto storeVersion = [&](int v) {
    const int rc =
        sqlite3_exec(db, platform::format("PRAGMA user_version = %d;", v).c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) DIZ_DB_LOG_ERROR("%@: Error setting user_version: %d %s", rc, sqlite3_errmsg(db));
  };
  if (version == 0) {  // a new file
    storeVersion(DizEvozidizSchemaVersion);
    version = DizEvozidizSchemaVersion;
  }
  while (version < DizEvozidizSchemaVersion) {
    bool (*step)(Shared&) = nullptr;
    if (version == 1) step = &DizEvozidizInternal::upgradeTable_1_2;
    if (version == 2) step = &DizEvozidizInternal::upgradeTable_2_3;
    if (!step) {
      DIZ_DB_LOG_WARN("%@: Missing upgrade method: %@", platform::format("upgradeTable_%d_%d", version, version + 1));
      ++version;
      continue;
    }
    if (!step(shared)) {
      DIZ_DB_LOG_ERROR("%@: Error upgrading database (%@)", platform::lastPathComponent(shared.databasePath));
      return;
    }
    ++version;
    storeVersion(version);
  }
}

bool DizEvozidizInternal::upgradeTable_1_2(Shared& shared) {
  const int rc = sqlite3_exec(shared.db, "DROP TABLE IF EXISTS \"diz\"", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) DIZ_DB_LOG_ERROR("%@: Failed dropping 'diz' table: %d %s", rc, sqlite3_errmsg(shared.db));
  return true;
}

bool DizEvozidizInternal::upgradeTable_2_3(Shared& shared) {
  sqlite3* db = shared.db;
  int rc = sqlite3_exec(db,
                        "INSERT INTO \"database2\" (\"collection\", \"key\", \"data\", \"metadata\") SELECT "
                        "\"collection\", \"key\", \"data\", \"metadata\" FROM \"database\";",
                        nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    DIZ_DB_LOG_ERROR("%@: Error migrating 'database' to 'database2': %d %s", rc, sqlite3_errmsg(db));
    return false;
  }
  rc = sqlite3_exec(db, "DROP TABLE IF EXISTS \"database\"", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    DIZ_DB_LOG_ERROR("%@: Failed dropping 'database' table: %d %s", rc, sqlite3_errmsg(db));
    return false;
  }
  return true;
}

std::uint64_t DizEvozidizInternal::readSnapshot(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT \"data\" FROM \"diz2\" WHERE \"extension\" = ? AND \"key\" = ?;", -1,
                              &statement, nullptr);
  if (rc != SQLITE_OK) {
    DIZ_DB_LOG_ERROR("%@: %@: Error creating statement: %d %s", "readSnapshot", rc, sqlite3_errmsg(db));
    return 0;
  }
  sqlite3_bind_text(statement, 1, "", 0, SQLITE_STATIC);
  sqlite3_bind_text(statement, 2, "snapshot", 8, SQLITE_STATIC);
  std::uint64_t result = 0;
  rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW)
    result = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
  else if (rc == SQLITE_ERROR)
    DIZ_DB_LOG_ERROR("%@: Error executing 'readSnapshot': %d %s", rc, sqlite3_errmsg(db));
  sqlite3_finalize(statement);
  return result;
}

void DizEvozidizInternal::prepare(Shared& shared) {
  sqlite3* db = shared.db;
  int rc = sqlite3_exec(db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) DIZ_DB_LOG_ERROR("%@: Error in '%@': %d %s", "prepare", rc, sqlite3_errmsg(db));

  shared.snapshot = readSnapshot(db);
  // What sqlite_version() answers on any handle: the library's, asked without a statement.
  shared.sqliteVersion = sqlite3_libversion();
  shared.pageSize.store(static_cast<std::uint64_t>(pragma("page_size", db)), std::memory_order_relaxed);

  sqlite3_stmt* statement = nullptr;
  rc = sqlite3_prepare_v2(db, "SELECT DISTINCT \"extension\" FROM \"diz2\";", -1, &statement, nullptr);
  if (rc != SQLITE_OK) {
    DIZ_DB_LOG_ERROR("%@: %@: Error creating statement: %d %s", "prepare", rc, sqlite3_errmsg(db));
  } else {
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      std::string name = columnText(statement, 0);
      if (!name.empty()) shared.previouslyRegisteredExtensionNames.push_back(std::move(name));
    }
    shared.previouslyRegisteredExtensionNamesPending = !shared.previouslyRegisteredExtensionNames.empty();
    if (rc != SQLITE_DONE) DIZ_DB_LOG_ERROR("%@: %@: Error in statement: %d %s", "prepare", rc, sqlite3_errmsg(db));
    sqlite3_finalize(statement);
  }

  rc = sqlite3_exec(db, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) DIZ_DB_LOG_ERROR("%@: Error in '%@': %d %s", "prepare", rc, sqlite3_errmsg(db));
}

// ---------------------------------------------------------------------------------------------
// Accessors

std::string DizEvozidizInternal::sqliteVersion() const {
  return onSnapshotQueue([this] { return shared_->sqliteVersion; });
}

std::uint64_t DizEvozidizInternal::pageSize() const {
  return onSnapshotQueue([this] { return shared_->pageSize.load(std::memory_order_relaxed); });
}

std::uint64_t DizEvozidizInternal::snapshot() const {
  return onSnapshotQueue([this] { return shared_->snapshot; });
}

std::vector<std::string> DizEvozidizInternal::previouslyRegisteredExtensionNames() const {
  return onSnapshotQueue([this] { return shared_->previouslyRegisteredExtensionNames; });
}

std::vector<std::shared_ptr<DizEvozidizConnectionState>>& DizEvozidizInternal::connectionStatesOnSnapshotQueue() {
  assertOnSnapshotQueue();
  return shared_->connectionStates;
}

const std::deque<DizPublishedChangeset>& DizEvozidizInternal::changesetsOnSnapshotQueue() const {
  assertOnSnapshotQueue();
  return shared_->changesets;
}

void DizEvozidizInternal::setSnapshotOnSnapshotQueue(std::uint64_t snapshot) {
  assertOnSnapshotQueue();
  shared_->snapshot = snapshot;
}

void DizEvozidizInternal::setLongLivedReadTransactionOnSnapshotQueue(DizEvozidizConnectionState& state,
                                                                     bool longLived) {
  assertOnSnapshotQueue();
  if (state.longLivedReadTransaction == longLived) return;
  state.longLivedReadTransaction = longLived;
  shared_->longLivedReaders.fetch_add(longLived ? 1 : -1, std::memory_order_relaxed);
  shared_->longLivedMoves.fetch_add(1, std::memory_order_release);
}

void DizEvozidizInternal::addConnectionState(std::shared_ptr<DizEvozidizConnectionState> state) {
  onSnapshotQueue([&] {
    if (state->longLivedReadTransaction) {
      shared_->longLivedReaders.fetch_add(1, std::memory_order_relaxed);
      shared_->longLivedMoves.fetch_add(1, std::memory_order_release);
    }
    shared_->connectionStates.push_back(std::move(state));
  });
}

void DizEvozidizInternal::removeConnectionState(const DizEvozidizConnectionHooks* connection) {
  onSnapshotQueue([&] {
    auto& states = shared_->connectionStates;
    for (auto it = states.begin(); it != states.end(); ++it) {
      if ((*it)->connectionIdentity == connection) {
        setLongLivedReadTransactionOnSnapshotQueue(**it, false);
        // What it was to take at the end of a read transaction is nobody's to run now.
        if ((*it)->changesetsOwedFrom) takeOwedChangesets(**it, UINT64_MAX);
        states.erase(it);
        return;
      }
    }
  });
}

DizEvozidizConnectionDefaults DizEvozidizInternal::connectionDefaults() const {
  return internalQueue_->sync([&] { return connectionDefaults_; });
}

#define DIZ_DEFAULTS_ACCESSORS(Type, Getter, Setter, Field, FieldSetter)      \
  Type DizEvozidizInternal::Getter() const {                                  \
    return internalQueue_->sync([&] { return connectionDefaults_.Field(); }); \
  }                                                                           \
  void DizEvozidizInternal::Setter(Type value) {                              \
    internalQueue_->sync([&] { connectionDefaults_.FieldSetter(value); });    \
  }

DIZ_DEFAULTS_ACCESSORS(bool, defaultObjectCacheEnabled, setDefaultObjectCacheEnabled, objectCacheEnabled,
                       setObjectCacheEnabled)
DIZ_DEFAULTS_ACCESSORS(std::uint64_t, defaultObjectCacheLimit, setDefaultObjectCacheLimit, objectCacheLimit,
                       setObjectCacheLimit)
DIZ_DEFAULTS_ACCESSORS(bool, defaultMetadataCacheEnabled, setDefaultMetadataCacheEnabled, metadataCacheEnabled,
                       setMetadataCacheEnabled)
DIZ_DEFAULTS_ACCESSORS(std::uint64_t, defaultMetadataCacheLimit, setDefaultMetadataCacheLimit, metadataCacheLimit,
                       setMetadataCacheLimit)
DIZ_DEFAULTS_ACCESSORS(std::int64_t, defaultObjectPolicy, setDefaultObjectPolicy, objectPolicy, setObjectPolicy)
DIZ_DEFAULTS_ACCESSORS(std::int64_t, defaultMetadataPolicy, setDefaultMetadataPolicy, metadataPolicy, setMetadataPolicy)

#undef DIZ_DEFAULTS_ACCESSORS

// ---------------------------------------------------------------------------------------------
// Utilities

std::string DizEvozidiz::quotedIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::int64_t DizEvozidizInternal::pragma(std::string_view name, sqlite3* db) {
  if (name.empty()) return -1;
  // "schema.pragma" keeps its dot; each part is quoted on its own.
  std::string quoted;
  if (const std::size_t dot = name.find('.'); dot != std::string_view::npos)
    quoted = quotedIdentifier(name.substr(0, dot)) + "." + quotedIdentifier(name.substr(dot + 1));
  else
    quoted = quotedIdentifier(name);
  const std::string sql = "PRAGMA " + quoted + ";";
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  if (rc != SQLITE_OK) {
    DIZ_DB_LOG_ERROR("%@: %@: Error creating statement! %d %s", "pragma:using:", rc, sqlite3_errmsg(db));
    return -1;
  }
  std::int64_t result = -1;
  rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW)
    result = sqlite3_column_int64(statement, 0);
  else if (rc != SQLITE_DONE)
    DIZ_DB_LOG_ERROR("%@: %@: Error executing statement! %d %s", "pragma:using:", rc, sqlite3_errmsg(db));
  sqlite3_finalize(statement);
  return result;
}

bool DizEvozidizInternal::tableExists(std::string_view table, sqlite3* db) {
  if (table.empty()) return false;
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", -1,
                              &statement, nullptr);
  if (rc != SQLITE_OK) {
    DIZ_DB_LOG_ERROR("%@: %@: Error creating statement! %d %s", "tableExists:using:", rc, sqlite3_errmsg(db));
    return false;
  }
  sqlite3_bind_text(statement, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
  bool exists = false;
  rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW)
    exists = sqlite3_column_int64(statement, 0) > 0;
  else
    DIZ_DB_LOG_ERROR("%@: %@: Error executing statement! %d %s", "tableExists:using:", rc, sqlite3_errmsg(db));
  sqlite3_finalize(statement);
  return exists;
}

std::optional<std::vector<std::string>> DizEvozidizInternal::tableNamesUsing(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table';", -1, &statement, nullptr);
  if (rc != SQLITE_OK) {
    DIZ_DB_LOG_ERROR("%@: %@: Error creating statement! %d %s", "tableNamesUsing:", rc, sqlite3_errmsg(db));
    return std::nullopt;
  }
  std::vector<std::string> names;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) names.push_back(columnText(statement, 0));
  if (rc != SQLITE_DONE)
    DIZ_DB_LOG_ERROR("%@: %@: Error executing statement! %d %s", "tableNamesUsing:", rc, sqlite3_errmsg(db));
  sqlite3_finalize(statement);
  return names;
}

std::optional<std::vector<std::string>> DizEvozidizInternal::columnNamesForTable(std::string_view table, sqlite3* db) {
  if (table.empty()) return std::nullopt;
  const std::string sql = "PRAGMA table_info(" + quotedIdentifier(table) + ");";
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  if (rc != SQLITE_OK) {
    DIZ_DB_LOG_ERROR("%@: %@: Error creating statement! %d %s", "columnNamesForTable:using:", rc, sqlite3_errmsg(db));
    return std::nullopt;
  }
  std::vector<std::string> names;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) names.push_back(columnText(statement, 1));
  if (rc != SQLITE_DONE)
    DIZ_DB_LOG_ERROR("%@: %@: Error executing statement! %d %s", "columnNamesForTable:using:", rc, sqlite3_errmsg(db));
  sqlite3_finalize(statement);
  return names;
}

std::optional<std::map<std::string, std::string>> DizEvozidizInternal::columnNamesAndAffinityForTable(
    std::string_view table, sqlite3* db) {
  if (table.empty()) return std::nullopt;
  const std::string sql = "PRAGMA table_info(" + quotedIdentifier(table) + ");";
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  if (rc != SQLITE_OK) {
    DIZ_DB_LOG_ERROR("%@: %@: Error creating statement! %d %s", "columnNamesAndAffinityForTable:using:", rc,
                     sqlite3_errmsg(db));
    return std::nullopt;
  }
  std::map<std::string, std::string> columns;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) columns[columnText(statement, 1)] = columnText(statement, 2);
  if (rc != SQLITE_DONE)
    DIZ_DB_LOG_ERROR("%@: %@: Error executing statement! %d %s", "columnNamesAndAffinityForTable:using:", rc,
                     sqlite3_errmsg(db));
  sqlite3_finalize(statement);
  return columns;
}

std::string DizEvozidiz::pragmaValueForSynchronous(std::int64_t value) {
  switch (value) {
    case 0:
      return "OFF";
    case 1:
      return "NORMAL";
    case 2:
      return "FULL";
    default:
      return "UNKNOWN";
  }
}

std::string DizEvozidiz::pragmaValueForAutoVacuum(std::int64_t value) {
  switch (value) {
    case 0:
      return "NONE";
    case 1:
      return "FULL";
    case 2:
      return "INCREMENTAL";
    default:
      return "UNKNOWN";
  }
}

namespace {

void postClosedNotification(platform::ValueDictionary userInfo) {
  platform::NotificationCenter::defaultCenter()->postOnMainQueueAsync(platform::Notification::make(
      std::string(DizEvozidizClosedNotification), nullptr, platform::Value(std::move(userInfo))));
}

}  // namespace
