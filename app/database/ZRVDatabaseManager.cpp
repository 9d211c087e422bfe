#include "app/database/ZRVDatabaseManager.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <set>
#include <system_error>
#include <tuple>

#include "DizEvozidiz/DizEvozidizConnection.h"
#include "DizEvozidiz/Extensions/SecondaryIndex/DizEvozidizSecondaryIndexTransaction.h"
#include "DizEvozidiz/Extensions/Views/DizEvozidizViewTransaction.h"
#include "DizEvozidiz/Utilities/DizEvozidizQuery.h"
#include "app/database/ZRVDatabaseManagerInternal.h"
#include "app/model/ZRVEvent.h"
#include "app/model/ZRVSyncableObject.h"
#include "model/MFModel.h"
#include "platform/codecs/keyed_archiver.h"
#include "platform/dispatch/dispatch.h"
#include "platform/runtime/format.h"
#include "platform/services/files.h"
#include "platform/system/locks.h"
#include "platform/system/process.h"
#include "platform/system/this_thread.h"
#include "platform/system/thread_safety.h"

using platform::ErrorPtr;
using platform::Value;
using zrv_detail::databaseLog;
using zrv_detail::isFolderMoved;
using zrv_detail::kManagerClassName;
using zrv_detail::traceOperation;

namespace {

// Both connections keep up to this many objects and no metadata (the application stores none).
constexpr std::uint64_t kObjectCacheLimit = 400;

// True on a thread while it reads the events listed for the manager to hold (learnListedObjects):
// an object a newer version wrote that it meets reads as nothing, and is left to the reads that
// meet it in use (as damage is, on that connection).
thread_local bool learningListedEvents = false;

// Marks the running thread as reading the events listed while it lives.
struct LearningListedEvents {
  LearningListedEvents() { learningListedEvents = true; }
  ~LearningListedEvents() { learningListedEvents = false; }
  LearningListedEvents(const LearningListedEvents&) = delete;
  LearningListedEvents& operator=(const LearningListedEvents&) = delete;
};

ErrorPtr makeError(std::int64_t code, std::string description, const ErrorPtr& underlying = nullptr) {
  platform::ValueDictionary info;
  info.set(std::string(platform::kLocalizedDescriptionKey), Value(std::move(description)));
  if (underlying) info.set(std::string(platform::kUnderlyingErrorKey), Value(underlying));
  return platform::Error::make(std::string(ZRVDatabaseManagerErrorDomain), code, Value(std::move(info)));
}

void fail(platform::ErrorPtr* error, ErrorPtr made) {
  databaseLog(ZRVLogType::Error, "%{public}@ - %{public}@ : %{public}@", kManagerClassName, "setupDatabase",
              made->localizedDescription());
  if (error) *error = std::move(made);
}

// The SQLite result code under a store error: a transaction's (DizEvozidizSQLiteResultCodeKey) or
// the one of the SQLite error underneath an opening's. SQLITE_OK when none is known.
int sqliteResultCode(const ErrorPtr& storeError) {
  if (!storeError) return 0;
  const Value& code = storeError->userInfo()[DizEvozidizSQLiteResultCodeKey];
  if (code.isNumber()) return static_cast<int>(code.asInt64());
  if (storeError->domain() == DizEvozidizSQLiteErrorDomain) return static_cast<int>(storeError->code());
  auto underlying = storeError->userInfo()[platform::kUnderlyingErrorKey].as<platform::Error>();
  return underlying && underlying != storeError ? sqliteResultCode(underlying) : 0;
}

// Whether a store error says the data file is damaged (SQLITE_CORRUPT, SQLITE_NOTADB).
bool isDamage(const ErrorPtr& storeError) {
  const int code = sqliteResultCode(storeError) & 0xFF;
  return code == 11 || code == 26;
}

// Whether the store refused a file because a newer version wrote it (the error, or one under it).
bool wasWrittenByNewerVersion(const ErrorPtr& storeError) {
  for (ErrorPtr error = storeError; error; error = error->underlyingError()) {
    if (error->domain() == DizEvozidizStoreErrorDomain && error->code() == DizEvozidizOpenErrorNewerFormat) return true;
    if (error->underlyingError() == error) break;
  }
  return false;
}

// Whether the file system holding `folder` has next to no room left: SQLite answers a full disk
// with a plain I/O error where it grows its shared-memory or journal files.
bool diskIsFull(const std::filesystem::path& folder) {
  struct statvfs info = {};
  if (folder.empty() || ::statvfs(folder.c_str(), &info) != 0) return false;
  constexpr unsigned long long kRoomNeeded = 64 * 1024;
  return static_cast<unsigned long long>(info.f_bavail) * info.f_frsize < kRoomNeeded;
}

// Whether stored bytes that read as no object are damaged rather than a newer version's: their
// archive does not read at all (an overflow page written over, bytes cut short), or its root is of a
// class this version knows that refused it for another reason than a newer version of itself. A
// root of a class this version does not know is taken for one a newer version added.
bool isDamagedArchive(const std::string&, std::span<const std::uint8_t> bytes) {
  const auto root = platform::KeyedUnarchiver::peekRootObject(bytes, MFModelVersionKey);
  if (!root) return true;
  if (!platform::Class::named(root->className)) return false;
  return !MFModel::isArchiveOfNewerVersion(bytes);
}

// Whether stored bytes are those of an event being added (the blank row "+" stores for the
// editor), which is none of the user's events until it is saved.
bool isEventBeingAdded(std::span<const std::uint8_t> bytes) {
  auto event = platform::KeyedUnarchiver::unarchivedObject(bytes).as<ZRVEvent>();
  return event && event->state() == ZRVEventStateAdding;
}

// The events the events view lists that are the user's: every one but those being added (as the
// summary counts them). Those are counted through the events index, which reads no row of the
// events: the count at the start must not be the read that meets a damaged page before anyone
// listens for the damage (the first read of the list tells it).
std::uint64_t usersEventsInView(DizEvozidizReadTransaction& transaction, DizEvozidizViewTransaction& view) {
  const std::uint64_t all = view.numberOfItemsInAllGroups();
  std::uint64_t adding = 0;
  auto index = std::dynamic_pointer_cast<DizEvozidizSecondaryIndexTransaction>(transaction.ext(ZRVEventsIndexName));
  if (index && index->getNumberOfRows(&adding, DizEvozidizQuery::queryWithFormat(
                                                   "WHERE state = ?", Value(std::uint64_t(ZRVEventStateAdding)))))
    return all > adding ? all - adding : 0;
  // Without the index (its registration failed, logged): those being added sort first in the
  // active group.
  adding = 0;
  const std::string active(ZRVEventsActiveGroup);
  const std::uint64_t inActive = view.numberOfItemsInGroup(active);
  while (adding < inActive) {
    auto event = view.objectAtIndex(adding, active).as<ZRVEvent>();
    if (!event || event->state() != ZRVEventStateAdding) break;
    ++adding;
  }
  return all - adding;
}

// A system error's text as part of a sentence ("permission denied").
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string ZRVDatabaseManager::reasonForUser(const platform::ErrorPtr& storeError,
                                              const std::filesystem::path& folder) {
  if (wasWrittenByNewerVersion(storeError)) return std::string(ZRVNewerVersionReason);
  if (isFolderMoved(storeError)) return std::string(ZRVFolderMovedReason);
  const int code = sqliteResultCode(storeError);
  switch (code & 0xFF) {
    case 13:  // SQLITE_FULL
      return "the disk is full";
    case 8:  // SQLITE_READONLY
      if (diskIsFull(folder)) return "the disk is full";
      return "the data file cannot be written (it, or its folder, is read-only)";
    case 11:  // SQLITE_CORRUPT
    case 26:  // SQLITE_NOTADB
      return "the data file is damaged";
    case 5:  // SQLITE_BUSY
    case 6:  // SQLITE_LOCKED
      return "another program kept the data file busy";
    case 3:   // SQLITE_PERM
    case 23:  // SQLITE_AUTH
      return "Zorvel is not allowed to use the data file";
    case 10:  // SQLITE_IOERR
      if (diskIsFull(folder)) return "the disk is full";
      return "the disk could not read or write the data file";
    case 14:  // SQLITE_CANTOPEN
      if (diskIsFull(folder)) return "the disk is full";
      return "the data file or its folder cannot be opened";
    default:
      if (diskIsFull(folder)) return "the disk is full";
      return "the data file refused the change";
  }
}

std::optional<ZRVDatabaseManager::UnwritableData> ZRVDatabaseManager::unwritableData() const {
  if (!database_) return std::nullopt;
  const std::filesystem::path file = database_->databasePath();
  const std::filesystem::path folder = file.parent_path();
  // As this process may write (its effective user and capabilities), not as its real user.
  auto writable = [](const std::filesystem::path& path) {
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
  };
  auto exists = [](const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
  };
  const std::filesystem::path wal = file.string() + "-wal";
  const std::filesystem::path shm = file.string() + "-shm";
  // SQLite writes the file and its WAL, through the shared memory; a folder it cannot write keeps
  // it from making those two where they are missing.
  std::optional<std::filesystem::path> blocking;
  for (const auto& path : {file, wal, shm})
    if (!blocking && exists(path) && !writable(path)) blocking = path;
  const bool folderWritable = writable(folder);
  if (!blocking && (folderWritable || (exists(wal) && exists(shm)))) return std::nullopt;
  // What the user is to make writable: the folder when it cannot be written either.
  if (!folderWritable) return UnwritableData{folder, true};
  return UnwritableData{*blocking, false};
}

// ---- Making the manager ----

ZRVDatabaseManager::ZRVDatabaseManager(ZRVDatabaseManagerSetup setup)
    : setup_(std::move(setup)), bundle_(setup_.bundle ? setup_.bundle : platform::Bundle::main()) {}

ZRVDatabaseManager::~ZRVDatabaseManager() {
  endListedObjectsRead();
  if (modifiedObserver_) platform::NotificationCenter::defaultCenter()->removeObserver(modifiedObserver_);
  if (damagedObserver_) platform::NotificationCenter::defaultCenter()->removeObserver(damagedObserver_);
  if (replacedObserver_) platform::NotificationCenter::defaultCenter()->removeObserver(replacedObserver_);
}

const ZRVDatabaseManager::Ptr& ZRVDatabaseManager::sharedInstance() {
  static platform::Mutex mutex;
  // Never destroyed: the manager lives until the process ends.
  static Ptr* instance = new Ptr;
  platform::MutexLock lock(mutex);
  if (!*instance) {
    ErrorPtr error;
    Ptr made = create({}, &error);
    if (!made) {
      const std::string reason = error ? error->localizedDescription() : "The database could not be opened.";
      platform::Exception::raise(ZRVDatabaseManagerException, reason);
    }
    *instance = std::move(made);
  }
  return *instance;
}

ZRVDatabaseManager::Ptr ZRVDatabaseManager::create(ZRVDatabaseManagerSetup setup, platform::ErrorPtr* error) {
  Ptr manager = platform::make<ZRVDatabaseManager>(std::move(setup));
  if (!manager->setupDatabase(error)) return nullptr;
  return manager;
}

DizEvozidizOptions ZRVDatabaseManager::storeOptions() {
  DizEvozidizOptions options;
  options.enableMultiProcessSupport = true;
  // Damage written into the file while Zorvel was closed is set aside at the start, its events
  // carried into a new file, rather than met by the list and left to a restart.
  options.setAsideFileDamagedWhileClosed = true;
  return options;
}

std::string ZRVDatabaseManager::executableName(const platform::Bundle& bundle) {
  const Value& name = bundle.objectForInfoDictionaryKey("CFBundleExecutable");
  if (name.isString()) {
    const std::string& text = name.asString();
    // A name that is not a single path component would put the database somewhere else entirely.
    if (!text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos) return text;
  }
  return platform::ProcessInfo::processName();
}

namespace {

// The folder of the database file: the setup's, else "<the user's data folder>/<executable name>".
std::filesystem::path dataFolder(const std::filesystem::path& given, const std::string& name) {
  if (!given.empty()) return given;
  return std::filesystem::path(platform::FileManager::defaultManager().applicationSupportDirectory()) / name;
}

std::filesystem::path databaseFileName(const std::string& name) { return name + "Database.sqlite"; }

}  // namespace

std::filesystem::path ZRVDatabaseManager::dataFilePath(const ZRVDatabaseManagerSetup& setup) {
  const platform::BundlePtr bundle = setup.bundle ? setup.bundle : platform::Bundle::main();
  const std::string name = executableName(*bundle);
  return dataFolder(setup.directory, name) / databaseFileName(name);
}

bool ZRVDatabaseManager::isDataFileLockedElsewhere(const ZRVDatabaseManagerSetup& setup) {
  return DizEvozidiz::isFileLockedElsewhere(dataFilePath(setup).string());
}

std::optional<std::filesystem::path> ZRVDatabaseManager::databasePath(platform::ErrorPtr* error) const {
  const std::string name = executableName(*bundle_);
  const std::filesystem::path directory = dataFolder(setup_.directory, name);
  ErrorPtr underlying;
  if (!platform::FileManager::defaultManager().createDirectory(directory, true, &underlying)) {
    std::string reason = "the system did not say why";
    if (underlying && underlying->domain() == platform::kPOSIXErrorDomain) {
      const int code = static_cast<int>(underlying->code());
      reason = code == ENOSPC ? std::string("the disk is full") : lowerFirst(std::generic_category().message(code));
    }
    if (error)
      *error = makeError(
          ZRVDatabaseManagerErrorDataFolder,
          platform::format("Zorvel cannot create its data folder \"%@\": %@.", directory.string(), reason), underlying);
    return std::nullopt;
  }
  return directory / databaseFileName(name);
}

// ---- Closures of the store ----

DizEvozidizSerializer ZRVDatabaseManager::databaseSerializer() {
  return [](const std::string&, const std::string&, const Value& object) {
    return platform::KeyedArchiver::archivedData(object);
  };
}

DizEvozidizDeserializer ZRVDatabaseManager::databaseDeserializer() {
  return [](const std::string&, const std::string&, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return Value();
    // Bytes that are no archive of a known class read as no object.
    Value object = platform::KeyedUnarchiver::unarchivedObject(bytes);
    if (auto syncable = object.as<ZRVSyncableObject>()) syncable->makeImmutable();
    return object;
  };
}

DizEvozidizPreSanitizer ZRVDatabaseManager::databasePreSanitizer() {
  return [](const std::string&, const std::string&, const Value& object) {
    if (auto syncable = object.as<ZRVSyncableObject>()) syncable->makeImmutable();
    return object;
  };
}

DizEvozidizPostSanitizer ZRVDatabaseManager::databasePostSanitizer() {
  return [](const std::string&, const std::string&, const Value& object) {
    if (auto syncable = object.as<ZRVSyncableObject>()) syncable->clearChangedProperties();
  };
}

// ---- Set-up ----

bool ZRVDatabaseManager::setupDatabase(platform::ErrorPtr* error) {
  traceOperation("setupDatabase");
  ErrorPtr pathError;
  std::optional<std::filesystem::path> path = databasePath(&pathError);
  if (!path) {
    fail(error, pathError);
    return false;
  }

  DizEvozidizClosures closures;
  closures.objectSerializer = closures.metadataSerializer = databaseSerializer();
  // An object a newer version of Zorvel wrote reads as nothing; that it was met is noted, and from
  // then on the store refuses every commit, on every connection (cloud sync's too).
  closures.objectDeserializer = closures.metadataDeserializer =
      [read = databaseDeserializer(), met = newerObjectMet_](const std::string& collection, const std::string& key,
                                                             std::span<const std::uint8_t> bytes) {
        Value object = read(collection, key, bytes);
        if (object.isNil() && !bytes.empty() && !learningListedEvents && MFModel::isArchiveOfNewerVersion(bytes))
          met->store(true, std::memory_order_release);
        return object;
      };
  closures.objectPreSanitizer = closures.metadataPreSanitizer = databasePreSanitizer();
  closures.objectPostSanitizer = closures.metadataPostSanitizer = databasePostSanitizer();
  DizEvozidizOptions options = setup_.options.value_or(storeOptions());
  options.writeRefusal = [met = newerObjectMet_]() -> std::optional<std::string> {
    if (!met->load(std::memory_order_acquire)) return std::nullopt;
    return std::string(ZRVNewerVersionReason);
  };
  options.valueIsDamaged = &isDamagedArchive;
  // The counts of a file put in place of the data file are those of the user's events, as the
  // summary counts them: not the blank row of an event being added.
  options.rowCounted = [](const std::string& collection, std::span<const std::uint8_t> bytes) {
    return collection != ZRVEventsCollection || !isEventBeingAdded(bytes);
  };
  // Of an event both the journal set aside at the start (the last saves of a run that did not end)
  // and the older copy of the file beside it hold, the newer stays, as when such a copy comes while
  // Zorvel runs: the journal's where it was saved later than the copy's.
  options.walVersionIsLater = [](const std::string& collection, const std::string&,
                                 std::span<const std::uint8_t> walBytes, std::span<const std::uint8_t> fileBytes) {
    if (collection != ZRVEventsCollection) return false;
    const auto saved = platform::KeyedUnarchiver::unarchivedObject(walBytes).as<ZRVEvent>();
    const auto there = platform::KeyedUnarchiver::unarchivedObject(fileBytes).as<ZRVEvent>();
    return saved && there && zrv_detail::savedLater(*saved, *there);
  };
  // A data file that holds nothing is damage where a count of its events or the pending reminders
  // say that it held some.
  const std::optional<EventCount> kept = keptEventCount(*path);
  std::error_code noFile;
  const bool existed = std::filesystem::exists(*path, noFile);
  options.fileHeldRows = [counted = kept && kept->events > 0, known = eventsKnownElsewhereOf(setup_),
                          folder = path->parent_path()] { return counted || (known && !known(folder).empty()); };
  // What an earlier version kept beside the file under the names it gave them is read as this
  // version's.
  adoptEarlierFiles(*path);
  ErrorPtr openError;
  database_ = DizEvozidiz::create(path->string(), std::move(closures), std::move(options), &openError);
  if (!database_) {
    // The store's own words (and its code) go to the log; the user reads the reason.
    databaseLog(ZRVLogType::Error, "%{public}@ - %{public}@ : the store did not open the file: %{public}@",
                kManagerClassName, "setupDatabase",
                openError ? openError->description() : std::string("no reason given"));
    fail(error, makeError(ZRVDatabaseManagerErrorOpen,
                          platform::format("Zorvel cannot open its data file \"%@\": %@.", path->string(),
                                           reasonForUser(openError, path->parent_path())),
                          openError));
    return false;
  }
  unwritableAtStart_ = unwritableData().has_value();
  if (!database_->unmatchedWalCopyPath().empty()) {
    unmatchedJournalCopy_ = database_->unmatchedWalCopyPath();
    databaseLog(ZRVLogType::Error,
                "%{public}@ - %{public}@ : the journal beside the data file was written over another copy of it; "
                "both were set aside as %{public}@",
                kManagerClassName, "setupDatabase", unmatchedJournalCopy_->string());
  }
  // A damaged file the store set aside while it opened, and how many events it held: the larger of
  // what the file still tells and the count kept beside it (a file cut short tells only what is
  // left of it).
  const auto& salvage = database_->damagedFileSalvage();
  if (salvage) {
    damagedFileCopy_ = salvage->copyPath;
    if (!salvage->lastRunPath.empty()) damagedFileLastRun_ = salvage->lastRunPath;
    damageUntold_.store(true, std::memory_order_release);
  }
  // The commit the file was at when it was opened, before this opening writes anything. A file the
  // opening made (there was none) has lost nothing it could tell.
  const std::optional<std::uint64_t> openedAt =
      salvage || !existed ? std::nullopt : std::optional<std::uint64_t>(database_->snapshot());

  // The background connection carries every write, the registrations first.
  backgroundDatabaseConnection_ = database_->newConnection();
  backgroundDatabaseConnection_->setName("ZRVDatabaseManager background");
  backgroundDatabaseConnection_->setObjectCacheLimit(kObjectCacheLimit);
  backgroundDatabaseConnection_->setMetadataCacheEnabled(false);

  // What came over from a damaged file: the user's events that read back (a row can be carried
  // whole while the bytes it holds are no longer an event; the blank row of an event being added is
  // none of the user's), and how many the file held, counted the same way.
  if (salvage) {
    std::uint64_t readable = 0;
    std::uint64_t adding = 0;
    backgroundDatabaseConnection_->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
      transaction.enumerateKeysAndObjectsInCollection(ZRVEventsCollection,
                                                      [&](const std::string&, const Value& object, bool&) {
                                                        auto event = object.as<ZRVEvent>();
                                                        if (!event) return;
                                                        ++(event->state() == ZRVEventStateAdding ? adding : readable);
                                                      });
    });
    recoveredEventCount_ = readable;
    // The file's own tell counts every row of its events, the one being added too.
    std::optional<std::uint64_t> told = salvage->rowsKnownInCollection(std::string(ZRVEventsCollection));
    if (told) told = *told > adding ? *told - adding : 0;
    if (told || kept) eventCountBeforeDamage_ = std::max(told.value_or(0), kept ? kept->events : 0);
  }

  registerViews();
  // Every extension of the store is registered before the start's first write: the store drops
  // the tables of an extension of an earlier run that is not registered again by the first commit
  // (cloud sync's queue of changes waiting for upload with them). The registration is queued on
  // the write queue now, and every write below waits for it.
  registerCloudKitExtension();

  // The last saves of a run that did not end, which only the WAL set aside holds, go into the file
  // once the views and cloud sync hear them, before the events are counted.
  std::vector<std::string> keptFromJournal;
  if (unmatchedJournalCopy_)
    if (const std::optional<DizEvozidizUnmatchedWalCarry> carry = database_->carryUnmatchedWalRows()) {
      auto events = [](const std::map<std::string, std::uint64_t>& rows) {
        const auto it = rows.find(std::string(ZRVEventsCollection));
        return it == rows.end() ? std::uint64_t(0) : it->second;
      };
      JournalCarry carried{events(carry->carriedRowsByCollection), events(carry->heldOtherwiseRowsByCollection),
                           std::nullopt, events(carry->keptFromWalRowsByCollection)};
      if (!carry->keptWalPath.empty()) carried.keptJournal = carry->keptWalPath;
      if (const auto it = carry->keptFromWalKeysByCollection.find(std::string(ZRVEventsCollection));
          it != carry->keptFromWalKeysByCollection.end())
        keptFromJournal = it->second;
      // The file is an older copy: what was deleted since it was made goes again.
      std::tie(carried.deletedAgain, carried.deletedChangedLater) = deleteAgainAtStart();
      databaseLog(ZRVLogType::Error,
                  "%{public}@ - %{public}@ : %{public}@ events only that journal held were carried into the data "
                  "file, %{public}@ edits saved after the file's version kept as saved, %{public}@ in the file's "
                  "version; the journal is %{public}@",
                  kManagerClassName, "setupDatabase", std::to_string(carried.carriedEvents),
                  std::to_string(carried.keptEdits), std::to_string(carried.otherVersions),
                  carried.keptJournal ? "kept as " + carried.keptJournal->string() : std::string("removed"));
      unmatchedJournalCarry_ = std::move(carried);
    }
  // The events counted against the count kept beside the file (cloud sync's registration writes
  // no event; the carry's events are counted as the file's).
  if (salvage) {
    if (eventCountBeforeDamage_) keepEventCount({*eventCountBeforeDamage_, std::nullopt, true, false});
  } else {
    checkEventCount(kept, openedAt);
  }
  // The rows left behind by new events saved into rows of their own are no edits an earlier run
  // left open (before the main connection first reads, and before any sync).
  dropEndedEdits();
  // An edit kept as the journal held it is the event as it was saved then: to cloud sync, an event
  // that did not change. It is queued whole for upload.
  if (!keptFromJournal.empty()) queueWholeForUpload(keptFromJournal);

  mainDatabaseConnection_ = database_->newConnection();
  mainDatabaseConnection_->setName("ZRVDatabaseManager main");
  mainDatabaseConnection_->setObjectCacheLimit(kObjectCacheLimit);
  mainDatabaseConnection_->setMetadataCacheEnabled(false);
  mainDatabaseConnection_->enableExceptionsForImplicitlyEndingLongLivedReadTransaction();
  mainDatabaseConnection_->beginLongLivedReadTransaction();

  std::weak_ptr<ZRVDatabaseManager> weakSelf = std::static_pointer_cast<ZRVDatabaseManager>(shared_from_this());
  modifiedObserver_ = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(DizEvozidizModifiedNotification), database_, nullptr,
      [weakSelf](const platform::NotificationPtr& notification) {
        if (auto self = weakSelf.lock()) self->dizEvozidizModified(notification);
      });
  damagedObserver_ = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(DizEvozidizDamagedFileNotification), database_, nullptr,
      [weakSelf](const platform::NotificationPtr&) {
        if (auto self = weakSelf.lock()) self->announceDamage({});
      });
  replacedObserver_ = platform::NotificationCenter::defaultCenter()->addObserver(
      std::string(DizEvozidizFileReplacedNotification), database_, nullptr,
      [weakSelf](const platform::NotificationPtr& notification) {
        if (auto self = weakSelf.lock()) self->fileReplaced(notification);
      });
  restoreUntoldReplacements();
  // The events listed, learnt once the start is done (nothing waits for them until a file is put in
  // place).
  platform::DispatchQueue::main()->async([weakSelf] {
    if (auto self = weakSelf.lock()) self->learnListedEvents();
  });

  if (salvage) {
    const std::uint64_t readable = recoveredEventCount_.value_or(0);
    if (eventCountBeforeDamage_ && *eventCountBeforeDamage_ > readable)
      eventsUntold_.store(*eventCountBeforeDamage_ - readable, std::memory_order_release);
    databaseLog(ZRVLogType::Error,
                "%{public}@ - %{public}@ : the database file was damaged and set aside as %{public}@; %{public}@ "
                "events (of %{public}@) were carried into the new file",
                kManagerClassName, "setupDatabase", salvage->copyPath, std::to_string(readable),
                eventCountBeforeDamage_ ? std::to_string(*eventCountBeforeDamage_) : std::string("an unknown number"));
    keepUntoldNotice();
  }
  // A draft an earlier run could not keep in the store (after the salvage, so that the editor
  // opened again finds it).
  loadDraftFile();
  return true;
}

// ---- Files an earlier version named otherwise ----

namespace {

// Where a file an earlier version kept beside the data file was named ("<data file>.replaced",
// "<data file>.draft"), each sitting beside the data file like one of SQLite's own files.
constexpr std::string_view kEarlierReplacementsSuffix = ".replaced";
constexpr std::string_view kEarlierDraftSuffix = ".draft";

// The lines of `text`, each ended by a newline.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) lines.push_back(text.substr(at, end - at) + "\n");
    at = end + 1;
  }
  return lines;
}

// Gives the file at `earlier` the name `now`: renamed where nothing is at `now`; otherwise
// `combine` makes one file of the two (an earlier version ran after this one had written its own),
// which goes to `now`, and the earlier one is removed. Logged where it could not be done: the
// earlier file then stays, read by no one but an earlier version.
void adoptEarlierFile(const std::filesystem::path& earlier, const std::filesystem::path& now,
                      const std::function<std::optional<platform::Bytes>(const std::filesystem::path& earlier,
                                                                         const std::filesystem::path& now)>& combine) {
  std::error_code unused;
  if (!std::filesystem::exists(earlier, unused)) return;
  platform::FileManager& files = platform::FileManager::defaultManager();
  ErrorPtr error;
  bool done = false;
  if (!std::filesystem::exists(now, unused)) {
    done = files.moveItem(earlier, now, &error);
  } else if (std::optional<platform::Bytes> both = combine(earlier, now)) {
    done = files.writeFileAtomically(now, *both, &error) && files.removeItem(earlier, &error);
  }
  if (!done)
    databaseLog(ZRVLogType::Error, "%{public}@ - %{public}@ : %{public}@ was not taken over as %{public}@: %{public}@",
                kManagerClassName, "setupDatabase", earlier.string(), now.string(),
                error ? error->localizedDescription() : std::string("it could not be read"));
}

}  // namespace

void ZRVDatabaseManager::adoptEarlierFiles(const std::filesystem::path& databaseFile) {
  platform::FileManager& files = platform::FileManager::defaultManager();
  // The replacements not yet told: every one of either record, the earlier record's after this
  // version's (it was written later), each once.
  adoptEarlierFile(databaseFile.string() + std::string(kEarlierReplacementsSuffix),
                   untoldReplacementsPath(databaseFile),
                   [&](const std::filesystem::path& earlier, const std::filesystem::path& now) {
                     const std::optional<platform::Bytes> first = files.readFile(now);
                     const std::optional<platform::Bytes> second = files.readFile(earlier);
                     if (!first || !second) return std::optional<platform::Bytes>();
                     std::vector<std::string> lines = linesOf(std::string(first->begin(), first->end()));
                     for (std::string& line : linesOf(std::string(second->begin(), second->end())))
                       if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
                     std::string text;
                     for (const std::string& line : lines) text += line;
                     return std::optional<platform::Bytes>(platform::Bytes(text.begin(), text.end()));
                   });
  // The draft: there is one, the one kept last.
  adoptEarlierFile(databaseFile.string() + std::string(kEarlierDraftSuffix), draftFilePath(databaseFile),
                   [&](const std::filesystem::path& earlier, const std::filesystem::path& now) {
                     std::error_code unknown;
                     const auto earlierTime = std::filesystem::last_write_time(earlier, unknown);
                     const auto nowTime = std::filesystem::last_write_time(now, unknown);
                     return unknown || nowTime >= earlierTime ? files.readFile(now) : files.readFile(earlier);
                   });
}

// ---- A damage notice not yet read ----

std::filesystem::path ZRVDatabaseManager::untoldNoticePath(const std::filesystem::path& databaseFile) {
  return databaseFile.string() + ".untold";
}

namespace {

// The lines of the record: "<name>\t<value>".
constexpr std::string_view kNoticeCopy = "copy";
constexpr std::string_view kNoticeLastRun = "lastRun";
constexpr std::string_view kNoticeRecovered = "recovered";
constexpr std::string_view kNoticeHeld = "held";

}  // namespace

void ZRVDatabaseManager::keepUntoldNotice() {
  if (!damagedFileCopy_) return;
  std::string text = std::string(kNoticeCopy) + "\t" + damagedFileCopy_->string() + "\n";
  if (damagedFileLastRun_) text += std::string(kNoticeLastRun) + "\t" + damagedFileLastRun_->string() + "\n";
  if (recoveredEventCount_) text += std::string(kNoticeRecovered) + "\t" + std::to_string(*recoveredEventCount_) + "\n";
  if (eventCountBeforeDamage_)
    text += std::string(kNoticeHeld) + "\t" + std::to_string(*eventCountBeforeDamage_) + "\n";
  ErrorPtr error;
  if (!platform::FileManager::defaultManager().writeFileAtomically(untoldNoticePath(database_->databasePath()),
                                                                   platform::Bytes(text.begin(), text.end()), &error))
    databaseLog(
        ZRVLogType::Error, "%{public}@ - %{public}@ : the damage notice was not kept for the next start: %{public}@",
        kManagerClassName, "setupDatabase", error ? error->localizedDescription() : std::string("no reason given"));
}

bool ZRVDatabaseManager::restoreUntoldNotice() {
  const std::filesystem::path path = untoldNoticePath(database_->databasePath());
  std::optional<platform::Bytes> bytes = platform::FileManager::defaultManager().readFile(path);
  if (!bytes) return false;
  std::optional<std::filesystem::path> copy, lastRun;
  std::optional<std::uint64_t> recovered, held;
  const std::string text(bytes->begin(), bytes->end());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, tab);
    const std::string_view value = line.substr(tab + 1);
    std::uint64_t number = 0;
    const bool isNumber =
        std::from_chars(value.data(), value.data() + value.size(), number).ec == std::errc() && !value.empty();
    if (name == kNoticeCopy) copy = std::string(value);
    if (name == kNoticeLastRun) lastRun = std::string(value);
    if (name == kNoticeRecovered && isNumber) recovered = number;
    if (name == kNoticeHeld && isNumber) held = number;
  }
  std::error_code gone;
  // The copies it names are what it tells of: without them it tells nothing true.
  if (!copy || !std::filesystem::exists(*copy, gone) || (lastRun && !std::filesystem::exists(*lastRun, gone))) {
    static_cast<void>(platform::FileManager::defaultManager().removeItem(path));  // stale; nothing else reads it
    return false;
  }
  damagedFileCopy_ = std::move(copy);
  damagedFileLastRun_ = std::move(lastRun);
  recoveredEventCount_ = recovered;
  eventCountBeforeDamage_ = held;
  return true;
}

// ---- The count before a damage ----

std::filesystem::path ZRVDatabaseManager::eventCountPath(const std::filesystem::path& databaseFile) {
  return databaseFile.string() + ".count";
}

namespace {

// The count kept beside a data file after the file had met damage that was not yet told.
constexpr std::string_view kUntold = "untold";
// The count kept beside a data file that holds fewer events than it (an older copy), not yet told;
// followed by kOther where the file holds another collection of events (read as "missing" alone by
// earlier versions).
constexpr std::string_view kMissing = "missing";
constexpr std::string_view kOther = " other";
// Each further line: "listed\t<uuid>", an event listed when the count was kept (earlier versions
// read the first line alone).
constexpr std::string_view kListed = "listed";

}  // namespace

std::optional<ZRVDatabaseManager::EventCount> ZRVDatabaseManager::keptEventCount(
    const std::filesystem::path& databaseFile) {
  std::optional<platform::Bytes> bytes = platform::FileManager::defaultManager().readFile(eventCountPath(databaseFile));
  if (!bytes) return std::nullopt;
  const std::string text(bytes->begin(), bytes->end());
  const char* const end = text.data() + text.size();
  EventCount kept;
  auto [next, failure] = std::from_chars(text.data(), end, kept.events);
  if (failure != std::errc() || next == text.data()) return std::nullopt;
  // "<events>", "<events> <commit>", "<events> untold" or "<events> missing", each ended by a newline.
  if (next != end && *next == ' ') {
    ++next;
    const std::string_view rest(next, std::size_t(end - next));
    if (rest.starts_with(kUntold)) {
      kept.untold = true;
    } else if (rest.starts_with(kMissing)) {
      kept.missing = true;
      kept.other = rest.substr(kMissing.size()).starts_with(kOther);
    } else {
      std::uint64_t snapshot = 0;
      const auto [after, bad] = std::from_chars(next, end, snapshot);
      if (bad != std::errc() || after == next) return std::nullopt;
      kept.snapshot = snapshot;
    }
  }
  const std::string prefix = std::string(kListed) + "\t";
  for (std::size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size();) {
    const std::size_t lineEnd = text.find('\n', at + 1);
    const std::string_view line(text.data() + at + 1, (lineEnd == std::string::npos ? text.size() : lineEnd) - at - 1);
    if (line.starts_with(prefix) && line.size() > prefix.size()) kept.listed.emplace_back(line.substr(prefix.size()));
    at = lineEnd;
  }
  return kept;
}

void ZRVDatabaseManager::keepEventCount(const EventCount& count) {
  platform::MutexLock lock(keptCountMutex_);
  std::string text = std::to_string(count.events);
  if (count.untold)
    text += " " + std::string(kUntold);
  else if (count.missing)
    text += " " + std::string(kMissing) + (count.other ? std::string(kOther) : std::string());
  else if (count.snapshot)
    text += " " + std::to_string(*count.snapshot);
  text += "\n";
  // The events listed now (a file that still lacks what was counted keeps those of the count it
  // lacks them against).
  std::vector<std::string> listed = listedSample_;
  if (count.missing && !count.listed.empty())
    listed = count.listed;
  else if (count.missing && lastKeptCount_ && lastKeptCount_->missing)
    listed = lastKeptCount_->listed;
  for (const std::string& uuid : listed) text += std::string(kListed) + "\t" + uuid + "\n";
  ErrorPtr error;
  if (!platform::FileManager::defaultManager().writeFileAtomically(eventCountPath(database_->databasePath()),
                                                                   platform::Bytes(text.begin(), text.end()), &error)) {
    databaseLog(ZRVLogType::Error, "%{public}@ - %{public}@ : the count of events was not kept: %{public}@",
                kManagerClassName, "recordEventCount",
                error ? error->localizedDescription() : std::string("no reason given"));
    lastKeptCount_.reset();
    return;
  }
  lastKeptCount_ = count;
  lastKeptCount_->listed = listed;
}

std::optional<ZRVDatabaseManager::EventCount> ZRVDatabaseManager::countEvents() const {
  std::optional<EventCount> counted;
  backgroundDatabaseConnection_->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    // The view's groups know how many events they hold: nothing is read to count them.
    auto view = std::dynamic_pointer_cast<DizEvozidizViewTransaction>(transaction.ext(ZRVEventsViewName));
    if (!view) return;
    const std::uint64_t events = usersEventsInView(transaction, *view);
    if (!transaction.hasMetCorruption()) counted = EventCount{events, backgroundDatabaseConnection_->snapshot(), false};
  });
  return counted;
}

void ZRVDatabaseManager::checkEventCount(const std::optional<EventCount>& kept, std::optional<std::uint64_t> openedAt) {
  const std::optional<EventCount> counted = countEvents();
  if (!counted) return;
  // Fewer events than counted, with no commit since the count (or a loss not yet told): events went
  // missing from the file.
  const bool fewer = openedAt && kept && kept->events > counted->events &&
                     (kept->untold || kept->missing || (kept->snapshot && *openedAt <= *kept->snapshot));
  const std::string what = kept ? platform::format("it lists %@ events where %@ were counted before",
                                                   std::to_string(counted->events), std::to_string(kept->events))
                                : std::string();
  // The file made from a damaged one at an earlier start whose notice the user never read (its
  // record is removed only once it is read): that notice, shown again as it was (the file in use is
  // sound, and the copy it names holds the damaged bytes), whether or not every event came over.
  // Not where the count tells events missing from the file: that notice is its own, and reading it
  // ends this one too.
  if ((!kept || !kept->missing) && restoreUntoldNotice()) {
    eventsUntold_.store(kept && kept->events > counted->events ? kept->events - counted->events : 0,
                        std::memory_order_release);
    databaseLog(ZRVLogType::Error,
                "%{public}@ - %{public}@ : the notice of the damaged file set aside as %{public}@ was not read; it "
                "is shown again (%{public}@)",
                kManagerClassName, "setupDatabase", damagedFileCopy_->string(),
                what.empty() ? std::string("no count was kept beside the file") : what);
    damageUntold_.store(true, std::memory_order_release);
    // A count an earlier version kept as told meanwhile holds it untold again.
    if (!kept || !kept->untold) keepCounted(*counted, false);
    return;
  }
  // A file that is not the one the count was taken of (fewer events, another commit, or one whose
  // notice was not read yet): what it lacks of the events the pending reminders name says whether
  // it is an older copy of it or another collection of events altogether (a copy from another
  // computer), whatever the number of its commits.
  std::optional<RemindedEvents> reminded;
  const bool notCounted =
      openedAt && kept && !kept->untold && (fewer || kept->missing || !kept->snapshot || *kept->snapshot != *openedAt);
  if (notCounted) reminded = remindedEventsInFile();
  // Found so at an earlier start whose notice was not read: the reminders that start kept are those
  // the file lacks, beside those its own events have had since.
  if (reminded && kept->missing && kept->other) reminded->known = reminded->lacking;
  // The events listed when the count was kept: a file that holds events but none or few of them
  // holds other events, whether or not any of them had reminders.
  std::uint64_t listedLacking = 0;
  if (notCounted && !kept->listed.empty())
    backgroundDatabaseConnection_->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
      for (const std::string& uuid : kept->listed)
        if (!transaction.hasObjectForKey(uuid, ZRVEventsCollection)) ++listedLacking;
    });
  const std::uint64_t listed = notCounted ? kept->listed.size() : 0;
  const bool another =
      (reminded && reminded->known > 0 && reminded->lacking == reminded->known) ||
      EventsMissing{counted->events, kept->events, 0, 0, listed, listedLacking}.isAnotherCollection() ||
      (notCounted && kept->missing && kept->other && counted->events > 0);
  if (fewer || another) {
    // SQLite reads the file whole: the events are not in it (an older copy put back, its last
    // commits lost, or another collection). It stays in use; the count keeps the missing events,
    // and the reminders stay, until the user is told.
    eventsUntold_.store(kept->events > counted->events ? kept->events - counted->events : 0, std::memory_order_release);
    databaseLog(ZRVLogType::Error,
                "%{public}@ - %{public}@ : the data file holds %{public}@ than counted: %{public}@; it lacks "
                "%{public}@ of the %{public}@ events of the pending reminders",
                kManagerClassName, "setupDatabase",
                std::string(another ? "another collection of events" : "fewer events (an older copy?)"), what,
                std::to_string(reminded ? reminded->lacking : 0), std::to_string(reminded ? reminded->known : 0));
    eventsMissingFromFile_ = EventsMissing{counted->events,
                                           kept->events,
                                           reminded ? reminded->known : 0,
                                           reminded ? reminded->lacking : 0,
                                           listed,
                                           another && listed > 0 && !kept->listed.empty() ? listedLacking : 0};
    // Found so at an earlier start, the events it lacks then are those it lacks now.
    if (another && !eventsMissingFromFile_->isAnotherCollection()) {
      eventsMissingFromFile_->listed = std::max<std::uint64_t>(listed, 1);
      eventsMissingFromFile_->listedLacking = eventsMissingFromFile_->listed;
    }
    damageUntold_.store(true, std::memory_order_release);
    keepEventCount({kept->events, std::nullopt, false, true, another, kept->listed});
    return;
  }
  if (!kept || kept->untold || kept->missing || kept->events != counted->events || kept->snapshot != counted->snapshot)
    keepEventCount(*counted);
}

std::optional<ZRVDatabaseManager::RemindedEvents> ZRVDatabaseManager::remindedEventsInFile() const {
  const auto known = eventsKnownElsewhereOf(setup_);
  if (!known) return std::nullopt;
  const std::set<std::string> events = known(std::filesystem::path(database_->databasePath()).parent_path());
  RemindedEvents reminded{events.size(), 0};
  backgroundDatabaseConnection_->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    for (const std::string& event : events)
      if (!transaction.hasObjectForKey(event, ZRVEventsCollection)) ++reminded.lacking;
  });
  return reminded;
}

void ZRVDatabaseManager::damageTold() {
  if (!damageUntold_.exchange(false, std::memory_order_acq_rel)) return;
  eventsUntold_.store(0, std::memory_order_release);
  recordEventCount();
  ErrorPtr error;
  const std::filesystem::path notice = untoldNoticePath(database_->databasePath());
  std::error_code unused;
  if (std::filesystem::exists(notice, unused) && !platform::FileManager::defaultManager().removeItem(notice, &error))
    databaseLog(ZRVLogType::Error, "%{public}@ - %{public}@ : the read damage notice stays beside the file: %{public}@",
                kManagerClassName, "damageTold",
                error ? error->localizedDescription() : std::string("no reason given"));
}

void ZRVDatabaseManager::recordEventCount() {
  if (!database_ || !backgroundDatabaseConnection_) return;
  const std::optional<EventCount> counted = countEvents();
  // A count short of rows the file could not give back would understate a later loss.
  if (counted) keepCounted(*counted, false);
}

std::optional<ZRVDatabaseManager::EventCount> ZRVDatabaseManager::countEventsOnMainConnection() const {
  std::optional<EventCount> counted;
  mainDatabaseConnection_->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    auto view = std::dynamic_pointer_cast<DizEvozidizViewTransaction>(transaction.ext(ZRVEventsViewName));
    if (!view) return;
    const std::uint64_t events = usersEventsInView(transaction, *view);
    if (!transaction.hasMetCorruption()) counted = EventCount{events, mainDatabaseConnection_->snapshot(), false};
  });
  return counted;
}

void ZRVDatabaseManager::keepCounted(const EventCount& counted, bool whenChanged) {
  // The events lost without a word to the user stay in it; what the user changed moves it.
  const std::uint64_t untold = eventsUntold_.load(std::memory_order_acquire);
  const bool notTold = untold > 0 || isDamageUntold();
  const EventCount kept{counted.events + untold, counted.snapshot, notTold && !eventsMissingFromFile_,
                        notTold && eventsMissingFromFile_.has_value(),
                        notTold && eventsMissingFromFile_ && eventsMissingFromFile_->isAnotherCollection()};
  if (whenChanged) {
    platform::MutexLock lock(keptCountMutex_);
    if (lastKeptCount_ && lastKeptCount_->events == kept.events && lastKeptCount_->untold == kept.untold &&
        lastKeptCount_->missing == kept.missing && lastKeptCount_->other == kept.other)
      return;
  }
  keepEventCount(kept);
}

void ZRVDatabaseManager::endOfRun() {
  ZORVEL_ASSERT_THREAD(platform::isMainThread(), "ZRVDatabaseManager ends its run on the main thread");
  if (!database_) return;
  recordEventCount();
  endListedObjectsRead();
  // The main connection's snapshot would keep the WAL's frames in use. (The notifications of the
  // commits it received meanwhile are the next move's: the interface is gone.)
  if (mainDatabaseConnection_) static_cast<void>(mainDatabaseConnection_->endLongLivedReadTransaction());
  if (!database_->checkpointAndEmptyWal(kEndOfRunWait))
    databaseLog(ZRVLogType::Error,
                "%{public}@ - %{public}@ : the WAL's commits were not all put into the data file before the end",
                kManagerClassName, "endOfRun");
}

// ---- The defaults of managers whose setup names none ----

namespace {

platform::Mutex defaultsLock;
std::function<DizEvozidizCloudKitPtr()> defaultFactory ZORVEL_GUARDED_BY(defaultsLock);
std::function<std::set<std::string>(const std::filesystem::path&)> defaultEventsKnownElsewhere
    ZORVEL_GUARDED_BY(defaultsLock);

}  // namespace

void ZRVDatabaseManager::setDefaultCloudKitExtensionFactory(std::function<DizEvozidizCloudKitPtr()> factory) {
  platform::MutexLock lock(defaultsLock);
  defaultFactory = std::move(factory);
}

void ZRVDatabaseManager::setDefaultEventsKnownElsewhere(
    std::function<std::set<std::string>(const std::filesystem::path&)> known) {
  platform::MutexLock lock(defaultsLock);
  defaultEventsKnownElsewhere = std::move(known);
}

std::function<std::set<std::string>(const std::filesystem::path&)> ZRVDatabaseManager::eventsKnownElsewhereOf(
    const ZRVDatabaseManagerSetup& setup) {
  if (setup.eventsKnownElsewhere) return setup.eventsKnownElsewhere;
  platform::MutexLock lock(defaultsLock);
  return defaultEventsKnownElsewhere;
}

// ---- Cloud sync extension ----

void ZRVDatabaseManager::registerCloudKitExtension() {
  traceOperation("registerCloudKitExtension");
  std::function<DizEvozidizCloudKitPtr()> factory = setup_.cloudKitExtension;
  if (!factory) {
    platform::MutexLock lock(defaultsLock);
    factory = defaultFactory;
  }
  if (!factory) return;
  cloudKitExtension_ = factory();
  if (!cloudKitExtension_) return;
  // Nothing is uploaded before the cloud manager has released all three.
  cloudKitExtension_->suspendWithCount(3);
  // On the store's registration connection, not the background one: the registration takes its
  // connection while it holds the write queue, and the launch's first writes hold the background
  // connection while they wait for the write queue. Through one connection both waited for ever
  // (now and then, at a start after a run cut off), and the program never showed its panel.
  database_->asyncRegisterExtension(
      cloudKitExtension_, "cloud_kit",
      [](bool ready) {
        if (!ready)
          databaseLog(ZRVLogType::Error, "%{public}@ - %{public}@ : registering cloud kit extension error",
                      kManagerClassName, "registerCloudKitExtension");
      },
      platform::DispatchQueue::global());
}

void ZRVDatabaseManager::queueWholeForUpload(const std::vector<std::string>& keys) {
  std::size_t queued = 0;
  const bool written = write("queueWholeForUpload", [&](DizEvozidizReadWriteTransaction& transaction) {
    queued = 0;
    std::set<std::string> done;
    for (const std::string& key : keys) {
      if (!done.insert(key).second) continue;
      auto stored = transaction.objectForKey(key, ZRVEventsCollection).as<ZRVEvent>();
      if (!stored) continue;  // deleted since
      auto event = std::static_pointer_cast<ZRVEvent>(stored->copy());
      for (const std::string& cloudKey : event->allCloudProperties())
        if (const std::optional<std::string> local = event->localKeyForCloudKey(cloudKey)) {
          event->willChangeValueForKey(*local);
          event->didChangeValueForKey(*local);
        }
      transaction.setObject(platform::Value(event), key, ZRVEventsCollection);
      ++queued;
    }
  });
  databaseLog(written ? ZRVLogType::Info : ZRVLogType::Error,
              "%{public}@ - %{public}@ : %{public}@ events kept as a journal held them %{public}@ for upload",
              kManagerClassName, "queueWholeForUpload", std::to_string(written ? queued : keys.size()),
              written ? "queued" : "could not be queued");
}

// ---- After every commit ----

void ZRVDatabaseManager::learnListedEvents() {
  ZORVEL_ASSERT_THREAD(platform::isMainThread(), "ZRVDatabaseManager learns the listed events on the main thread");
  if (!mainDatabaseConnection_) return;
  // What was learnt of the file listed until now is not that of this one.
  ++listedLearning_;
  listedObjects_.clear();
  listedObjectsKnown_ = false;
  std::set<std::string> listed;
  bool read = false;
  mainDatabaseConnection_->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    for (const std::string& key : transaction.allKeysInCollection(ZRVEventsCollection)) listed.insert(key);
    read = !transaction.hasMetCorruption();
  });
  if (!read) {
    listedEvents_.reset();
    return;
  }
  listedEvents_ = std::move(listed);
  keepListedSample();
  learnListedObjects(listedLearning_, std::vector<std::string>(listedEvents_->begin(), listedEvents_->end()));
}

void ZRVDatabaseManager::learnListedObjects(std::uint64_t learning, std::vector<std::string> keys) {
  ZORVEL_ASSERT_THREAD(platform::isMainThread(), "ZRVDatabaseManager learns the listed events on the main thread");
  if (keys.empty()) {
    listedObjectsKnown_ = true;
    return;
  }
  // A batch at a time, the last keys first, so that the file in use is never held by one long read.
  constexpr std::size_t kBatch = 200;
  const std::size_t from = keys.size() > kBatch ? keys.size() - kBatch : 0;
  std::vector<std::string> batch(std::make_move_iterator(keys.begin() + std::ptrdiff_t(from)),
                                 std::make_move_iterator(keys.end()));
  keys.resize(from);
  // A connection of its own, made once the start is done, that leaves what it meets to the reads in
  // use: reading every event must not be what first meets a damaged row or an object of a newer
  // version (the start reads no event).
  if (!learningConnection_) {
    learningConnection_ = database_->newConnection();
    learningConnection_->setName("ZRVDatabaseManager learning");
    learningConnection_->setObjectCacheEnabled(false);
    learningConnection_->setMetadataCacheEnabled(false);
    learningConnection_->setNotesDamage(false);
  }
  auto read = std::make_shared<std::vector<std::pair<std::string, std::shared_ptr<ZRVEvent>>>>();
  std::weak_ptr<ZRVDatabaseManager> weakSelf = std::static_pointer_cast<ZRVDatabaseManager>(shared_from_this());
  learningConnection_->asyncReadWithBlock(
      [read, batch = std::move(batch)](DizEvozidizReadTransaction& transaction) {
        const LearningListedEvents reading;
        for (const std::string& key : batch)
          if (auto event = transaction.objectForKey(key, ZRVEventsCollection).as<ZRVEvent>())
            read->emplace_back(key, std::move(event));
      },
      [weakSelf, learning, read, rest = std::move(keys)]() mutable {
        auto self = weakSelf.lock();
        if (!self || learning != self->listedLearning_ || !self->listedEvents_) return;
        // The batch may be older than the main connection's commit, or newer: a key the main
        // connection no longer lists is not taken, nor one it read since (followListedEvents).
        for (auto& [key, event] : *read)
          if (self->listedEvents_->contains(key)) self->listedObjects_.try_emplace(key, std::move(event));
        if (rest.empty())
          self->listedObjectsKnown_ = true;
        else
          self->learnListedObjects(learning, std::move(rest));
      },
      platform::DispatchQueue::main());
}

void ZRVDatabaseManager::endListedObjectsRead() {
  if (!learningConnection_) return;
  // Behind the batch under way on its queue (one at a time: the next is asked for on the main
  // thread): a program that ends now ends with none of its reads running.
  try {
    learningConnection_->readWithBlock([](DizEvozidizReadTransaction&) {});
  } catch (const platform::Exception& exception) {
    databaseLog(ZRVLogType::Error, "%{public}@ - %{public}@ : %{public}@", kManagerClassName, "endListedObjectsRead",
                std::string(exception.what()));
  }
}

void ZRVDatabaseManager::followListedEvents(const std::vector<platform::NotificationPtr>& notifications) {
  if (notifications.empty()) return;
  // Another file put in place, or every row removed: learnt anew.
  const bool external = std::any_of(notifications.begin(), notifications.end(), [](const auto& notification) {
    const Value& info = notification ? notification->userInfo() : Value();
    return info["modifiedExternally"].isBool() && info["modifiedExternally"].asBool();
  });
  if (external || DizEvozidizConnection::didClearAllCollectionsInNotifications(notifications) ||
      DizEvozidizConnection::didClearCollection(std::string(ZRVEventsCollection), notifications)) {
    if (listedEvents_) learnListedEvents();
    return;
  }
  // The events these commits removed are noted (also before the listed ones are learnt).
  bool changed = false;
  std::vector<std::string> deleted;
  mainDatabaseConnection_->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
    DizEvozidizConnection::enumerateChangedKeysInCollection(
        std::string(ZRVEventsCollection), notifications, [&](const std::string& key, bool&) {
          const bool held = transaction.hasObjectForKey(key, ZRVEventsCollection);
          // Removed by the commit itself: a row the file in use lacks may be one another file put in
          // place since never held. (Not the blank row of a new event whose add ended, nor one
          // deleteEvent noted already.)
          const auto known = listedObjects_.find(key);
          const bool blank =
              known != listedObjects_.end() && known->second && known->second->state() == ZRVEventStateAdding;
          const bool removed =
              !held && DizEvozidizConnection::didRemoveKey(key, std::string(ZRVEventsCollection), notifications);
          if (removed && !blank && deletionsNoted_.erase(key) == 0) deleted.push_back(key);
          if (!listedEvents_) return;
          // A row the commit saved stays listed where the file in use lacks it: the store moved to
          // another file put in place before this commit was followed, and that replacement is told
          // against what Zorvel listed until then (the lists are learnt anew after it).
          changed |= held || !removed ? listedEvents_->insert(key).second : listedEvents_->erase(key) > 0;
          // The event as this commit left it (the list reads it too): a row that does not read is
          // not known.
          auto event = held ? transaction.objectForKey(key, ZRVEventsCollection).as<ZRVEvent>() : nullptr;
          if (event)
            listedObjects_.insert_or_assign(key, std::move(event));
          else
            listedObjects_.erase(key);
        });
  });
  noteDeletedEvents(deleted);
  if (changed) keepListedSample();
}

void ZRVDatabaseManager::keepListedSample() {
  std::vector<std::string> sample;
  for (auto it = listedEvents_->begin(); it != listedEvents_->end() && sample.size() < kListedSampleSize; ++it)
    sample.push_back(*it);
  platform::MutexLock lock(keptCountMutex_);
  listedSample_ = std::move(sample);
}

void ZRVDatabaseManager::dizEvozidizModified(const platform::NotificationPtr& notification) {
  ZORVEL_ASSERT_THREAD(platform::isMainThread(), "ZRVDatabaseManager moves the main connection on the main thread");
  auto center = platform::NotificationCenter::defaultCenter();
  const platform::ObjectPtr self = shared_from_this();
  center->post(std::string(UIDatabaseConnectionWillUpdateNotification), self);
  std::vector<platform::NotificationPtr> notifications = mainDatabaseConnection_->beginLongLivedReadTransaction();
  // The commit this is the notification of (each commit's is posted, in order; the main connection
  // is at the newest one or later now).
  if (notification) followListedEvents({notification});
  // The count is that of the newest commit before anything shows it: a run cut off after it still
  // tells a later damage how many events there were.
  if (const std::optional<EventCount> counted = countEventsOnMainConnection()) keepCounted(*counted, true);
  // An open edit the connection no longer holds (a file put in place or written over without it,
  // its carrying refused, its rows damaged) stays shown: the list takes it with the move (a list
  // read again whole) or right after it.
  const bool openEditUnstored = keepOpenEditShown();
  platform::ValueArray changes;
  changes.reserve(notifications.size());
  for (auto& notification : notifications) changes.push_back(Value(std::move(notification)));
  platform::ValueDictionary userInfo;
  userInfo.set(std::string(UIDatabaseConnectionChangeNotificationsKey), Value(std::move(changes)));
  center->post(std::string(UIDatabaseConnectionDidUpdateNotification), self, Value(std::move(userInfo)));
  if (openEditUnstored) center->post(std::string(ZRVDatabaseManagerUnstoredEventDidChangeNotification), self);
}

// ---- Shared by the operations ----

bool ZRVDatabaseManager::hasMetObjectsOfANewerVersion() const {
  return newerObjectMet_->load(std::memory_order_acquire);
}

bool ZRVDatabaseManager::write(std::string_view operation, std::string_view userAction,
                               const std::function<void(DizEvozidizReadWriteTransaction&)>& block,
                               platform::ErrorPtr* refusal, std::string_view event, platform::ErrorPtr* storeError) {
  ErrorPtr error;
  // The store refuses a write to a row that does not read (a damaged page holds it) on its own and
  // commits the rest: the operation still did not do what it was asked.
  ErrorPtr rowsRefused;
  const auto run = [&](DizEvozidizReadWriteTransaction& transaction) {
    block(transaction);
    rowsRefused = transaction.refusedWritesError();
  };
  // Once an object of a newer version was met the block is not run at all; a transaction that
  // meets the first one itself is refused by the store's write refusal when it commits.
  bool committed = !hasMetObjectsOfANewerVersion() && backgroundDatabaseConnection_->readWriteWithBlock(run, &error);
  // Another data file was put in place: nothing went to the old one, and the store uses the new
  // one from now on. The same change goes to it.
  if (!committed && error && error->domain() == DizEvozidizErrorDomain &&
      error->code() == DizEvozidizErrorFileReplaced) {
    error = nullptr;
    rowsRefused = nullptr;
    committed = !hasMetObjectsOfANewerVersion() && backgroundDatabaseConnection_->readWriteWithBlock(run, &error);
  }
  // A write the store refused while it built an extension's tables the file lacked (a copy put in
  // place that never held them) is made once more: the store has built them by now.
  if (!committed && error && error->domain() == DizEvozidizErrorDomain &&
      error->code() == DizEvozidizErrorWriteFailed && !isDamage(error) && !database_->hasMetDamage()) {
    error = nullptr;
    rowsRefused = nullptr;
    committed = !hasMetObjectsOfANewerVersion() && backgroundDatabaseConnection_->readWriteWithBlock(run, &error);
  }
  if (committed) {
    // The data folder is where it was (again): its leaving is told anew, and what was told of it
    // no longer holds; nor does a refusal of what the user asked for, now done.
    const bool folderBack = std::exchange(folderMovedTold_, false);
    if (folderBack || (!rowsRefused && !userAction.empty()))
      postWriteWentThrough(rowsRefused ? std::string_view() : userAction, event, folderBack);
    if (!rowsRefused) return true;
    error = rowsRefused;
  }
  if (hasMetObjectsOfANewerVersion()) {
    databaseLog(ZRVLogType::Error, "%{public}@ - %{public}@ : refused: %{public}@", kManagerClassName, operation,
                std::string(ZRVNewerVersionReason));
  } else if (error && error == rowsRefused) {
    databaseLog(ZRVLogType::Error, "%{public}@ - %{public}@ : committed without a refused write: %{public}@",
                kManagerClassName, operation, error->localizedDescription());
  } else {
    databaseLog(ZRVLogType::Error, "%{public}@ - %{public}@ : transaction failed: %{public}@", kManagerClassName,
                operation, error ? error->localizedDescription() : std::string("unknown error"));
  }
  if (storeError) *storeError = error;
  if (!userAction.empty()) {
    ErrorPtr told = postWriteFailure(userAction, error, refusal != nullptr, event);
    if (refusal) *refusal = std::move(told);
  }
  return false;
}

namespace {

// What did not happen, as the user says it, for each write the user asks for.
std::string failedActionSentence(std::string_view userAction) {
  static const std::pair<std::string_view, std::string_view> kSentences[] = {
      {"adding an event", "The new event is open for editing, but it is not stored"},
      {"adding an event in place of the open one",
       "The new event was not added, and the event open for editing keeps its changes"},
      {"opening the event for editing in place of the open one",
       "The event was not opened for editing, and the event open for editing keeps its changes"},
      {"saving the event", "The event was not saved"},
      {"deleting the event", "The event was not deleted"},
      {"changing the event", "The change to the event was not saved"},
      {"opening the event for editing", "The event is open for editing, but its changes are not stored"},
      {"keeping the changes", "The event is open for editing, but its changes are not stored"},
      {"dropping the unsaved changes", "The unsaved changes were not dropped"},
  };
  for (const auto& [action, sentence] : kSentences)
    if (action == userAction) return std::string(sentence);
  std::string action(userAction);
  if (!action.empty()) action[0] = char(std::toupper(static_cast<unsigned char>(action[0])));
  return action + " did not succeed";
}

// Runs `block` on the main thread: at once when already there, else later (the block holds what it
// needs until then).
void onMainThread(std::function<void()> block) {
  if (platform::isMainThread())
    block();
  else
    platform::DispatchQueue::main()->async(std::move(block));
}

}  // namespace

void ZRVDatabaseManager::postWriteWentThrough(std::string_view userAction, std::string_view event, bool folderBack) {
  platform::ValueDictionary info;
  info.set(std::string(ZRVDatabaseManagerActionKey), Value(std::string(userAction)));
  if (!event.empty()) info.set(std::string(ZRVDatabaseManagerEventKey), Value(std::string(event)));
  info.set(std::string(ZRVDatabaseManagerFolderBackKey), Value(folderBack));
  auto self = std::static_pointer_cast<ZRVDatabaseManager>(shared_from_this());
  // The block holds the manager until it has been posted.
  onMainThread([self, userInfo = Value(std::move(info))] {
    platform::NotificationCenter::defaultCenter()->post(std::string(ZRVDatabaseManagerWriteWentThroughNotification),
                                                        self, userInfo);
  });
}

ErrorPtr ZRVDatabaseManager::postWriteFailure(std::string_view userAction, const platform::ErrorPtr& storeError,
                                              bool toldByCaller, std::string_view event) {
  const std::string path = database_ ? database_->databasePath() : std::string();
  const bool newer = hasMetObjectsOfANewerVersion();
  std::string reason =
      newer ? std::string(ZRVNewerVersionReason) : reasonForUser(storeError, std::filesystem::path(path).parent_path());
  // Refused as read-only where what could not be written at the start can be written now: SQLite
  // keeps what it opened read-only then (its shared memory) until the process ends.
  if (!newer && unwritableAtStart_ && (sqliteResultCode(storeError) & 0xFF) == 8 &&
      !diskIsFull(std::filesystem::path(path).parent_path()) && !unwritableData())
    reason = std::string(ZRVRestartToWriteReason);
  const bool damaged = !newer && isDamage(storeError);
  // What did not happen and why, then what mends it (the editor keeps what it holds until then),
  // and where the data file is last.
  std::string text = platform::format("%@: %@.", failedActionSentence(userAction), reason);
  if (damaged) text += std::string(" ") + std::string(ZRVDamagedFileRestartSentence);
  if (!newer && isFolderMoved(storeError)) text += std::string(" ") + std::string(ZRVFolderMovedSentence);
  text += platform::format(" Zorvel keeps its data in \"%@\".", path);
  ErrorPtr error = makeError(ZRVDatabaseManagerErrorWrite, text, storeError);
  platform::ValueDictionary info;
  info.set(std::string(ZRVDatabaseManagerErrorKey), Value(error));
  info.set(std::string(ZRVDatabaseManagerActionKey), Value(std::string(userAction)));
  info.set(std::string(ZRVDatabaseManagerPathKey), Value(path));
  if (!event.empty()) info.set(std::string(ZRVDatabaseManagerEventKey), Value(std::string(event)));
  info.set(std::string(ZRVDatabaseManagerFolderMovedKey), Value(!newer && isFolderMoved(storeError)));
  auto self = std::static_pointer_cast<ZRVDatabaseManager>(shared_from_this());
  std::string action(userAction);
  // The block holds the manager until it has been posted.
  onMainThread([self, damaged, toldByCaller, storeError, action, userInfo = Value(std::move(info))] {
    // A write that meets a damaged file is told with the damage, in one notice, the first time;
    // after it, one whose caller says it itself is not told again, nor one refused for data that
    // cannot be written once the start has told that.
    if (damaged && !self->damageAnnounced_) {
      self->announceDamage(action);
      return;
    }
    if (toldByCaller && self->isRefusalToldBefore(storeError)) return;
    if (isFolderMoved(storeError)) self->folderMovedTold_ = true;
    platform::NotificationCenter::defaultCenter()->post(std::string(ZRVDatabaseManagerWriteFailedNotification), self,
                                                        userInfo);
  });
  return error;
}

bool ZRVDatabaseManager::isRefusalToldBefore(const platform::ErrorPtr& storeError) const {
  if (hasMetObjectsOfANewerVersion()) return false;
  if (isDamage(storeError)) return damageAnnounced_;
  if (isFolderMoved(storeError)) return folderMovedTold_;
  return unwritableDataTold_ && (sqliteResultCode(storeError) & 0xFF) == 8;  // SQLITE_READONLY
}

void ZRVDatabaseManager::fileReplaced(const platform::NotificationPtr& notification) {
  ZORVEL_ASSERT_THREAD(platform::isMainThread(), "ZRVDatabaseManager tells a replaced file on the main thread");
  const Value& info = notification ? notification->userInfo() : Value();
  const std::string kept = info["keptCopyPath"].isString() ? info["keptCopyPath"].asString() : std::string();
  const std::string path = database_ ? database_->databasePath() : std::string();
  // The events of each file as the store counted them when it changed files. (The lists move to the
  // new file with the store's commit of that change, notified next.)
  const std::string events(ZRVEventsCollection);
  auto eventsOf = [&](std::string_view rows) -> std::optional<std::uint64_t> {
    const Value& counts = info[rows];
    if (!counts.isDictionary()) return std::nullopt;
    return counts[events].isNumber() ? counts[events].asUInt64() : 0;
  };
  FileReplacement replacement{kept, eventsOf("keptRowsByCollection"), eventsOf("fileRowsByCollection"),
                              info["rewrittenInPlace"].isBool() && info["rewrittenInPlace"].asBool()};
  if (replacement.writtenOver) {
    replacement.carriedEvents = eventsOf("carriedRowsByCollection");
    replacement.journalEvents = eventsOf("heldOtherwiseRowsByCollection");
  }
  // Before anything is told: what Zorvel listed that the copy written over the file lacks still
  // (saved into the file before that program wrote over it) goes back into it, and so does each edit
  // Zorvel saved after the copy's version of its event; then the editor open on the file replaced
  // stays open on the new one (an edited event written back is edited there).
  WrittenBack writtenBack;
  if (replacement.writtenOver && listedEvents_) writtenBack = writeBackListedEvents();
  // The blank event of an add open now is the editor's, carried over with it: neither an event the
  // new file holds of its own nor one Zorvel listed as saved, so it counts in neither.
  // (As Zorvel last knew each listed event, and as the main connection reads the file replaced.)
  std::set<std::string> adding;
  for (const auto& [uuid, event] : listedObjects_)
    if (event && event->state() == ZRVEventStateAdding) adding.insert(uuid);
  for (const auto& event : editingAddingEvents())
    if (event->state() == ZRVEventStateAdding && event->uuid()) adding.insert(*event->uuid());
  carryOpenEditOver();
  // What this run saved into the file replaced is not what the new file's rows hold.
  savedOverDamage_.clear();
  // What Zorvel listed until then, against the file now in use: how many of those events the file
  // holds of its own (not counting those carried from the journal), and, of a copy written over the
  // file, how many it holds nowhere. Those it lacks are what only the copy kept holds (of what
  // Zorvel listed then: an event only an earlier copy kept holds is that copy's, not this one's).
  if (listedEvents_) {
    std::uint64_t inFile = 0;
    std::uint64_t back = 0;
    std::uint64_t listed = 0;
    std::set<std::string> onlyKept;
    backgroundDatabaseConnection_->readWithBlock([&](DizEvozidizReadTransaction& transaction) {
      for (const std::string& uuid : *listedEvents_) {
        if (adding.contains(uuid)) continue;
        ++listed;
        if (transaction.hasObjectForKey(uuid, ZRVEventsCollection)) {
          ++inFile;
          back += writtenBack.lacked.contains(uuid) ? 1 : 0;
        } else {
          onlyKept.insert(uuid);
        }
      }
    });
    replacement.eventsOnlyKept = std::move(onlyKept);
    const std::uint64_t carried = replacement.carriedEvents.value_or(0);
    replacement.listedEvents = listed;
    replacement.sharedEvents = inFile > carried + back ? inFile - carried - back : 0;
    if (replacement.writtenOver) {
      replacement.lostEvents = listed - std::min(inFile, listed);
      replacement.writtenBackEvents = back;
      replacement.keptEditEvents = writtenBack.keptEdits.size();
      replacement.copyVersionEvents = writtenBack.fileVersions.size();
      replacement.deletedAgainEvents = writtenBack.deletedAgain.size();
      replacement.deletedChangedLaterEvents = writtenBack.deletedChangedLater.size();
    }
  }
  auto number = [](const std::optional<std::uint64_t>& count) {
    return count ? std::to_string(*count) : std::string("?");
  };
  databaseLog(
      ZRVLogType::Error,
      "%{public}@ - %{public}@ : another data file was %{public}@ %{public}@ (%{public}@ events, %{public}@ "
      "of the %{public}@ listed); what Zorvel held (%{public}@ events) is kept as %{public}@; %{public}@ "
      "events carried from the journal, %{public}@ written back, %{public}@ edits kept as saved, %{public}@ "
      "in the copy's version, %{public}@ in neither",
      kManagerClassName, "fileReplaced", std::string(replacement.writtenOver ? "written over" : "put in place of"),
      path, number(replacement.fileEvents), number(replacement.sharedEvents), number(replacement.listedEvents),
      number(replacement.keptEvents), kept.empty() ? std::string("nothing") : kept, number(replacement.carriedEvents),
      number(replacement.writtenBackEvents), number(replacement.keptEditEvents), number(replacement.copyVersionEvents),
      number(replacement.lostEvents));
  // Kept beside the file before anyone is told: a run ended with the notice up tells it again.
  if (!kept.empty() || replacement.writtenOver) {
    untoldReplacements_.push_back(replacement);
    keepUntoldReplacements();
  }
  platform::ValueDictionary userInfo;
  userInfo.set(std::string(ZRVDatabaseManagerPathKey), Value(path));
  userInfo.set(std::string(ZRVDatabaseManagerKeptCopyKey), Value(kept));
  const std::pair<std::string_view, const std::optional<std::uint64_t>*> counts[] = {
      {ZRVDatabaseManagerKeptEventsKey, &replacement.keptEvents},
      {ZRVDatabaseManagerFileEventsKey, &replacement.fileEvents},
      {ZRVDatabaseManagerCarriedEventsKey, &replacement.carriedEvents},
      {ZRVDatabaseManagerLostEventsKey, &replacement.lostEvents},
      {ZRVDatabaseManagerJournalEventsKey, &replacement.journalEvents},
      {ZRVDatabaseManagerListedEventsKey, &replacement.listedEvents},
      {ZRVDatabaseManagerSharedEventsKey, &replacement.sharedEvents},
      {ZRVDatabaseManagerWrittenBackEventsKey, &replacement.writtenBackEvents},
      {ZRVDatabaseManagerKeptEditEventsKey, &replacement.keptEditEvents},
      {ZRVDatabaseManagerCopyVersionEventsKey, &replacement.copyVersionEvents},
      {ZRVDatabaseManagerDeletedAgainEventsKey, &replacement.deletedAgainEvents},
      {ZRVDatabaseManagerDeletedChangedLaterEventsKey, &replacement.deletedChangedLaterEvents},
  };
  for (const auto& [key, count] : counts)
    if (*count) userInfo.set(std::string(key), Value(**count));
  if (replacement.writtenOver) userInfo.set(std::string(ZRVDatabaseManagerWrittenOverKey), Value(true));
  platform::NotificationCenter::defaultCenter()->post(std::string(ZRVDatabaseManagerFileReplacedNotification),
                                                      shared_from_this(), Value(std::move(userInfo)));
}

// ---- Replacements not yet told ----

std::filesystem::path ZRVDatabaseManager::untoldReplacementsPath(const std::filesystem::path& databaseFile) {
  return databaseFile.string() + ".zorvel-replacement-notice";
}

namespace {

// One line per replacement: "copy\t<written over: 1 or 0>\t<kept events>\t<file events>\t<carried
// events>\t<events in neither>\t<journal events>\t<listed events>\t<shared events>\t<kept copy>",
// a count not known written "-"; the path last (empty where nothing was kept), so that nothing in it
// is taken for a field. Earlier versions wrote "replaced\t<kept events>\t<file events>\t<kept copy>"
// ("writtenover" first for a copy written over the data file in place), still read. After a copy
// line, "events" and a tab before each uuid of the events only that copy holds (no such line: not
// known; an earlier version skips it), then "writtenback", a tab and the count of the events written
// back into a copy written over the file (no such line: not known; an earlier version skips it),
// then "edits", a tab, the count of the edits kept as saved over the copy's older version, a tab and
// the count of the events that stay in the copy's version (no such line: not known; an earlier
// version skips it, and it comes after those so that the lines such a version reads stay together),
// then "deleted", a tab, the count of the events deleted again, a tab and the count of those that
// stay, saved in the copy after they were deleted (no such line: not known; an earlier version skips
// it).
constexpr std::string_view kReplacedLine = "replaced";
constexpr std::string_view kWrittenOverLine = "writtenover";
constexpr std::string_view kCopyLine = "copy";
constexpr std::string_view kEventsLine = "events";
constexpr std::string_view kWrittenBackLine = "writtenback";
constexpr std::string_view kEditsLine = "edits";
constexpr std::string_view kDeletedLine = "deleted";

// Whether a set of events can be written on an events line: no uuid that holds a tab or a line's
// end (another program's file may hold any key), or is empty.
bool writableOnALine(const std::set<std::string>& events) {
  return std::none_of(events.begin(), events.end(), [](const std::string& uuid) {
    return uuid.empty() || uuid.find_first_of("\t\n\r") != std::string::npos;
  });
}

std::string countField(const std::optional<std::uint64_t>& count) { return count ? std::to_string(*count) : "-"; }

std::optional<std::uint64_t> countOfField(std::string_view field) {
  std::uint64_t number = 0;
  const auto [end, failure] = std::from_chars(field.data(), field.data() + field.size(), number);
  if (field.empty() || failure != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return number;
}

}  // namespace

void ZRVDatabaseManager::keepUntoldReplacements() {
  const std::filesystem::path record = untoldReplacementsPath(database_->databasePath());
  platform::FileManager& files = platform::FileManager::defaultManager();
  ErrorPtr error;
  bool kept = true;
  if (untoldReplacements_.empty()) {
    std::error_code unused;
    if (std::filesystem::exists(record, unused)) kept = files.removeItem(record, &error);
  } else {
    std::string text;
    for (const FileReplacement& replacement : untoldReplacements_) {
      text += std::string(kCopyLine) + "\t" + (replacement.writtenOver ? "1" : "0");
      for (const std::optional<std::uint64_t>* count :
           {&replacement.keptEvents, &replacement.fileEvents, &replacement.carriedEvents, &replacement.lostEvents,
            &replacement.journalEvents, &replacement.listedEvents, &replacement.sharedEvents})
        text += "\t" + countField(*count);
      text += "\t" + replacement.keptCopy.string() + "\n";
      // Events that cannot be written are not known at the next start: no reminder goes then.
      if (replacement.eventsOnlyKept && writableOnALine(*replacement.eventsOnlyKept)) {
        text += kEventsLine;
        for (const std::string& uuid : *replacement.eventsOnlyKept) text += "\t" + uuid;
        text += "\n";
      }
      if (replacement.writtenBackEvents)
        text += std::string(kWrittenBackLine) + "\t" + std::to_string(*replacement.writtenBackEvents) + "\n";
      if (replacement.keptEditEvents || replacement.copyVersionEvents)
        text += std::string(kEditsLine) + "\t" + countField(replacement.keptEditEvents) + "\t" +
                countField(replacement.copyVersionEvents) + "\n";
      if (replacement.deletedAgainEvents || replacement.deletedChangedLaterEvents)
        text += std::string(kDeletedLine) + "\t" + countField(replacement.deletedAgainEvents) + "\t" +
                countField(replacement.deletedChangedLaterEvents) + "\n";
    }
    kept = files.writeFileAtomically(record, platform::Bytes(text.begin(), text.end()), &error);
  }
  if (!kept)
    databaseLog(ZRVLogType::Error,
                "%{public}@ - %{public}@ : the notice of the replaced data file was not kept for the next start: "
                "%{public}@",
                kManagerClassName, "fileReplaced",
                error ? error->localizedDescription() : std::string("no reason given"));
}

void ZRVDatabaseManager::restoreUntoldReplacements() {
  std::optional<platform::Bytes> bytes =
      platform::FileManager::defaultManager().readFile(untoldReplacementsPath(database_->databasePath()));
  if (!bytes) return;
  const std::string text(bytes->begin(), bytes->end());
  bool dropped = false;
  // Whether the last line read was a copy line kept (the events line after it is that copy's),
  // whether the last copy line kept is still followed only by its own lines (its written-back line),
  // and whether its edits line may still come (after any of those).
  bool copyKept = false;
  bool copyLines = false;
  bool editsLine = false;
  bool deletedLine = false;  // the last copy line kept may still have its deleted line
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.starts_with(std::string(kDeletedLine) + "\t")) {
      if (deletedLine && !untoldReplacements_.back().deletedAgainEvents &&
          !untoldReplacements_.back().deletedChangedLaterEvents) {
        line.remove_prefix(kDeletedLine.size() + 1);
        const std::size_t tab = line.find('\t');
        untoldReplacements_.back().deletedAgainEvents = countOfField(line.substr(0, tab));
        if (tab != std::string_view::npos)
          untoldReplacements_.back().deletedChangedLaterEvents = countOfField(line.substr(tab + 1));
      }
      copyKept = copyLines = editsLine = deletedLine = false;
      continue;
    }
    if (line.starts_with(std::string(kEditsLine) + "\t")) {
      if (editsLine && !untoldReplacements_.back().keptEditEvents && !untoldReplacements_.back().copyVersionEvents) {
        line.remove_prefix(kEditsLine.size() + 1);
        const std::size_t tab = line.find('\t');
        if (tab != std::string_view::npos) {
          untoldReplacements_.back().keptEditEvents = countOfField(line.substr(0, tab));
          untoldReplacements_.back().copyVersionEvents = countOfField(line.substr(tab + 1));
        }
      }
      copyKept = copyLines = editsLine = false;
      continue;
    }
    if (line.starts_with(std::string(kWrittenBackLine) + "\t")) {
      if (copyLines && !untoldReplacements_.back().writtenBackEvents)
        untoldReplacements_.back().writtenBackEvents = countOfField(line.substr(kWrittenBackLine.size() + 1));
      copyKept = copyLines = false;
      continue;
    }
    if (line == kEventsLine || line.starts_with(std::string(kEventsLine) + "\t")) {
      if (copyKept && !untoldReplacements_.back().eventsOnlyKept) {
        std::set<std::string> events;
        for (line.remove_prefix(kEventsLine.size()); !line.empty();) {
          line.remove_prefix(1);
          const std::string_view uuid = line.substr(0, line.find('\t'));
          if (!uuid.empty()) events.emplace(uuid);
          line.remove_prefix(uuid.size());
        }
        untoldReplacements_.back().eventsOnlyKept = std::move(events);
      }
      copyKept = false;
      continue;
    }
    copyKept = copyLines = editsLine = deletedLine = false;
    const bool current = line.starts_with(std::string(kCopyLine) + "\t");
    std::vector<std::string_view> fields;
    for (int i = 0; i < (current ? 9 : 3); ++i) {
      const std::size_t tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      fields.push_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    if (current ? fields.size() != 9
                : fields.size() != 3 || (fields[0] != kReplacedLine && fields[0] != kWrittenOverLine) || line.empty())
      continue;
    const bool writtenOver = current ? fields[1] == "1" : fields[0] == kWrittenOverLine;
    std::error_code gone;
    // What the notice tells of is that copy: without it, it tells nothing true. (A copy written over
    // the file may have left nothing to keep: the notice tells of the copy in use.)
    if ((!line.empty() || !writtenOver) && !std::filesystem::exists(line, gone)) {
      dropped = true;
      continue;
    }
    // An earlier version kept the journal beside a copy written over the data file under the name
    // SQLite reads with that copy: any SQLite program would open the two as one, a mix.
    if (writtenOver && !current) {
      const std::filesystem::path pairedJournal = std::string(line) + "-wal";
      const std::filesystem::path apart = DizEvozidiz::unmatchedWalPath(line);
      std::error_code renameError;
      if (std::filesystem::exists(pairedJournal, gone) && !std::filesystem::exists(apart, gone)) {
        std::filesystem::rename(pairedJournal, apart, renameError);
        if (renameError)
          databaseLog(ZRVLogType::Error, "%{public}@ - %{public}@ : %{public}@ was not renamed %{public}@: %{public}@",
                      kManagerClassName, "setupDatabase", pairedJournal.string(), apart.string(),
                      renameError.message());
      }
    }
    if (!current) {
      untoldReplacements_.push_back({std::string(line), countOfField(fields[1]), countOfField(fields[2]), writtenOver});
      continue;
    }
    untoldReplacements_.push_back({std::string(line), countOfField(fields[2]), countOfField(fields[3]), writtenOver,
                                   countOfField(fields[4]), countOfField(fields[5]), countOfField(fields[6]),
                                   countOfField(fields[7]), countOfField(fields[8])});
    copyKept = copyLines = editsLine = deletedLine = true;
  }
  if (dropped) keepUntoldReplacements();
  if (!untoldReplacements_.empty())
    databaseLog(ZRVLogType::Error,
                "%{public}@ - %{public}@ : the notice of the replaced data file was not read; it is shown again "
                "(%{public}@ kept copies)",
                kManagerClassName, "setupDatabase", std::to_string(untoldReplacements_.size()));
}

void ZRVDatabaseManager::fileReplacementsTold(const std::vector<std::filesystem::path>& keptCopies) {
  ZORVEL_ASSERT_THREAD(platform::isMainThread(), "ZRVDatabaseManager hears of a read notice on the main thread");
  // One replacement for each copy named, the oldest first: a copy written over the file that left
  // nothing to keep is named by an empty path, as any other such one.
  bool told = false;
  for (const std::filesystem::path& copy : keptCopies) {
    const auto it = std::find_if(untoldReplacements_.begin(), untoldReplacements_.end(),
                                 [&](const FileReplacement& replacement) { return replacement.keptCopy == copy; });
    if (it == untoldReplacements_.end()) continue;
    // The reminders of what only it holds go now: no notice still up keeps them.
    if (const std::optional<std::set<std::string>> stopping = it->eventsOnlyKept)
      for (FileReplacement& other : untoldReplacements_)
        if (&other != &*it && other.eventsOnlyKept)
          for (const std::string& uuid : *stopping) other.eventsOnlyKept->erase(uuid);
    untoldReplacements_.erase(it);
    told = true;
  }
  if (told) keepUntoldReplacements();
}

std::optional<std::set<std::string>> ZRVDatabaseManager::eventsOnlyKeptBy(
    const std::vector<FileReplacement>& replacements) {
  std::set<std::string> events;
  for (const FileReplacement& replacement : replacements) {
    if (!replacement.eventsOnlyKept) return std::nullopt;
    events.insert(replacement.eventsOnlyKept->begin(), replacement.eventsOnlyKept->end());
  }
  return events;
}

void ZRVDatabaseManager::announceDamage(const std::string& userAction) {
  ZORVEL_ASSERT_THREAD(platform::isMainThread(), "ZRVDatabaseManager announces damage on the main thread");
  if (damageAnnounced_) return;
  damageAnnounced_ = true;
  // The events the file holds as far as it still tells (its index may be whole where a page of
  // rows is not): the next start says how many of them it could not carry over.
  recordEventCount();
  const std::string path = database_ ? database_->databasePath() : std::string();
  databaseLog(ZRVLogType::Error, "%{public}@ - %{public}@ : the data file %{public}@ is damaged", kManagerClassName,
              "announceDamage", path);
  platform::ValueDictionary info;
  info.set(std::string(ZRVDatabaseManagerPathKey), Value(path));
  if (!userAction.empty()) {
    info.set(std::string(ZRVDatabaseManagerActionKey), Value(userAction));
    info.set(std::string(ZRVDatabaseManagerFailedActionKey), Value(failedActionSentence(userAction)));
  }
  platform::NotificationCenter::defaultCenter()->post(std::string(ZRVDatabaseManagerDamagedFileNotification),
                                                      shared_from_this(), Value(std::move(info)));
}
