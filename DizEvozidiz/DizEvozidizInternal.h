#pragma once

#ifndef ZORVEL_INTERNAL_store
#error "DizEvozidiz/DizEvozidizInternal.h is internal to the store and its extensions"
#endif

// What every DizEvozidiz is: the database's internals, for its connections, its extensions and its
// tests. Four serial queues hold all shared state:
//
//   internal queue    connection defaults (and the connection pool of released handles)
//   snapshot queue    snapshot, changesets, connection states, start-up upgrade and prepare;
//                     never held while waiting for anything else
//   write queue       one writer at a time across all connections; WAL truncation
//   checkpoint queue  checkpoints on the database's own handle
//
// Connections hook in through: the queues and their queue-specific keys, `vfsShimName()`, the
// connection states and changesets kept on the snapshot queue, and DizEvozidizConnectionHooks,
// which the database calls on them. It overrides every operation of the abstract DizEvozidiz.

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "DizEvozidiz/DizEvozidiz.h"
#include "DizEvozidiz/DizEvozidizConnectionStateInternal.h"
#include "DizEvozidiz/DizFolderWatchInternal.h"
#include "DizEvozidiz/DizOpeningLockInternal.h"
#include "DizEvozidiz/DizVfsShimInternal.h"
#include "platform/dispatch/dispatch.h"
#include "platform/runtime/value.h"
#include "platform/system/locks.h"
#include "platform/system/thread_safety.h"

class DizEvozidizConnection;
// What the store knows of the file's pages between the WAL's generations (DizEvozidizWalBaseInternal.h).
struct DizWalBaseState;
struct DizWalGeneration;
// What a checkpoint of the own handle wrote into the file (DizEvozidizCheckpointGuard.cpp).
struct DizCheckpointJournal;

// How the database and its connections open the file: read-write, created when missing, each
// handle used by one queue at a time (no SQLite mutex) and with a page cache of its own.
inline constexpr int kDizOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
// SQLite's file header: a shorter file holds no database, and SQLite takes it for a new one (the
// WAL of an empty one it deletes when it first reads it).
inline constexpr std::int64_t kDizFileHeaderSize = 100;

// The queue a completion runs on: the one given, else the main queue.
inline platform::DispatchQueuePtr DizQueueOrMain(const platform::DispatchQueuePtr& queue) {
  return queue ? queue : platform::DispatchQueue::main();
}

// A committing connection's internal changeset as the database keeps it (snapshot queue), from
// before its commit becomes visible until every other connection has run it.
struct DizPublishedChangeset {
  platform::Value changeset;
  std::uint64_t snapshot = 0;  // the changeset's "snapshot"
  bool committed = false;      // noteCommittedChangeset has handed it out
  bool retained = false;       // committed without a sending connection: never dropped
  // Receivers that have yet to run it: one for all the blocks queued on connections' queues,
  // until the last of them has run, and one per connection that takes it itself at the end of
  // its read transaction.
  std::size_t receiversLeft = 0;
};

// A stored value that did not decode: its row's collection and key.
struct DizDamagedValue {
  std::string collection;
  std::string key;
  bool operator<(const DizDamagedValue& other) const {
    return std::tie(collection, key) < std::tie(other.collection, other.key);
  }
};

class DizEvozidizInternal final : public DizEvozidiz {
 public:
  using Ptr = std::shared_ptr<DizEvozidizInternal>;

  static DizEvozidiz::Ptr create(std::string_view path, DizEvozidizClosures closures,
                                 std::optional<DizEvozidizOptions> options, platform::ErrorPtr* error);
  DizEvozidizInternal(std::string path, DizEvozidizOptions options);
  ~DizEvozidizInternal() override;

  // ---- DizEvozidiz (documented there) ----
  bool hasMetDamage() const override { return shared_->damageMet; }
  void noteDamageFoundByCaller(std::string_view what) override;
  std::optional<DizEvozidizUnmatchedWalCarry> carryUnmatchedWalRows() override;
  [[nodiscard]] bool checkpointAndEmptyWal(double waitSeconds) override;
  std::string sqliteVersion() const override;
  std::uint64_t pageSize() const override;
  std::uint64_t snapshot() const override;
  std::vector<std::string> previouslyRegisteredExtensionNames() const override;
  DizEvozidizConnectionDefaults connectionDefaults() const override;
  bool defaultObjectCacheEnabled() const override;
  void setDefaultObjectCacheEnabled(bool enabled) override;
  std::uint64_t defaultObjectCacheLimit() const override;
  void setDefaultObjectCacheLimit(std::uint64_t limit) override;
  bool defaultMetadataCacheEnabled() const override;
  void setDefaultMetadataCacheEnabled(bool enabled) override;
  std::uint64_t defaultMetadataCacheLimit() const override;
  void setDefaultMetadataCacheLimit(std::uint64_t limit) override;
  std::int64_t defaultObjectPolicy() const override;
  void setDefaultObjectPolicy(std::int64_t policy) override;
  std::int64_t defaultMetadataPolicy() const override;
  void setDefaultMetadataPolicy(std::int64_t policy) override;
  std::shared_ptr<DizEvozidizConnection> newConnection() override;
  std::size_t connectionPoolCount() const override;
  std::size_t maxConnectionPoolCount() const override;
  void setMaxConnectionPoolCount(std::size_t count) override;
  double connectionPoolLifetime() const override;
  void setConnectionPoolLifetime(double seconds) override;

  // ---- Extensions (DizEvozidizExtensionRegistration.cpp) ----
  [[nodiscard]] bool registerExtension(const DizEvozidizExtensionPtr& extension, std::string_view name,
                                       const std::shared_ptr<DizEvozidizConnection>& connection,
                                       platform::ErrorPtr* error) override;
  void asyncRegisterExtension(const DizEvozidizExtensionPtr& extension, std::string_view name,
                              std::function<void(bool ready)> completion, platform::DispatchQueuePtr completionQueue,
                              const std::shared_ptr<DizEvozidizConnection>& connection) override;
  void unregisterExtensionWithName(std::string_view name,
                                   const std::shared_ptr<DizEvozidizConnection>& connection) override;
  void asyncUnregisterExtensionWithName(std::string_view name, std::function<void()> completion,
                                        platform::DispatchQueuePtr completionQueue,
                                        const std::shared_ptr<DizEvozidizConnection>& connection) override;
  DizEvozidizExtensionPtr registeredExtension(std::string_view name) const override;
  DizEvozidizExtensionsByName registeredExtensions() const override;
  std::vector<std::string> extensionsOrder() const override;
  DizEvozidizExtensionDependencies extensionDependencies() const override;
  DizMemoryTablesByName registeredMemoryTables() const override;
  // For connections, on the snapshot queue: the registries (never null). They belong to the
  // database's current snapshot: a commit replaces them together with the snapshot, and a
  // registration that wrote nothing replaces them at the same snapshot (a connection at that
  // snapshot takes them when it begins its next transaction).
  DizEvozidizRegistriesPtr registriesOnSnapshotQueue() const;
  void publishRegistriesOnSnapshotQueue(DizEvozidizRegistriesPtr registries);
  // For the committing connection: whether names of an earlier run's extensions still wait to be
  // checked (cheap; any thread), and taking them (they are then forgotten) for the drop of those
  // not registered again.
  bool hasPreviouslyRegisteredExtensionNames() const;
  std::vector<std::string> takePreviouslyRegisteredExtensionNames();
  // A registration of `name` was asked for and failed (write queue): the application still wants
  // the extension, so its tables are no orphan's and stay (they may hold what the user has not
  // synced yet); a later registration may still succeed.
  void keepTablesOfUnregisteredExtension(const std::string& name);

  // ---- Damage found in the file (any thread) ----
  // A connection's statement of the store's own tables met damaged pages, or a stored value did
  // not decode (`value`, see DizEvozidizOptions::valueIsDamaged): the damage is logged and recorded
  // in a marker file beside the database, so that the next opening checks the file (and the values
  // recorded) and, when the check fails, applies the corrupt action instead of serving a store that
  // reads rows as missing. The marker goes when the check passes or the corrupt action replaced the
  // file. The first time, before the marker is written, the file and its WAL are copied aside byte
  // for byte (copyDamagedFileAside), and the marker names the copy. The marker is
  // "<path>.damage-found", a name no one takes for one of SQLite's own files ("-wal", "-shm",
  // "-journal"); earlier versions wrote "<path>-damaged", which the opening takes over
  // (adoptEarlierDamageMarker).
  void noteDamagedFile(const DizDamagedValue* value = nullptr);
  static std::string damageMarkerPath(const std::string& databasePath) { return databasePath + ".damage-found"; }
  // The marker a checkpoint leaves beside the file before it takes back what it wrote into a copy
  // another program wrote over the file (DizEvozidizCheckpointGuard.cpp), removed once the file is
  // whole again or recorded as damaged: a process that ended in between leaves a file that may mix
  // the two, which the next opening alone on it sets aside with its WAL as damaged, its rows carried
  // into a new file, whatever SQLite's check would say.
  static std::string takeBackMarkerPath(const std::string& databasePath) { return databasePath + ".take-back-begun"; }
  static std::string earlierDamageMarkerPath(const std::string& databasePath) { return databasePath + "-damaged"; }
  // Before anything reads the marker: a marker an earlier version left under its name becomes the
  // marker (renamed, or its records added to one there already, and removed), so that the damage it
  // records is still checked. Logged where it could not be.
  static void adoptEarlierDamageMarker(const std::string& databasePath);
  // Whether a stored value whose bytes read as nil is damaged, as the options' valueIsDamaged says.
  bool isDamagedValue(const std::string& collection, std::span<const std::uint8_t> bytes) const {
    return options_.valueIsDamaged && !bytes.empty() && options_.valueIsDamaged(collection, bytes);
  }

  // ---- Rows that do not read (DizEvozidizUnreadableRows.cpp) ----
  // SQLite refuses every write of a transaction once a read of that transaction met a damaged page,
  // until the transaction ends. So that the run goes on writing after it met damage, the database
  // keeps the rowids of "database2" whose reads met damaged pages, and reads of them, on every
  // connection, answer as a read that met damage (hasMetCorruption()) without asking SQLite: a
  // sorted view passes over them, as the next opening, which does not carry them, does. Any thread.
  bool isUnreadableRow(std::int64_t rowid) const;
  // Whether any row is known not to read (cheap).
  bool knowsUnreadableRows() const { return shared_->anyUnreadableRows.load(std::memory_order_acquire); }
  void noteUnreadableRow(std::int64_t rowid);
  // A row was written anew under `rowid` (an insert): it reads.
  void forgetUnreadableRow(std::int64_t rowid);
  // Once damage was met: reads every row the table's unique index lists, through `db` (a
  // connection's handle, in no transaction, while the write queue is held, before it begins a
  // read-write transaction) in a read transaction of its own, and notes those that do not read. Runs
  // once per database object; does nothing before damage was met.
  void findUnreadableRows(sqlite3* db);
  // Inside a read-write transaction about to commit changes, on the write queue, through the
  // committing connection's `db`: once damage was met, the file's commits stop moving pages. With
  // the automatic vacuum (auto_vacuum FULL, as the store makes its files) a commit that frees pages
  // (an event shortened or removed, an extension's tables dropped) moves the file's last pages into
  // them, and one that would move a damaged page fails, with every write of it. The file is
  // switched to the incremental vacuum (a flag of its header, written with the commit), which keeps
  // freed pages free: a change SQLite itself can write commits. In a run that met no damage, a file
  // so switched by an earlier run (and sound since, or it would have been set aside) is switched
  // back, and its commit gives back the pages left free. Asks the file once per run and mode;
  // logged when it fails. forgetAutoVacuum: the commit failed, so the file is asked again next time.
  void settleAutoVacuum(sqlite3* db);
  void forgetAutoVacuum() { shared_->autoVacuumMode.store(-1, std::memory_order_relaxed); }

  // ---- Queues, for connections ----
  const platform::DispatchQueuePtr& internalQueue() const { return internalQueue_; }
  const platform::DispatchQueuePtr& snapshotQueue() const { return snapshotQueue_; }
  const platform::DispatchQueuePtr& writeQueue() const { return writeQueue_; }
  // Any thread: the database as the notifications name it, without a share in it (null before
  // create() has made it).
  const std::weak_ptr<platform::Object>& ownerReference() const { return shared_->owner; }
  // Whether this thread runs a block under a use of the database (DatabaseUse): what runs there
  // takes no share in it.
  bool isUsedOnThisThread() const;
  // Any thread: the registration connection the database holds now (null when none)
  // (DizEvozidizExtensionRegistration.cpp).
  std::shared_ptr<DizEvozidizConnection> heldRegistrationConnection();
  const platform::DispatchQueuePtr& checkpointQueue() const { return checkpointQueue_; }
  // Any thread: how many truncations gave up only after waiting out their whole busy time-out.
  std::uint64_t truncationWaitsTimedOut() const;
  // ---- Another file put in place of the database file (DizEvozidizReplacedFile.cpp) ----
  // Whether the path no longer names the file `db` has open (another file was put there, or none is).
  static bool fileReplacedUnder(sqlite3* db);
  // On the write queue, between read-write transactions: where the path names another file than the
  // own handle has open, keeps what the store holds aside as the next free "<path>.<n>.corrupt" (the
  // file and its WAL, byte for byte, through SQLite's open files), takes the old WAL and shared
  // memory from the path (a WAL there that is not the store's stays), and opens the file now at
  // the path: the own handle at once, the pooled handles never again, each connection before its
  // next transaction. A commit numbered after every earlier one, of unknown content
  // ("modifiedExternally"), tells every connection, and DizEvozidizFileReplacedNotification the
  // caller. Where the path names no file, or one the store cannot open (set aside as
  // "<path>.<n>.corrupt"), the store's own file is put back there instead. False (logged) when what
  // the store holds could not be kept, or no file could be opened.
  [[nodiscard]] bool followReplacedFile();
  // As followReplacedFile, where the path names the file the store has open, whose bytes another
  // program wrote over (fileRewrittenUnder): once that program is done, the file as found is kept
  // with the store's WAL (the WAL as unmatchedWalPath() of the copy, which no SQLite program reads
  // with it). Where the file alone does not hold together (SQLite's quick check), the bytes written
  // are damage, not a copy: followDamageWrittenInPlace. Otherwise the copy is put at the path anew
  // and used without the WAL, checked before the store goes on with it (a copy that does not hold
  // together is told as damage), and the rows only the WAL holds are carried into it
  // (carryJournalRows); the file as found, byte for byte the copy in use, is not kept, nor the WAL
  // where nothing is left only in it. False (logged) when what the store holds could not be kept,
  // or the copy could not be put at the path anew or opened.
  [[nodiscard]] bool followFileWrittenOver();
  // Follows a replacement, or a file rewritten in place (`wholeFile`: every page compared), if any;
  // with `onlyIfIdle`, nothing while the own handle is in use (a checkpoint writing the file: the
  // checks of the next commit and checkpoint follow).
  void followReplacedFileIfAny(bool wholeFile = false, bool onlyIfIdle = false);
  // Whether another program wrote over the bytes of the file the own handle has open (the path
  // still names it: a copy written over it in place), or a check found so and the store has not
  // followed yet (fileRewrittenFound). The watch is drained first (what another program did before
  // the call is known), then the file compared (fileDiffersNow) with what the store knows of it:
  // every page where `wholeFile` or the watch heard another program open the file, write it or
  // close it after writing, else, alone on the file, its size and first page, and beside other
  // processes nothing (their checkpoints write it too, and are heard as much). Without the watch
  // every page is compared whenever the file's size or times of change moved since a check last
  // found it whole. With `through` (a handle of the caller's on the file, such as a committing
  // writer's), the file is read through it first, and the own handle is waited for only where that
  // finds a difference.
  [[nodiscard]] bool fileRewrittenUnder(bool wholeFile, sqlite3* through = nullptr)
      ZORVEL_EXCLUDES(shared_->handleMutex, shared_->walBaseMutex);
  // Any thread (a connection's, in a transaction that met a damaged page): whether what reads as
  // damage is a copy written over the file (every page compared), which is then followed instead of
  // recorded as damage.
  [[nodiscard]] bool damageIsFileWrittenOver() ZORVEL_EXCLUDES(shared_->handleMutex, shared_->walBaseMutex);
  // Any thread: a check found the file written over (or a checkpoint found its writes mixed with
  // another program's) and the store has not gone on with the file now there yet. Meanwhile nothing
  // goes into the file, no commit is made and the WAL keeps its frames.
  bool fileRewrittenFound() const { return shared_->fileRewrittenFound.load(std::memory_order_acquire); }
  // Whether the watch on the file's folder hears it (false without one, or once it stopped on a
  // failure: the checks then compare every page whenever the file's size or times moved).
  bool isWatchRunning() const { return shared_->watchRunning.load(std::memory_order_acquire); }
  // The watch's thread ended on a failure (`error`, errno's value): logged, and the checks fall back
  // on the comparison that needs no watch. Any thread.
  void noteWatchEnded(int error);
  // Puts a copy of the file at `copy` at the path, a new file renamed over the one there. False
  // (logged) when it could not.
  [[nodiscard]] bool putAtPathAnew(const std::string& copy);
  // What a check of the file the watch asked for compares (Shared::fileCheckDue).
  static constexpr int kFileCheckNone = 0;
  static constexpr int kFileCheckOpened = 1;
  static constexpr int kFileCheckEveryPage = 2;
  // Any thread: the check of the file the watch asked for that has not run yet (kFileCheckNone,
  // kFileCheckOpened or kFileCheckEveryPage).
  int fileCheckDue() const { return shared_->fileCheckDue.load(std::memory_order_acquire); }
  // Runs `open`, which opens a handle of the store's own on the file (any thread): the watch takes
  // the file's opening heard while it runs for that handle's, never for another program's. The watch
  // is drained before and after it, so that only what is heard within it is taken so.
  void openOwnHandle(const std::function<void()>& open) ZORVEL_EXCLUDES(shared_->watchMutex);
  // Hands what the watch heard until now to its handler, on this thread (drainWatch).
  void drainWatch() ZORVEL_EXCLUDES(shared_->watchMutex) { drainWatch(*shared_); }
  // At the release, with the watch drained and stopped and the pooled handles closed: where another
  // program wrote over the file (every page compared where the watch heard another program open or
  // write it, else its size and first page), keeps it and the WAL aside as followReplacedFile does,
  // closes the own handle without a checkpoint and takes the WAL and shared memory from the path.
  // Otherwise the own handle puts the WAL's frames into the file under the checkpoint's guard
  // (checkpointOwnHandle) before it closes, so that the close itself has nothing left to write.
  void closeOwnHandleAtRelease() ZORVEL_EXCLUDES(shared_->handleMutex, shared_->walBaseMutex, shared_->watchMutex);
  // Another copy of the very file the store has open put in place of it (fileAtPathIsOwnFile): the
  // store goes on with it and the WAL, which goes with it, and tells nothing. False where the file at
  // the path is another (nothing was done). On the write queue.
  [[nodiscard]] bool followOwnFileRenamedOver();
  // Whether the file the path names now (another than the own handle has open) holds every page the
  // store's file holds now: alone on the file, as this process keeps their digests; beside other
  // processes, as the record says, compared as the check of a copy written over the file compares
  // it (the pages the WAL does not hold as its generation began over them; those it holds as their
  // latest frame where every frame of them is in the file, else as the generation began over them
  // or as any of their frames; beside a WAL without frames, as the file was at rest). Read through a
  // descriptor of its own: under the file-switch mutex, while no handle of this process has that
  // file open.
  [[nodiscard]] bool fileAtPathIsOwnFile() ZORVEL_EXCLUDES(shared_->walBaseMutex);
  // The digests of the file the own handle has open now (another file was put in use), as at the
  // start (learnFileAtStart).
  void learnFileAgain() ZORVEL_EXCLUDES(shared_->handleMutex, shared_->walBaseMutex);
  // Starts the watch on the file's folder, which follows a replacement as soon as it happens, and
  // hears the folder itself moved or deleted.
  void watchForReplacedFile();
  // Whether no folder stands any more at the path of the file's folder (it was moved, renamed or
  // deleted, or a folder above it was): the file the store has open is still the same file,
  // wherever its folder went, but no path the caller knows names it. Nothing is kept aside or
  // followed then, and commits are refused (DizEvozidizErrorFolderMoved) until the folder is back.
  // Logged once each time it is found gone. By path; any thread.
  bool folderGone() const;
  // How often the store has gone on with another file (any thread), and the lock held while it
  // changes files, which a connection opening its handle takes too.
  std::uint64_t fileGeneration() const { return shared_->fileGeneration.load(std::memory_order_acquire); }
  platform::Mutex& fileSwitchMutex() const { return shared_->fileSwitchMutex; }

  // Any thread: how many of the WAL's new generations read the whole file for the record of their
  // base (DizEvozidizWalBaseTrust.cpp); the others knew its pages already.
  std::uint64_t walBaseFileReads() const { return shared_->walBaseFileReads.load(std::memory_order_relaxed); }
  // Queue-specific keys: getSpecificCurrent(key) is non-null exactly on that queue.
  const void* isOnSnapshotQueueKey() const { return &isOnSnapshotQueueKey_; }
  const void* isOnWriteQueueKey() const { return &isOnWriteQueueKey_; }
  bool isOnSnapshotQueue() const;
  bool isOnWriteQueue() const;
  // Check those rules in debug and sanitizer builds (platform/thread_safety.h).
  void assertOnSnapshotQueue() const {
    ZORVEL_ASSERT_THREAD(isOnSnapshotQueue(), "DizEvozidiz: only on the snapshot queue");
  }
  void assertOnWriteQueue() const { ZORVEL_ASSERT_THREAD(isOnWriteQueue(), "DizEvozidiz: only on the write queue"); }

  // The file-system shim connections open their handles through ("diz_vfs_shim_<UUID>").
  const std::string& vfsShimName() const { return vfsShimName_; }
  diz_vfs* vfsShim() const { return vfsShim_; }

  // ---- Shared state: only on the snapshot queue ----
  // One state per live connection; the database holds the connections weakly through them.
  std::vector<std::shared_ptr<DizEvozidizConnectionState>>& connectionStatesOnSnapshotQueue();
  // Pending and not yet fully delivered changesets, in commit order.
  const std::deque<DizPublishedChangeset>& changesetsOnSnapshotQueue() const;
  // Set by a committing writer (on the snapshot queue) from before it reads the readers' lock flags
  // until it no longer waits for any of them; read by readers from any thread.
  std::atomic<bool>& writerCountingReaders() { return shared_->writerCountingReaders; }
  // Around each connection's read transaction (from before its BEGIN until after its end), on the
  // connection's queue: a truncation waits only for readers of this process (truncationBusyHandler).
  void readTransactionBegins() { shared_->readTransactions.fetch_add(1, std::memory_order_acq_rel); }
  void readTransactionEnded() { shared_->readTransactions.fetch_sub(1, std::memory_order_acq_rel); }
  // Sets a state's longLivedReadTransaction flag and keeps the count of states that have it, which
  // lets a checkpoint pass skip the reader nudge when there is nobody to nudge.
  void setLongLivedReadTransactionOnSnapshotQueue(DizEvozidizConnectionState& state, bool longLived);
  // Records a new commit counter (taken from each committed changeset).
  void setSnapshotOnSnapshotQueue(std::uint64_t snapshot);
  // Adds a connection's state (synchronously on the snapshot queue, inline when already there).
  void addConnectionState(std::shared_ptr<DizEvozidizConnectionState> state);
  // Removes the first state of that connection (same queue rule).
  void removeConnectionState(const DizEvozidizConnectionHooks* connection);

  // ---- Changesets: only on the snapshot queue ----
  // Enters a committing connection's internal changeset before its commit becomes visible.
  void notePendingChangeset(const platform::Value& changeset);
  // The changesets with since < snapshot <= until, in commit order; nullopt with multi-process
  // support when some are missing (another process committed).
  std::optional<platform::ValueArray> pendingAndCommittedChangesetsSince(std::uint64_t since, std::uint64_t until);
  // Records the commit and hands the changeset to every other live connection: on its own queue,
  // or, to a connection in a plain read transaction, when that transaction ends (see
  // takeOwedChangesets). With a sender, the changeset is dropped once all of them have run it.
  // Returns the connections it took hold of on the way, for the caller to let go of once off the
  // snapshot queue (see releaseOffSnapshotQueue).
  [[nodiscard]] std::vector<std::shared_ptr<DizEvozidizConnectionHooks>> noteCommittedChangeset(
      const platform::Value& changeset, const DizEvozidizConnection* fromConnection);
  // For a connection whose plain read transaction ends (its state's changesetsOwedFrom set): the
  // committed changesets above `after`, in commit order, which it runs itself next; afterwards it
  // owes nothing.
  platform::ValueArray takeOwedChangesets(DizEvozidizConnectionState& state, std::uint64_t after);
  // Withdraws the pending changeset of a commit that never became visible.
  void withdrawPendingChangeset(std::uint64_t snapshot);

  // ---- Pool of released connections' SQLite handles (synchronously on the internal queue) ----
  // Takes the handle (true) unless the pool is full; the caller then closes it itself.
  // A handle opened on another file than the store uses now (`generation`, see fileGeneration) is
  // never taken.
  bool connectionPoolEnqueue(sqlite3* db, diz_file* mainFile, diz_file* walFile, std::uint64_t generation);
  // Hands out the oldest pooled handle (true) and the file generation it was opened at, or false
  // with null out-values.
  bool connectionPoolDequeue(sqlite3*& db, diz_file*& mainFile, diz_file*& walFile, std::uint64_t& generation);

  // ---- WAL checkpointing ----
  // Queues one passive checkpoint on the checkpoint queue. When every WAL frame is checkpointed,
  // long-lived readers at the latest snapshot are asked to restart; a WAL of at least
  // options.aggressiveWALTruncationSize bytes is then truncated (holding the write queue, then the
  // checkpoint queue). A pass that starts after the database is released does nothing.
  void asyncCheckpoint(std::uint64_t snapshot);
  // On the write queue, after a commit that left `walFrames` frames in the WAL: a WAL from a quarter
  // of the truncation size up to it is checkpointed by checkpointBetweenWritersIfDue, which the
  // writer calls before it leaves the write queue (so the next writer starts the WAL again from its
  // beginning); a larger one by a pass beside the writers (which then queues the truncation); a
  // smaller one is left as it is.
  void checkpointAfterCommit(std::uint64_t walFrames);
  // On the write queue: the pass a commit asked for, if any, on the checkpoint queue, waited for.
  void checkpointBetweenWritersIfDue();
  // Around each connection's work on the write queue (from before it waits for the queue until it
  // has left it): a pass of asyncCheckpoint requested meanwhile runs once the last writer has left.
  // Entering waits while a copy of the damaged file is being made.
  void writerEntering();
  void writerLeft();

  // ---- Damaged files (DizEvozidizSalvage.cpp, the page reader in DizEvozidizSalvagePages.cpp) ----
  // Whether the WAL beside `databasePath` holds committed frames SQLite would not read and that hold
  // other pages than SQLite reads: a frame whose checksum fails followed by frames of the same WAL
  // generation that check out against their predecessor and end a transaction, or a header SQLite
  // refuses (its magic or its checksum broken) before such frames (their salts and checksum byte
  // order taken from the rest of the header when only the magic broke, else from the first frame,
  // trying both byte orders). A torn tail (a transaction whose frames stop part way) is no damage,
  // nor is a stale WAL. False when another process has the file open or locked (openedElsewhere:
  // its writer may be adding frames now) or there is no WAL. On a sound start it reads the WAL and
  // the file's first 100 bytes, as SQLite does.
  static bool walHoldsUnreadableCommits(const std::string& databasePath);
  // The same for a caller that knows that nobody else has the file open.
  static bool walHoldsUnreadableCommitsBesideNobody(const std::string& databasePath);
  // Whether the WAL beside `databasePath` holds a frame (of any generation; SQLite may read none).
  static bool walHoldsFrames(const std::string& databasePath);
  // Whether a process other than this one has the database at `databasePath` open or holds a lock
  // on it: a lock on SQLite's lock bytes of the file (an open connection in WAL mode holds one, and
  // so does another program's lock on the whole file) or on the byte of its shared-memory file that
  // every open connection holds. Asked without SQLite, so a file without a header can be asked about.
  // A lock of this process is not seen, and closing the probe's descriptors drops every POSIX lock
  // this process holds on those files: it is asked only while this process has no handle on the
  // file (during create(), before the own handle opens it; one store per file per process).
  static bool openedElsewhere(const std::string& databasePath);
  // Whether a process other than this one has the file at `path` open, with or without a lock (a
  // copy or sync tool reading it): its open descriptors are looked for under /proc (by device and
  // inode, without opening the file). Costly (every descriptor of every process this one may see):
  // asked only of a file without a header.
  static bool openByAnotherProcess(const std::string& path);
  // Whether the database at `databasePath` is to be opened read-only as a file nothing changes
  // ("immutable"): it has a header, no WAL and no shared memory lie beside it, and its folder
  // cannot take them (not writable, immutable, or on a read-only file system). SQLite cannot read
  // a file in WAL mode otherwise. Such a database reads what the file holds; every write is
  // refused as read-only (SQLITE_READONLY). Asked once, by create().
  static bool journalCannotBeMade(const std::string& databasePath);
  bool opensImmutable() const { return opensImmutable_; }
  // What sqlite3_open_v2 is given for this database's handles: the path and flags, or the URI of
  // the immutable file with read-only flags.
  std::string openName() const;
  int openFlags() const;
  // Whether the file at `databasePath` exists but is shorter than SQLite's 100-byte header, which
  // SQLite takes for a new, empty file: alone (no WAL beside it holds a frame), or beside a WAL that
  // holds frames, which SQLite would delete (the file emptied) or read without the file's own
  // pages (cut inside its header); held elsewhere when another process has it open or locked (SQLite
  // would delete the WAL that process uses, then wait for its lock; or has it open without a lock,
  // openByAnotherProcess, and may be writing it back): such a file is not opened.
  enum class Headerless { No, Alone, BesideFrames, HeldElsewhere };
  // `heldElsewhere`: openedElsewhere's answer where the caller asked it already.
  static Headerless headerlessFile(const std::string& databasePath, std::optional<bool> heldElsewhere = std::nullopt);
  // The first `limit` bytes of the file at `path` (all of it by default), read through a descriptor
  // of its own (see openedElsewhere for when that may be); nullopt when it cannot be read (an empty
  // vector when it does not exist and `missingIsEmpty`).
  [[nodiscard]] static std::optional<std::vector<std::uint8_t>> readFileBytes(
      const std::string& path, bool missingIsEmpty, std::size_t limit = std::numeric_limits<std::size_t>::max());
  // The WAL's base (DizEvozidizWalBaseInternal.h): the record, beside the file, of what the file held
  // when the WAL's current generation began, naming the generation before it too.
  static std::string walBasePath(const std::string& databasePath) { return databasePath + "-walbase"; }
  // The shims' hooks (context: the Shared). walBegins, the WAL header hook: records the new
  // generation's salts and the database file's pages as they are now (kept in memory from the
  // last generation, else read through `database`, the writer's own database file), synced where
  // the store syncs, before the header is written. A record that cannot be written is removed
  // (logged) and the write goes on; it is written after the next commit (writePendingWalBaseRecord).
  static int walBegins(void* context, diz_file* wal, diz_file* database, const unsigned char* header);
  // The file hooks: a write to, or truncation of, the database file keeps the pages known in memory
  // up to date (and, inside a checkpoint's window, its journal); a WAL about to be emptied or
  // removed has the record say what the file holds at rest (or takes it away where that is not
  // known). walBegins refuses a new generation, and walEmptied the emptying, while the file is found
  // written over (fileRewrittenFound), and walEmptied where a checkpoint's writes in its window do
  // not read back as made (writeWindowHolds): the WAL keeps its frames.
  static void databaseFileWritten(void* context, diz_file* database, const void* buffer, int amount,
                                  sqlite3_int64 offset);
  static int walEmptied(void* context);
  // The checkpoint lock hook: a handle of this process took (`taken`) or lets go of the WAL's
  // checkpoint lock. Notes how the WAL index's counts of frames copied into the file stand when its
  // checkpoint ends, and whether they moved since the last one ended: another process's checkpoint,
  // which wrote pages this process did not hear (then no digest is followed past the generation).
  static void checkpointLockHeard(void* context, diz_file* database, bool taken);
  // A file's identity, size and times of modification and change (nanoseconds), as stat says.
  struct FileIdentity {
    std::uint64_t inode = 0, size = 0;
    std::int64_t modified = 0, changed = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  static std::optional<FileIdentity> fileIdentityAt(const std::string& path);
  // The file as the record beside it says it was at rest (its WAL emptied or removed): its identity
  // then, and the digest of each page.
  struct FileAtRest {
    FileIdentity identity;
    std::uint32_t pageSize = 0;
    std::uint64_t fileBytes = 0;
    std::vector<std::uint64_t> digests;
    // The record as it was read: its length, the chain value of its last block and the length of
    // its block of every page (a run that takes the record on as its own goes on after it).
    std::uint64_t recordBytes = 0, recordChain = 0, fullBlockBytes = 0;
  };
  // The file at rest, where the record beside the file at `databasePath` ends with it and the file
  // still has that identity, size and times (nothing wrote it since: a run that ended so left it
  // whole), and no WAL beside it holds a frame; none otherwise. Read directly: at the opening, before
  // anything of this process opens the file. `walFrames`: walHoldsFrames's answer where the caller
  // asked it already.
  static std::optional<FileAtRest> fileAtRestUnchanged(const std::string& databasePath,
                                                       std::optional<bool> walFrames = std::nullopt);
  // The file at rest as the record beside `databasePath` says, whatever the file is now.
  static std::optional<FileAtRest> fileAtRest(const std::string& databasePath);
  // The database file `db` has open (null when none), and the digest the record keeps of a page.
  static sqlite3_file* mainFileOf(sqlite3* db);
  static std::uint64_t pageDigest(const std::uint8_t* bytes, std::size_t length);

  // On the write queue, after a read-write transaction: the record of the WAL's current generation
  // whose write failed when the generation began, written now (cheap when there is none).
  void writePendingWalBaseRecord();
  // At opening, while no handle of this process holds the file and nobody else has it open: removes
  // what a record write of an earlier version cut short left beside the file, and a record beside a
  // WAL that holds no frame, unless the opening trusts it (`restTrusted`: fileAtRestUnchanged found
  // the file at rest as it says), which the start takes on. `walFrames`: whether the WAL holds a
  // frame (walHoldsFrames, asked by the caller).
  static void tidyWalBase(const std::string& databasePath, bool restTrusted, bool walFrames);
  // Takes the record away and forgets what the store knows of the file's pages (another file is
  // put in use).
  void forgetWalBase();
  // Whether the file beside the WAL at `databasePath` is the one the WAL's generation began over,
  // as far as SQLite would read it: unknown where SQLite reads no frame of the WAL, or where there is
  // no record (an older version's WAL, a record lost) and the file read through the WAL passes
  // SQLite's full check (or cannot be checked); differs where a page SQLite would read from the file
  // is not the page the generation began over (an older copy of the file put back beside it), where
  // a record lies beside a WAL whose generation it does not name (a record put back with the file
  // from a backup beside the WAL of another copy), or where there is no record and the file read
  // through the WAL fails that check (an older copy put back beside a WAL whose record is gone: its
  // tables and indexes disagree). SQLite's lock-byte page, which it never reads nor writes, is not
  // compared. Reads the WAL and the file a stretch at a time, through descriptors of its own
  // (openedElsewhere); the check opens the file read-only with SQLite, which rebuilds the shared
  // memory and writes neither the file nor the WAL.
  enum class WalBase { Unknown, Matches, Differs };
  static WalBase walBaseOf(const std::string& databasePath);
  // Copies the file at `from` to a new file at `to` (never over an existing one) byte for byte,
  // with its permissions, through a descriptor of its own: only a file on which this process holds
  // no lock (a WAL; the database file before the own handle opens it). errno's text when it failed
  // (a partial copy is removed).
  [[nodiscard]] static std::optional<std::string> copyFileBytes(const std::string& from, const std::string& to);

  // Reads the rows of "database2" from the file at `copyPath` (and its WAL) with the page reader,
  // then every row SQLite can still give back (the copy opened without a checkpoint on close, so it
  // stays as it was; a copy without a header is not opened at all, so that its WAL stays), skipping
  // rowid stretches whose pages cannot be read, and inserts both into `target` in one transaction:
  // the tree's row where both give a rowid, unless the page's copy came from WAL frames SQLite does
  // not read.
  static DizEvozidizDamagedFileSalvage salvageRows(const std::string& copyPath, sqlite3* target);

  // ---- Utilities on any SQLite handle (the caller owns the handle's thread) ----
  // First column of "PRAGMA <name>;" (name quoted as an identifier; "schema.name" allowed);
  // -1 for an empty name, any failure, or no row.
  static std::int64_t pragma(std::string_view name, sqlite3* db);
  static bool tableExists(std::string_view table, sqlite3* db);
  static std::optional<std::vector<std::string>> tableNamesUsing(sqlite3* db);
  // nullopt for an empty name or a statement that cannot be prepared.
  static std::optional<std::vector<std::string>> columnNamesForTable(std::string_view table, sqlite3* db);
  // Column name -> declared type.
  static std::optional<std::map<std::string, std::string>> columnNamesAndAffinityForTable(std::string_view table,
                                                                                          sqlite3* db);

 private:
  // What the database's queued blocks (start-up, checkpoints, the reader nudge, dropping delivered
  // changesets) work on. They hold this rather than the database, so releasing the database is never
  // delayed by them; once the database has closed its handle they find nothing to do. The blocks
  // that need the database itself take a use of it through this (DatabaseUse).
  struct Shared : std::enable_shared_from_this<Shared> {
    Shared(std::string path, DizEvozidizOptions options) : databasePath(std::move(path)), options(options) {}
    const std::string databasePath;
    const DizEvozidizOptions options;
    platform::DispatchQueuePtr checkpointQueue;
    platform::DispatchQueuePtr snapshotQueue;
    platform::DispatchQueuePtr writeQueue;
    const void* databaseIdentity = nullptr;  // for log messages only

    // The database's own SQLite handle, used only under this mutex: opening and configuring it on
    // the creating thread, start-up, checkpoints, and the release, which closes and clears it.
    platform::Mutex handleMutex;
    sqlite3* db ZORVEL_GUARDED_BY(handleMutex) = nullptr;
    // The size and time of change (seconds, nanoseconds) of a file written over that
    // waitUntilWrittenOver last waited out in full: kept still since, it is not waited for again.
    std::optional<std::tuple<off_t, std::int64_t, long>> writtenOverWaitedOut ZORVEL_GUARDED_BY(handleMutex);
    // The format version the opening read through the handle in db (checkFormatVersion), for the
    // start-up to go on from instead of reading it again; cleared whenever another handle opens.
    std::optional<int> formatVersionRead ZORVEL_GUARDED_BY(handleMutex);

    // Snapshot queue.
    std::uint64_t snapshot = 0;
    std::deque<DizPublishedChangeset> changesets;
    std::vector<std::shared_ptr<DizEvozidizConnectionState>> connectionStates;
    std::vector<std::string> previouslyRegisteredExtensionNames;
    std::atomic<bool> previouslyRegisteredExtensionNamesPending{false};  // read without the queue
    DizEvozidizRegistriesPtr registries = std::make_shared<const DizEvozidizRegistries>();
    std::string sqliteVersion;
    // Set once at start-up (snapshot queue); read by committing writers too.
    std::atomic<std::uint64_t> pageSize{0};

    std::atomic<bool> damageMet{false};  // noteDamagedFile ran (and announced it)
    // What noteDamagedFile has done: the copy made at the first damage (tried once; its path, empty
    // when none was made), whether the marker is written, and the damaged values it lists. Taken
    // before handleMutex, never after.
    platform::Mutex damageMutex;
    bool damageCopyTried ZORVEL_GUARDED_BY(damageMutex) = false;
    std::string damageCopyPath ZORVEL_GUARDED_BY(damageMutex);
    bool damageRecorded ZORVEL_GUARDED_BY(damageMutex) = false;
    std::set<DizDamagedValue> damagedValuesRecorded ZORVEL_GUARDED_BY(damageMutex);
    // Held by copyDamagedFileAside while it copies (damageCopyRunning set meanwhile); a writer that
    // enters then waits for it in writerEntering, before it waits for the write queue.
    platform::Mutex damageCopyGate;
    std::atomic<bool> damageCopyRunning{false};

    // Held while the record of the WAL's base is read and written (DizEvozidizWalBaseHooks.cpp), and
    // what this process knows of the file's pages between the WAL's generations (made by walBegins).
    platform::Mutex walBaseMutex;
    std::shared_ptr<DizWalBaseState> walBase ZORVEL_GUARDED_BY(walBaseMutex);
    // A record whose write failed waits in walBase (read without the mutex).
    std::atomic<bool> walBaseRecordPending{false};
    // How many new generations read the whole file for their record (read anywhere).
    std::atomic<std::uint64_t> walBaseFileReads{0};

    // Which file the handles open: counted up each time the store goes on with another file put at
    // the path (followReplacedFile, under fileSwitchMutex, which a handle's opening takes too).
    platform::Mutex fileSwitchMutex;
    std::atomic<std::uint64_t> fileGeneration{0};
    // The file's folder was found gone and that was logged (folderGone); cleared once it is back.
    std::atomic<bool> folderGoneLogged{false};
    // The folder the file was opened in (its device and inode, set once by the opening): another
    // folder at its path is not the store's.
    std::atomic<bool> folderKnown{false};
    std::atomic<std::uint64_t> folderDevice{0};
    std::atomic<std::uint64_t> folderInode{0};
    // The check of the file asked for by the watch and not yet made (raised, never lowered, until a
    // check under the own handle's mutex takes it: takeDueFileCheck): kFileCheckNone,
    // kFileCheckOpened (another program opened the file: its identity, size and times of change are
    // compared with fileKnown, and every page where they moved) or kFileCheckEveryPage (another
    // program wrote the file, or closed it after writing while it is not as a check last found it
    // whole; or events were lost).
    std::atomic<int> fileCheckDue{0};
    // The file's identity, size and times of change, asked by path.
    struct FileSeen {
      std::uint64_t device = 0, inode = 0, size = 0;
      std::int64_t modified = 0, changed = 0;  // nanoseconds
      bool operator==(const FileSeen&) const = default;
    };
    // Held only while fileSeen and fileKnown are read or set (nothing else is taken meanwhile: the
    // watch's handler takes it on whichever thread drains the watch).
    platform::Mutex fileSeenMutex;
    // The file as a check last found it whole (a time of change too recent to tell a later write
    // from is never taken), or as the opening trusted it at rest: a program that closes the file
    // after writing has it compared in full only where it is not so any more; without the watch, a
    // check compares it before it reads the file again.
    std::optional<FileSeen> fileSeen ZORVEL_GUARDED_BY(fileSeenMutex);
    // The file as the store last knew it: fileSeen, or as the store's own write window left it where
    // that window held. A program's open has the file compared in full only where it is not so.
    std::optional<FileSeen> fileKnown ZORVEL_GUARDED_BY(fileSeenMutex);
    // The watch on the file's folder (null when there is none), which the checks drain
    // (drainWatch): after that, every change another program made before the check is known. Taken
    // away first at the release.
    platform::Mutex watchMutex;
    std::shared_ptr<DizFolderWatch> watch ZORVEL_GUARDED_BY(watchMutex);
    // Whether the watch hears the folder (false when there is none, or once it ended on a failure),
    // and whether the checks said once that they compare without it.
    std::atomic<bool> watchRunning{false};
    std::atomic<bool> unwatchedLogged{false};
    // Set while the own handle writes the file (a checkpoint's window, opened and closed while the
    // watch is drained): a modification heard meanwhile may be the store's own.
    std::atomic<bool> ownWriteWindow{false};
    // The watch heard the file opened within that window: what another program wrote there passes
    // for the store's own writing, where the window wrote any (taken by writeWindowHolds).
    std::atomic<bool> openedInOwnWindow{false};
    // How many of the store's own handles are opening the file now (openOwnHandle): an opening of
    // the file heard meanwhile is theirs, and costs no check of the file.
    std::atomic<int> ownHandlesOpening{0};

    // A check found the file written over, and the store has not followed yet (fileRewrittenFound);
    // `rewrittenMixed`: a checkpoint's writes met the other program's and could not all be taken
    // back, so the file now there may mix the two (it is recorded as damaged once followed).
    std::atomic<bool> fileRewrittenFound{false};
    std::atomic<bool> rewrittenMixed{false};
    // With `rewrittenMixed`: the other program emptied the file (it writes another copy from its
    // start), rather than writing bytes into it in place.
    std::atomic<bool> rewrittenByEmptying{false};
    // Damage written into the file in place was followed as damage this run: what reads as damage in
    // the file from then on is that damage, not a copy written over it.
    std::atomic<bool> damageWrittenInPlace{false};
    // The database, for the notifications that name it without a share in it (set by create(); of
    // the base class, so that copying it takes none either).
    std::weak_ptr<platform::Object> owner;
    // The database for its blocks' uses (DatabaseUse): set by create() once it is made, cleared by
    // the release, which then waits until no use is under way.
    platform::Mutex usesMutex;
    DizEvozidizInternal* usable ZORVEL_GUARDED_BY(usesMutex) = nullptr;
    int uses ZORVEL_GUARDED_BY(usesMutex) = 0;
    platform::ConditionVariable usesEnded;
    // The checkpoint queue stays suspended until the start-up has run (or the database is released):
    // whichever comes first resumes it.
    std::atomic<bool> checkpointQueueSuspended{false};
    // What the checkpoint whose window is open wrote into the file, and what was there before
    // (DizEvozidizCheckpointGuard.cpp); null outside a window.
    std::shared_ptr<DizCheckpointJournal> journal ZORVEL_GUARDED_BY(walBaseMutex);
    // Set by create() for the start-up: the file at rest the opening found unchanged, and whether
    // nobody else had the file open then.
    std::optional<FileAtRest> restAtStart ZORVEL_GUARDED_BY(handleMutex);
    bool aloneAtStart = false;
    // Taken by create() before it looks at the file, and let go once the start-up has recorded the
    // file at rest (or the database is released first): no other opening judges the file meanwhile.
    platform::Mutex openingLockMutex;
    DizOpeningLock openingLock ZORVEL_GUARDED_BY(openingLockMutex);
    // Set when the database is released (a check of the file after the start stops then); the checks
    // running after the start, which the release waits for.
    std::atomic<bool> releasing{false};
    platform::Mutex fullCheckMutex;
    int fullChecksRunning ZORVEL_GUARDED_BY(fullCheckMutex) = 0;
    platform::ConditionVariable fullCheckEnded;

    // The rows known not to read (isUnreadableRow), and whether findUnreadableRows has run.
    platform::Mutex unreadableRowsMutex;
    std::unordered_set<std::int64_t> unreadableRows ZORVEL_GUARDED_BY(unreadableRowsMutex);
    std::atomic<bool> anyUnreadableRows{false};
    std::atomic<bool> unreadableRowsSearched{false};
    // The file's auto_vacuum as settleAutoVacuum last left it (-1: not known). Write queue.
    std::atomic<int> autoVacuumMode{-1};

    // Checkpoint bookkeeping: set while a pass (truncation) waits to start, so that requests made
    // meanwhile join it instead of queueing passes (truncations) of their own.
    std::atomic<bool> checkpointPassQueued{false};
    // Write queue: a commit asked for a pass between writers (checkpointAfterCommit).
    bool checkpointBetweenWritersDue = false;
    // Connections working on, or waiting for, the write queue; and whether a pass on the checkpoint
    // queue was put off because of them (the last one to leave queues it).
    std::atomic<int> writers{0};
    std::atomic<bool> checkpointPassOwed{false};
    std::atomic<bool> truncationQueued{false};
    std::atomic<bool> writerCountingReaders{false};
    // States with longLivedReadTransaction set (changed on the snapshot queue, read anywhere), and
    // how often one of them began or ended its long-lived read transaction.
    std::atomic<int> longLivedReaders{0};
    std::atomic<std::uint64_t> longLivedMoves{0};
    // The value of longLivedMoves when a truncation last gave up because a long-lived reader kept
    // WAL frames in use (kNoBlockedTruncation when none did). Such a reader lets go only when it
    // moves: until then no truncation is tried again. Checkpoint queue.
    static constexpr std::uint64_t kNoBlockedTruncation = UINT64_MAX;
    std::atomic<std::uint64_t> truncationBlockedAt{kNoBlockedTruncation};
    // Read transactions of this process's connections open now (readTransactionBegins).
    std::atomic<int> readTransactions{0};
    // Set by truncationBusyHandler when it gave up because no read transaction of this process was
    // open: another program's reader (or writer) holds the WAL. Checkpoint queue, under handleMutex.
    bool truncationBlockedElsewhere ZORVEL_GUARDED_BY(handleMutex) = false;
    // Where the WAL stood when a truncation last gave up because of another program: its frames and
    // how many of them were in the file (kNoBlockedTruncation when none did). That program's reader
    // keeps the frames after its snapshot out of the file until it moves: until a pass finds more of
    // them checkpointed (or a shorter WAL, begun again), no truncation is tried again.
    std::uint64_t truncationBlockedElsewhereFrames ZORVEL_GUARDED_BY(handleMutex) = kNoBlockedTruncation;
    std::uint64_t truncationBlockedElsewhereCheckpointed ZORVEL_GUARDED_BY(handleMutex) = 0;
    // While a truncation stays blocked by another program: a pass is queued again after a pause
    // (retryWhileHeldElsewhere), since nothing this process hears tells when that program's reader
    // ends; how many were queued since the truncation was last blocked, and whether the WAL's
    // growth past kWalSizeWorthTellingMultiple times the truncation size was logged since.
    std::atomic<bool> heldElsewhereRetryQueued{false};
    int heldElsewhereRetries ZORVEL_GUARDED_BY(handleMutex) = 0;
    bool walGrowthTold ZORVEL_GUARDED_BY(handleMutex) = false;
    // When the truncation's current wait for a lock began (platform::monotonicNanoseconds()).
    // Checkpoint queue, under handleMutex.
    std::uint64_t truncationWaitStart ZORVEL_GUARDED_BY(handleMutex) = 0;
    // Until when checkpointAndEmptyWal's truncation waits for a lock (monotonicNanoseconds()).
    std::uint64_t emptyingDeadline ZORVEL_GUARDED_BY(handleMutex) = 0;
    // Truncations that waited out kTruncationBusyTimeoutMilliseconds for readers, holding the write
    // queue all that time (read anywhere).
    std::atomic<std::uint64_t> truncationWaitsTimedOut{0};
  };

  // A queued block's use of the database (following a file found written over, recording damage
  // the check after the start found, the pool's and the registration connection's timers), taken
  // through the shared state: empty once the release has begun. Unlike a share in the database, a
  // use never leaves its block the last owner, which would close the file only when the block ends,
  // after the last user's release returned (and the path could not be opened again meanwhile): the
  // release waits for the uses under way instead, and blocks that start later find nothing. What
  // runs under a use takes no share in the database (self()) and lets go of no connection that
  // holds one (the registration connection holds none): either could run the release inside the
  // use, which would wait for itself.
  class DatabaseUse {
   public:
    explicit DatabaseUse(std::shared_ptr<Shared> shared);
    ~DatabaseUse();
    DatabaseUse(const DatabaseUse&) = delete;
    DatabaseUse& operator=(const DatabaseUse&) = delete;
    explicit operator bool() const { return database_ != nullptr; }
    DizEvozidizInternal* operator->() const { return database_; }

   private:
    std::shared_ptr<Shared> shared_;
    DizEvozidizInternal* database_ = nullptr;
  };
  // Makes the database usable by its blocks (create(), once it is open); the release ends that and
  // waits for the uses under way (endUses).
  void allowUses();
  void endUses();

  // How the open-configure-create step ended.
  enum class OpenOutcome { Opened, Corrupt, NewerFormat, Failed };

  std::shared_ptr<DizEvozidizInternal> self();
  OpenOutcome openConfigureCreate(bool isNewFile);
  bool openDatabase() ZORVEL_REQUIRES(shared_->handleMutex);
  bool checkFormatVersion() ZORVEL_REQUIRES(shared_->handleMutex);
  bool configureDatabase(bool isNewFile) ZORVEL_REQUIRES(shared_->handleMutex);
  bool createTables() ZORVEL_REQUIRES(shared_->handleMutex);
  // With `keepWal`, closing runs no checkpoint into the file and leaves its WAL as it is (a file set
  // aside keeps what was committed to it).
  void closeOwnHandle(bool keepWal = false) ZORVEL_EXCLUDES(shared_->handleMutex);
  // Moves (or deletes) the file and its companions, as `action` says (the options' by default);
  // `copyPath` receives where a move put the file.
  [[nodiscard]] bool applyCorruptAction(std::string* copyPath, std::optional<std::int64_t> action = std::nullopt);
  // Sets the file and a WAL whose generation began over other pages (walBaseOf) aside: the file
  // copied byte for byte to the next free "<path>.<n>.corrupt" and, where that copy passes SQLite's
  // check on its own (an older copy of the file), the WAL moved beside it as
  // unmatchedWalPath(copy) (never "<copy>-wal", which SQLite would read with the copy) and the
  // shared memory removed (it only indexes that WAL); the file stays in use alone. Where the copy
  // fails the check the file was damaged since: nothing is set aside (the corrupt action does it).
  // Failed (logged) when the WAL could not be set aside: the file and the WAL stay as they were
  // found, and nothing may open them. Held elsewhere when another process opened the file
  // meanwhile: nothing is set aside, and the WAL is that process's.
  enum class UnmatchedWal { SetAside, FileDamaged, Failed, HeldElsewhere };
  [[nodiscard]] UnmatchedWal setUnmatchedWalAside();
  // Whether the file at `path`, on its own (no WAL beside it), passes SQLite's quick check.
  static bool passesQuickCheckAlone(const std::string& path);
  // Carries what can be read from the copy at `copyPath` into the newly opened file, leaving out
  // the damaged values (dropDamagedValues).
  void salvageFromCopy(const std::string& copyPath) ZORVEL_EXCLUDES(shared_->handleMutex);
  // Removes from the newly opened file the rows carried into it whose values are damaged
  // (isDamagedValue after the deserializers read them as nil), taking them out of the salvage's
  // counts. The number removed.
  std::uint64_t dropDamagedValues(DizEvozidizDamagedFileSalvage& salvage) ZORVEL_EXCLUDES(shared_->handleMutex);
  // Whether a row the marker lists still holds a damaged value (or cannot be read for damage).
  bool recordedValuesStillDamaged(const std::vector<DizDamagedValue>& values) ZORVEL_EXCLUDES(shared_->handleMutex);
  // Copies the file and its WAL byte for byte to the next free "<path>.<n>.corrupt" (and "-wal"),
  // reading them through the own handle's open files (a descriptor of its own would drop the
  // process's locks on the file when closed), while nothing of this process writes to them: under
  // the handle mutex (no checkpoint runs), and, unless called inside a read-write transaction
  // (whose writer is the only one then), keeping new writers out (damageCopyGate) and holding
  // SQLite's write lock on the own handle; a writer that is committing at that moment is waited for
  // up to kDamageCopyWriterWaitMilliseconds, after which the copy is made all the same (it may then
  // hold that writer's uncommitted frames, which no reader takes). Only with the rename action.
  // Where the copy is; empty (logged) when none was made.
  std::string copyDamagedFileAside() ZORVEL_REQUIRES(shared_->damageMutex)
      ZORVEL_EXCLUDES(shared_->handleMutex, shared_->damageCopyGate);
  // The copy itself, under the handle mutex; `holdBackWriters` takes SQLite's write lock first.
  std::string copyDamagedFileHoldingHandle(bool holdBackWriters) ZORVEL_EXCLUDES(shared_->handleMutex);
  static constexpr int kDamageCopyWriterWaitMilliseconds = 2000;
  // The first "<path>.<n>.corrupt" (n = 0, 1, ...) where neither it nor its "-wal", "-shm" or
  // unmatchedWalPath exists.
  static std::string freeDamagedCopyPath(const std::string& databasePath);
  // A WAL copied beside `copy` ("<copy>-wal") that is not the copy's own (a copy written over the
  // file in place, kept with the store's WAL) is renamed to unmatchedWalPath(copy), so that no
  // SQLite program reads the two as one. Where the WAL is kept now ("<copy>-wal" still, logged,
  // where it could not be renamed).
  static std::string keepWalApartFromCopy(const std::string& copy);
  // Whether the file set aside at `setAsidePath` and its WAL are the database the copy at
  // `copyPath` and its WAL are, as SQLite reads them (a missing WAL reads as an empty one): nothing
  // was committed since the copy was made (a checkpoint of its WAL into the file changes nothing).
  // False when any of them cannot be read. Read through descriptors of its own (openedElsewhere).
  static bool sameAsDamagedCopy(const std::string& setAsidePath, const std::string& copyPath);
  // What the marker beside a damaged file records (DizEvozidizDamageRecord.cpp): the copy made when
  // a run first met the damage (empty when none was made), the values that did not decode, and
  // whether the caller found it.
  struct DamageRecord {
    std::string copyPath;
    std::vector<DizDamagedValue> values;
    // The caller found the damage where SQLite reads the file (noteDamageFoundByCaller): the file is
    // set aside without the check, which it would pass.
    bool foundByCaller = false;
  };
  static DamageRecord readDamageRecord(const std::string& markerPath);
  // Whether the object (column `column`) or the metadata (the next column) of a row a statement
  // of the own handle stands on is a damaged value.
  bool damagedColumns(sqlite3_stmt* statement, int column, const std::string& collection, const std::string& key) const
      ZORVEL_REQUIRES(shared_->handleMutex);
  // Whether the opened file (own handle) passes SQLite's quick check; its full check, which also
  // looks every row up in each index (a file mixing two copies' pages fails it, where the quick
  // check passes).
  bool passesQuickCheck() ZORVEL_EXCLUDES(shared_->handleMutex);
  bool passesFullCheck() ZORVEL_EXCLUDES(shared_->handleMutex);
  // The full check of a file too large to check at the opening, made after the start on a
  // background queue through a read-only handle of its own (interrupted at the release, which waits
  // for it): a file that fails it is recorded and told as damaged (noteDamagedFile).
  void checkFileAfterStart();
  static constexpr std::uint64_t kFullCheckAtOpeningBytes = 32ull * 1024 * 1024;
  bool failedWith(int resultCode);

  // Start-up, on the snapshot queue, holding the handle mutex.
  static void upgradeTable(Shared& shared) ZORVEL_REQUIRES(shared.handleMutex);
  static bool upgradeTable_1_2(Shared& shared) ZORVEL_REQUIRES(shared.handleMutex);
  static bool upgradeTable_2_3(Shared& shared) ZORVEL_REQUIRES(shared.handleMutex);
  static bool getUserVersion(sqlite3* db, int& version);
  static void prepare(Shared& shared) ZORVEL_REQUIRES(shared.handleMutex);
  static std::uint64_t readSnapshot(sqlite3* db);
  static void startUp(const std::shared_ptr<Shared>& shared);
  // Lets the next opening of the file judge it (see DizOpeningLockInternal.h).
  static void releaseOpeningLock(Shared& shared) ZORVEL_EXCLUDES(shared.openingLockMutex);
  // Changesets (snapshot queue): one receiver of a commit's changeset has run it; then drops every
  // changeset that nobody needs any more.
  static void changesetReceived(Shared& shared, std::uint64_t snapshot);
  static void dropDeliveredChangesets(Shared& shared);
  // Snapshot queue: lets go of connections taken from the states' weak references, on a global
  // queue. The last reference to a connection may be one of these, and a connection that goes
  // away removes its state from connectionStates (which the caller may be walking) and waits on its
  // own queue, neither of which it may do from under the snapshot queue.
  static void releaseOffSnapshotQueue(std::vector<std::shared_ptr<DizEvozidizConnectionHooks>> connections);
  // Checkpointing (DizEvozidizCheckpoint.cpp).
  static void queueCheckpointPass(const std::shared_ptr<Shared>& shared);
  static void runCheckpointPass(const std::shared_ptr<Shared>& shared);
  // fileRewrittenUnder with the own handle's mutex held (DizEvozidizWalBaseChecks.cpp). Every write of this
  // process to the file is a checkpoint of the own handle, made under that mutex in a write window
  // (checkpointOwnHandle; SQLite's automatic checkpoints are off on every handle, and a pooled
  // handle's close cannot checkpoint while the own handle holds the file): none is half made
  // meanwhile. A checkpoint asks it first: nothing of the store's WAL goes into a file another
  // program wrote over.
  [[nodiscard]] static bool fileRewrittenUnder(Shared& shared, bool wholeFile) ZORVEL_REQUIRES(shared.handleMutex)
      ZORVEL_EXCLUDES(shared.walBaseMutex, shared.watchMutex);
  // Whether the file open as `file` differs from what the store knows of it, the watch's word
  // taken already (see fileRewrittenUnder): alone on the file from the digests this process keeps
  // (fileDiffersFromDigests), beside other processes from the record beside the file
  // (fileDiffersFromBase). Without the watch (logged once), every page, but only where the file's
  // size or times of change moved since a check last found it whole (a time of change too recent to
  // tell a later write from is never taken for whole), unless `wholeFile`.
  [[nodiscard]] static bool fileDiffersNow(Shared& shared, sqlite3_file* file, bool wholeFile)
      ZORVEL_EXCLUDES(shared.walBaseMutex, shared.fileSeenMutex);
  // The file's identity, size and times of change by path now (none where stat fails).
  static std::optional<Shared::FileSeen> fileSeenAt(const std::string& path);
  // Raises the check the watch asks for to `level` (any thread); the level asked for before.
  static int askFileCheck(Shared& shared, int level);
  // Takes the check the watch asked for (after the watch was drained): whether it compares every
  // page. A program's open asks for every page only where the file is not as the store last knew it
  // (its identity, size or times of change moved: fileKnown): an open that writes nothing costs a
  // stat.
  [[nodiscard]] static bool takeDueFileCheck(Shared& shared) ZORVEL_EXCLUDES(shared.fileSeenMutex);
  // The same, leaving the check asked for (for a check made without the own handle's mutex, beside
  // the checks made under it).
  [[nodiscard]] static bool readDueFileCheck(Shared& shared) ZORVEL_EXCLUDES(shared.fileSeenMutex);
  // Whether the check `due` (a level of fileCheckDue) compares every page, as takeDueFileCheck says.
  [[nodiscard]] static bool dueCheckComparesEveryPage(Shared& shared, int due) ZORVEL_EXCLUDES(shared.fileSeenMutex);
  // Whether the file is not as a check last found it whole (fileSeen), or that is not known.
  [[nodiscard]] static bool fileMovedSinceFoundWhole(Shared& shared) ZORVEL_EXCLUDES(shared.fileSeenMutex);
  // Notes the file as `seen` (taken before it was compared or written): as the store knows it now,
  // and, with `foundWhole`, as a check found it whole.
  static void noteFileSeen(Shared& shared, const std::optional<Shared::FileSeen>& seen, bool foundWhole)
      ZORVEL_EXCLUDES(shared.fileSeenMutex);
  // Whether the database file open as `file` is shorter than any file the WAL its shared memory
  // describes can lie over: shorter than the database's size at the last commit by more than the
  // WAL's frames and the lock-byte page (what SQLite's checkpoint refuses as damage before it copies
  // a frame). Only another program cuts it so (emptied and written again from its start). False
  // where the shared memory is not mapped.
  [[nodiscard]] static bool fileShorterThanWalAllows(sqlite3_file* file);
  // Whether the database file open as `file` differs from the digests this process keeps of it (its
  // size, and its first page or, with `wholeFile`, every page); false where they are not known.
  // Where the WAL index shows that another process copied frames into the file since (a checkpoint
  // this process did not hear), the digests are dropped and the answer is fileDiffersFromBase's.
  [[nodiscard]] static bool fileDiffersFromDigests(Shared& shared, sqlite3_file* file, bool wholeFile)
      ZORVEL_EXCLUDES(shared.walBaseMutex);
  // With multi-process support, where other processes checkpoint unheard: whether a page SQLite
  // would read from the file open as `file` (one the WAL does not hold) is not the page the WAL's
  // generation began over, as its record beside the file says, or, beside a WAL that holds no frame,
  // not the page the record says the file held when the WAL was last emptied (DizEvozidizWalBaseChecks.cpp).
  // False where that is not known (no record of that generation or of the file at rest). The WAL and
  // the record are read directly; the file through `file`, while no checkpoint of any process
  // writes it (DizCheckpointsHeldOff, for a moment). A difference is looked for again before it
  // counts (another process may be writing the WAL meanwhile). `unknown`, where given, says whether
  // there was nothing to compare the file with.
  [[nodiscard]] static bool fileDiffersFromBase(Shared& shared, sqlite3_file* file, bool* unknown = nullptr)
      ZORVEL_EXCLUDES(shared.walBaseMutex);
  // Hands what the watch heard until now to its handler (on this thread), then runs `whileHeld`
  // before it can hear more (DizFolderWatch::drain); only `whileHeld` where there is no watch.
  static void drainWatch(Shared& shared, const std::function<void()>& whileHeld = {})
      ZORVEL_EXCLUDES(shared.watchMutex);
  // A check found the file written over: fileRewrittenFound is set, and the write queue follows it
  // (followReplacedFileIfAny). Any thread.
  static void noteFileRewritten(Shared& shared);
  // The watch's thread ended on a failure (noteWatchEnded). Any thread.
  static void watchEnded(Shared& shared, int error);
  // Waits until the program that writes over the file is done: the file keeps its size and time of
  // change for a tenth of a second, and is as long as its header says (a copy written from its start
  // is whole then); for kWrittenOverWaitSeconds at most (logged), and not again for a file that kept
  // still since it was waited out so. The file's size and time by path, its header through the own
  // handle's open file (no descriptor of its own).
  static void waitUntilWrittenOver(Shared& shared) ZORVEL_REQUIRES(shared.handleMutex);
  static constexpr double kWrittenOverWaitSeconds = 10;
  // sqlite3_wal_checkpoint_v2 on the own handle under the checkpoint's guard
  // (DizEvozidizCheckpointGuard.cpp): unless the file was rewritten under it (SQLITE_BUSY then: the
  // writers follow it first), in a write window, after which the file is checked again
  // (closeWriteWindow). SQLITE_BUSY too where that check finds another program's writing.
  static int checkpointOwnHandle(Shared& shared, int mode, int* walFrames, int* checkpointedFrames)
      ZORVEL_REQUIRES(shared.handleMutex) ZORVEL_EXCLUDES(shared.walBaseMutex, shared.watchMutex);
  // The window of a checkpoint's writes (DizEvozidizCheckpointGuard.cpp): opened, the file's bytes
  // are kept before each write of the window (what the write replaces) and the watch takes a
  // modification for the store's own; closed, the watch is drained and the file checked again: the
  // pages written must read as written, and every page is compared where the watch heard another
  // program (or there is no watch). Where the check fails, the window's writes that still read as
  // written are taken back once the file keeps still (what another program wrote stays as it
  // wrote it), and the file is noted written over (noteFileRewritten). closeWriteWindow: whether the
  // file was found as the store wrote it.
  static void openWriteWindow(Shared& shared) ZORVEL_REQUIRES(shared.handleMutex)
      ZORVEL_EXCLUDES(shared.walBaseMutex, shared.watchMutex);
  [[nodiscard]] static bool closeWriteWindow(Shared& shared) ZORVEL_REQUIRES(shared.handleMutex)
      ZORVEL_EXCLUDES(shared.walBaseMutex, shared.watchMutex);
  // The check of closeWriteWindow, without closing it: also asked, inside the window, before the WAL
  // is emptied (walEmptied), which is refused where the check fails. On the checkpointing thread,
  // which holds the handle mutex (SQLite calls walEmptied from inside the checkpoint).
  [[nodiscard]] static bool writeWindowHolds(Shared& shared) ZORVEL_EXCLUDES(shared.walBaseMutex, shared.watchMutex);
  // Where walEmptied refuses the emptying of the WAL inside a window: SQLite has begun the WAL's
  // index again already (no frame in it), and its frames would be read from the file, which then
  // lacks them; the index is put back as the window's first change found it, none of the frames the
  // checkpoint copied counted as in the file. From SQLite's checkpoint, which holds every lock of
  // the index meanwhile.
  static void keepWalIndexAtRefusedEmptying(Shared& shared) ZORVEL_EXCLUDES(shared.walBaseMutex);
  // Called as the checkpoint of the window is about to let SQLite's checkpoint lock go (the file
  // `database` of the handle letting it go): whether the pages written read as written is asked
  // then, while no checkpoint of another process can write the same pages again (their later
  // versions). With multi-process support the answer is what writeWindowHolds goes by from then on;
  // without it, what tells another process's later checkpoint from a copy written over the file.
  static void noteWindowAtCheckpointEnd(Shared& shared, diz_file* database) ZORVEL_EXCLUDES(shared.walBaseMutex);
  // The own shim's hook before a write to, or truncation of, the database file: inside a window,
  // the bytes the change replaces are kept in the journal, and the change is refused (SQLITE_IOERR:
  // the checkpoint stops there, the WAL keeps its frames) where the file is no longer as the store
  // left it: shorter than the window's writes left it, or, alone on the file, not holding the page
  // the store knows where the write goes. From databaseFileWritten: the digest of what a write of
  // the window wrote (none where it failed), and the size it left.
  static int databaseFileWillChange(void* context, diz_file* database, int amount, sqlite3_int64 offset);
  static void journalWritten(Shared& shared, diz_file* database, sqlite3_int64 offset, int amount,
                             std::optional<std::uint64_t> digest) ZORVEL_REQUIRES(shared.walBaseMutex);
  // Alone on the file: the digest of the page of `length` bytes at `offset` as the store knows the
  // file now (DizEvozidizWalBaseTrust.cpp); none where it does not know it (beside other processes, before
  // the digests are known, past the file's end, or not one whole page).
  static std::optional<std::uint64_t> knownDigestAt(Shared& shared, std::uint64_t offset, std::uint32_t length)
      ZORVEL_REQUIRES(shared.walBaseMutex);
  // What a new generation of the WAL begins over (from walBegins; `state` the shared's walBase): the
  // pages this process followed (alone on the file, every write heard since it began the generation
  // the WAL holds or emptied it), else learnt from the WAL and the record (beside other processes),
  // else read anew through `file` (the writer's own database file; `database` the shim's, `walFile`
  // the WAL's, `current` the WAL's header until now, of the generation `before`). A record this
  // process did not write is written anew. Refused (SQLITE_IOERR_WRITE, the file noted written over)
  // where another program wrote the file since the WAL was emptied beside other processes; unknown
  // (why) where the pages cannot be told (DizEvozidizWalBaseTrust.cpp).
  struct NewGenerationBase {
    int refusal = SQLITE_OK;
    std::optional<std::string> unknownWhy;
  };
  static NewGenerationBase learnNewGenerationBase(Shared& shared, DizWalBaseState& state, diz_file* database,
                                                  sqlite3_file* file, sqlite3_file* walFile,
                                                  const DizWalGeneration& generation, const std::uint8_t* current,
                                                  const std::optional<DizWalGeneration>& before)
      ZORVEL_REQUIRES(shared.walBaseMutex);
  // At the start (the start-up, under the handle mutex): the digests of the file's pages, from the
  // file at rest the opening found unchanged (restAtStart), else read through the own handle. Beside
  // other processes, where nobody else had the file open at the opening and the WAL holds no frame,
  // the record then says the file is at rest. A copy written over the file is seen from then on.
  static void learnFileAtStart(Shared& shared) ZORVEL_REQUIRES(shared.handleMutex) ZORVEL_EXCLUDES(shared.walBaseMutex);

  // The WAL size, as a fraction of the truncation size, from which a commit is followed by a pass
  // between writers.
  static constexpr std::uint64_t kRestartFraction = 4;
  static bool nudgeLongLivedReaders(Shared& shared);
  static void aggressiveTryTruncateLargeWAL(const std::shared_ptr<Shared>& shared);
  // The WAL size, as a multiple of the truncation size, that is logged (once until the WAL is
  // emptied again) while another program's reader keeps a truncation from emptying it.
  static constexpr std::uint64_t kWalSizeWorthTellingMultiple = 32;
  // Pauses before a pass is queued again while another program's reader blocks the truncation:
  // the first, and the longest (each one doubles the last).
  static constexpr double kHeldElsewhereFirstRetrySeconds = 0.25;
  static constexpr double kHeldElsewhereLongestRetrySeconds = 5;
  // Queues a pass after the next pause, unless one is waiting already.
  static void retryWhileHeldElsewhere(const std::shared_ptr<Shared>& shared) ZORVEL_REQUIRES(shared->handleMutex);
  // How long the own handle waits for a lock when multi-process support is off.
  static constexpr int kOwnHandleBusyTimeoutMilliseconds = 5000;
  static void installBusyHandling(Shared& shared) ZORVEL_REQUIRES(shared.handleMutex);
  static int connectionBusyHandler(void* context, int count);
  static int truncationBusyHandler(void* context, int count);
  // The busy handler of checkpointAndEmptyWal's truncation: waits until emptyingDeadline.
  static int emptyingBusyHandler(void* context, int count);

  template <class F>
  auto onSnapshotQueue(F&& f) const;
  // Extensions (DizEvozidizExtensionRegistration.cpp).
  bool registerExtensionOnWriteQueue(const DizEvozidizExtensionPtr& extension, const std::string& name,
                                     const std::shared_ptr<DizEvozidizConnection>& connection,
                                     platform::ErrorPtr* error);
  void unregisterExtensionOnWriteQueue(const std::string& name,
                                       const std::shared_ptr<DizEvozidizConnection>& connection);
  std::shared_ptr<DizEvozidizConnection> registrationConnection();
  // At destruction: takes the registration connection down, before anything it uses goes.
  void releaseRegistrationConnection();
  // Snapshot queue, at every commit: takes the registries a changeset carries and hands the
  // changeset to every registered extension object.
  void noteCommittedChangesetForExtensions(const platform::Value& changeset);
  struct PooledHandle {
    sqlite3* db;
    diz_file* mainFile;
    diz_file* walFile;
    std::uint64_t addedAt;  // platform::monotonicNanoseconds()
    std::uint64_t generation;
  };
  void connectionPoolResetTimer();
  void connectionPoolTimerFired();
  // With `noCheckpoint`, closing runs no checkpoint into the file (another file takes its place).
  static void closePooledHandle(const PooledHandle& handle, bool noCheckpoint = false);
  void closeAllPooledHandles(bool noCheckpoint = false);

  std::shared_ptr<Shared> shared_;
  int openResultCode_ = SQLITE_OK;  // the failing SQLite code of the last open-configure-create step
  std::string vfsShimName_;
  diz_vfs* vfsShim_ = nullptr;
  // The own handle's shim: of the shims' additions, only the WAL header hook (tests' faults on the
  // connections' shim never reach the own handle).
  std::string ownVfsShimName_;
  diz_vfs* ownVfsShim_ = nullptr;

  platform::DispatchQueuePtr internalQueue_;
  platform::DispatchQueuePtr checkpointQueue_;
  platform::DispatchQueuePtr snapshotQueue_;
  platform::DispatchQueuePtr writeQueue_;
  char isOnSnapshotQueueKey_ = 0;
  char isOnWriteQueueKey_ = 0;
  bool opensImmutable_ = false;  // set by create() before anything opens the file

  // Internal queue.
  DizEvozidizConnectionDefaults connectionDefaults_;
  std::vector<PooledHandle> connectionPool_;
  std::size_t maxConnectionPoolCount_ = 5;
  double connectionPoolLifetime_ = 90;
  std::shared_ptr<platform::DispatchTimerSource> connectionPoolTimer_;

  bool reopenOwnHandle() ZORVEL_EXCLUDES(shared_->handleMutex);
  // Tells every connection that the store goes on with another file, then the caller
  // (DizEvozidizFileReplacedNotification, where something was kept or the file was written over).
  // With `journal` (the store's WAL kept from a copy written over the file in place), the rows only
  // the journal holds are carried into the file in use first (carryJournalRows), and what is kept
  // is settled (keepWhatTheCopyLacks).
  void publishReplacedFile(const std::string& kept, const platform::Value& keptRows, bool rewrittenInPlace,
                           const std::string& journal = {});
  // What carrying a journal's rows into the file in use did, by collection (counted as the
  // notification counts rows): the rows carried, and those the journal holds in another version
  // than the file (which keeps its own), and those written over the file's version, the journal's
  // being the later. `complete`: every row the journal holds is in the file now, as it holds it
  // (nothing is left only in the journal).
  struct JournalCarry {
    std::map<std::string, std::uint64_t> carried;
    std::map<std::string, std::uint64_t> heldOtherwise;
    std::map<std::string, std::uint64_t> keptLater;
    std::map<std::string, std::vector<std::string>> keptLaterKeys;
    bool complete = false;
  };
  // On the write queue, the file in use being a copy another program wrote over the store's file:
  // reads the rows of "database2" that the latest committed pages of the WAL kept at `journal` hold
  // (as the salvage reads a damaged file's pages), and adds those of a collection and key the file
  // lacks, whose values read, in one read-write transaction of a connection of its own (so that every
  // extension hears of them), whose commit posts no notification of its own. With `keepLater`, a row
  // the file holds in another version goes over it too where the options' walVersionIsLater says the
  // journal's is the later.
  JournalCarry carryJournalRows(const std::string& journal, bool keepLater = false);
  // After carrying: the copy kept of the file as found (`kept`, byte for byte the file now in use
  // before the store wrote to it) goes with its record, and the journal too where nothing is left
  // only in it. Where the journal is kept now (empty where it went).
  std::string keepWhatTheCopyLacks(const std::string& kept, const std::string& journal, const JournalCarry& carry);
  // Damage written into the file in place (another program's bytes over some of its pages, found as
  // a copy written over the file would be, but the file alone does not hold together): `kept` and
  // `keptWal` are the file as found and the store's WAL. The WAL is the file's own and stays with it:
  // the two are kept as the copy of the damaged file (as at any damage met, the first time in a run),
  // the store goes on with both, and the damage is recorded and told (noteDamagedFile), so that the
  // next start sets them aside together and carries what reads into a new file.
  // `mixed`: a checkpoint's writes could not all be taken back (the file may mix them with the
  // other program's bytes): the damage is recorded as one SQLite's check would not see.
  bool followDamageWrittenInPlace(const std::string& kept, const std::string& keptWal, bool mixed);
  // The file the own handle has open, as it is now, is what the checks compare with from now on: its
  // digests read again, and the record of the WAL's base written anew over it.
  void adoptFileAsItIs() ZORVEL_EXCLUDES(shared_->handleMutex, shared_->walBaseMutex);
  // What followReplacedFile and followFileWrittenOver share (DizEvozidizReplacedFile.cpp). What the
  // store holds kept aside (copyDamagedFileHoldingHandle): the copy's path, empty (logged) where it
  // could not be kept.
  std::string keepHeldFileAside() ZORVEL_EXCLUDES(shared_->handleMutex);
  // Under fileSwitchMutex: lets go of the file the store had open. Closes every handle of it, takes
  // its shared memory and its WAL (where that holds the bytes of `keptWal`, the store's WAL as kept)
  // from the path, and forgets the WAL's base and what the checks found of the file.
  void leaveFileInUse(const std::string& keptWal) ZORVEL_EXCLUDES(shared_->handleMutex);
  // The rows found unreadable in the file the store had open are forgotten.
  void forgetUnreadableRows();

  // The registration connection, made on the write queue, which does not keep the database: let
  // go of by a block on the write queue five seconds after it was made, or by the destructor.
  platform::Mutex registrationConnectionMutex_;
  std::shared_ptr<DizEvozidizConnection> registrationConnection_ ZORVEL_GUARDED_BY(registrationConnectionMutex_);
};

// The internals of a database (every DizEvozidiz is a DizEvozidizInternal).
inline DizEvozidizInternal& DizInternal(DizEvozidiz& database) { return static_cast<DizEvozidizInternal&>(database); }
inline const DizEvozidizInternal& DizInternal(const DizEvozidiz& database) {
  return static_cast<const DizEvozidizInternal&>(database);
}
