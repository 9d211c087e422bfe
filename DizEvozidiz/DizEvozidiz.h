#pragma once

// DizEvozidiz: the one object that stands for one SQLite file of the store. It opens and configures
// the file (WAL mode), recovers from a corrupt file, creates and upgrades the schema (tables
// "database2" and "diz2"), keeps the commit counter ("snapshot"), owns the serializers and
// sanitizers, the defaults handed to new connections, the file-system shim through which
// connections open their handles, and four serial queues on which all shared state lives:
//
//   internal queue    connection defaults (and the connection pool of released handles)
//   snapshot queue    snapshot, changesets, connection states, start-up upgrade and prepare;
//                     never held while waiting for anything else
//   write queue       one writer at a time across all connections; WAL truncation
//   checkpoint queue  checkpoints on the database's own handle
//
// Readers and writers never use the database's own SQLite handle: they use connections, each with
// its own handle opened through `vfsShimName()` (the own handle has a shim of its own). The own
// handle serves opening, schema work, the start-up snapshot read and WAL checkpoints only.
//
// One database object per file in a process: `create` answers nullptr while another live database
// holds the same standardized path. Releasing the last reference (the caller's and its connections')
// closes the file and frees the path at once, on the releasing thread, whatever work is still queued
// (queued blocks never keep the database alive; the modified notifications refer to it weakly), and
// posts DizEvozidizClosedNotification (asynchronously, on the main queue). One exception: the
// connection that registrations use when the caller names none is kept for 5 seconds after it was
// made, and keeps the database open that long.
//
// Opening never destroys data on a guess: the corrupt action applies only when SQLite reports the
// file corrupt or not a database, when a file found damaged by an earlier session fails SQLite's
// check (or that session's caller found it damaged: noteDamageFoundByCaller), when a file found
// beside a WAL that holds frames (a run that did not end; nobody else has the file open) fails
// SQLite's check, made before anything checkpoints the WAL into it so that the file goes aside as
// it was found, when the file is shorter than SQLite's 100-byte header (emptied, or cut inside it)
// beside a WAL that holds frames, or holds no database where the caller knows it held rows
// (DizEvozidizOptions::fileHeldRows), or when the WAL holds committed frames SQLite would not read
// (damaged frames followed by sound ones, or a broken header before frames whose checksums still
// hold under their salts) and that hold other pages than SQLite reads; no other process may have
// the file open then. A file without a header is looked at before anything opens it
// (isFileLockedElsewhere included): SQLite takes it for a new file, deletes the WAL of an empty one
// when it first reads it (whoever else has it open), and reads a shorter one through its WAL as if
// the file's own pages were blank. While another process has such a file open or holds a lock on
// it, the creation fails as for a lock held too long. A WAL that is only stale (frames of an older
// generation, or frames checkpointed already) is no damage. Any other failure (a lock held too long
// by another process, no file descriptors left, a directory at the path, no permission, a full
// disk) fails the creation and leaves every file as it is, and so does a file whose format version
// is newer than this code knows. Each such failure is logged, and told through `error` by the
// creating call that takes one.
//
// A damaged file set aside (corrupt action "rename") keeps everything committed to it: its WAL and
// shared-memory files go with it unchanged (no checkpoint runs into it), and the rows of
// "database2" are carried from the copy into the new file: those SQLite still reads through the
// table's tree, row by row, skipping the pages that cannot be read, and those the copy's table leaf
// pages hold, read by the store itself over the documented file format (with the newest copy of
// each page among the WAL's committed frames of its header's generation applied, checkpointed or
// not, up to the database's size after the newest commit), so that damage above the leaves (the
// header page, an interior page, the schema), a WAL whose header broke, or a file emptied or cut
// inside its header beside its WAL costs nothing that is intact below it: without page 1 the
// table's pages are found by what they hold. A copy without a header is read by the page reader
// alone (SQLite would delete its WAL). Where both give a rowid the tree's row stays, unless the page
// came from WAL frames SQLite does not read; a row whose overflow chain is broken is dropped, not
// carried with other bytes. damagedFileSalvage() says what was carried and, from the copy's unique
// index when it reads whole, how many rows the file held. The extensions build their tables again
// from those rows when they are registered. The page reader runs only on a copy set aside, never on
// a sound start.
//
// A WAL that does not belong to the file beside it is never opened with it. A WAL holds only the
// pages its commits wrote, and SQLite reads every other page from the file: replayed over another
// file (an older copy of the file put back from a backup while the WAL of a run that did not end
// stayed), it mixes the two into a file whose tables and indexes disagree. Before each new
// generation of the WAL is written, the store records beside the file what the file held then
// ("<path>-walbase": the generation's salts and a digest of each page, naming the generation before
// it too); when the WAL is emptied or removed it says what the file holds at rest instead (and how
// the run left it): it never vouches for a WAL it did not see begin (one begun after the file was at
// rest, by another program, began over the file as it was then). Where the WAL found at opening is
// of a recorded generation but a page SQLite would read from the file is not the one that generation
// began over, or a record lies beside a WAL with frames of a generation it does not name (a backup
// of the file and its record put back beside the WAL of another copy), and the file passes SQLite's
// check on its own (another copy of it), the file is copied aside as found ("<path>.<n>.corrupt")
// with the WAL moved beside the copy under a name no SQLite program reads with it
// (unmatchedWalPath: "<copy>.wal-of-another-copy"; the shared memory, which only indexes that WAL,
// is removed), the file is used alone, and unmatchedWalCopyPath() says where they went (until
// carryUnmatchedWalRows() carries the rows only that WAL holds into the file, and removes the copy,
// which is the file in use, and the WAL where nothing is left only in it); a file that
// fails the check was damaged since, and goes aside with its WAL as any damaged file. (Damage the
// check cannot see, a value written over, makes the file pass for another copy: its WAL is kept
// aside with it all the same, never lost.) A WAL beside no record (an older version wrote it, or its
// record could not be written) is used as SQLite uses it. A file another process has open is not
// looked at: its WAL is live. (The record is written on the writer's thread, a block appended per
// generation, synced only where the store syncs; the file's pages are kept known in memory from one
// generation to the next, learnt at the start from the record of the file at rest (read from the
// file where it changed since), and read from the file again only after another program began a
// generation; beside other processes of the store a generation takes them from the one before and
// the WAL's frames. The opening reads the WAL and the file a stretch at a time.)
//
// Damage met at run time (a statement of the store's own tables answering SQLITE_CORRUPT, or a
// stored value that does not decode, as the options' valueIsDamaged tells) is logged, recorded for
// the next opening (which checks the file and reads the damaged values again) and announced once
// per database object with DizEvozidizDamagedFileNotification. With the rename action, the first
// such damage copies the file and its WAL aside byte for byte at once ("<path>.<n>.corrupt" and its
// -wal), before anything else of this process is written to them (no commit, no checkpoint): what
// the run writes afterwards goes to the file in use, and the next opening that sets the file aside
// carries its rows and names that copy as the damaged file (damagedFileSalvage().copyPath), the
// file as the run left it beside it (lastRunPath). Where nothing was committed after the copy (the
// file and its WAL are the database the copy and its WAL are, as SQLite reads them: a checkpoint of
// the WAL into the file changes nothing), the copy stands for them: they are removed rather than
// kept a second time, the rows come from the copy, and lastRunPath stays empty. They are compared
// once set aside, never at their own path, and kept where another program has them open: what it
// writes on goes to a file that is kept. Rows whose values are damaged are not carried.
//
// Another file put in place of the database file while the store has it open (a file-sync tool
// that copies another copy beside it and renames it over the file): SQLite keeps writing to the file
// it opened, which no path names any more and which is gone once the program ends. The store never
// commits to such a file: a commit that finds the path naming another file is refused
// (DizEvozidizErrorFileReplaced, nothing written), and a watch on the file's folder hears of the
// replacement at once. Either way the store keeps what it holds beside the new file (the file and
// its WAL copied byte for byte, through SQLite's open files, to the next free "<path>.<n>.corrupt"),
// takes its WAL and shared memory from the path (a WAL that came with the new file stays), and goes
// on with the file now at the path: every connection opens it before its next transaction (a
// long-lived read transaction reads what it read until it ends), and finds a commit of unknown
// content ("modifiedExternally" in its changeset and modified notification) that empties its caches.
// DizEvozidizFileReplacedNotification says where the store's copy is kept. Where the path names no
// file any more, or one the store cannot open (set aside as "<path>.<n>.corrupt"), the store's own
// file is put back there instead. The same happens before checkpointAndEmptyWal empties the WAL.
// Another copy of the very file put in place (it holds every page the store's file holds) is the
// store's own: the store goes on with it and its WAL, and tells nothing. Another copy written over
// the file in place ("cp copy file") is followed as a replacement, once the store finds the file's
// bytes are not those it knows (before every commit and checkpoint, when the watch on the folder
// hears another program at the file, and at the release): the file as found and the store's WAL
// are kept as "<path>.<n>.corrupt" and, beside it, unmatchedWalPath() of it (never opened as one,
// by the store or any SQLite program; their rows are not counted: "keptRowsByCollection" is nil,
// "rewrittenInPlace" true), and the store goes on with the copy alone. A checkpoint never leaves
// its pages in such a copy: it looks at the file again once it wrote, and takes back what it wrote
// where another program wrote meanwhile (a page written between the two, which cannot be got back,
// leaves the file recorded as damaged). Where the folder cannot be watched
// (DizEvozidizOptions::watchFileFolder), every page is compared whenever the file's size or times
// moved. See DizEvozidizReplacedFile.cpp and DizEvozidizCheckpointGuard.cpp.
//
// A start after a run that did not end (its WAL left frames), or of a file that is not as the last
// run left it (the record beside it says how that run left it), checks the file's tables against
// their indexes before it is used: a file that mixes two copies' pages (its pages whole, its tables
// and indexes disagreeing) goes aside at that start, its rows carried into a new file as above, and
// so does a damaged one beside the WAL of a run that did not end. A file past 32 MiB is checked
// after the start instead, on a queue of its own, while it is in use: a mix found so is recorded as
// damaged (told at once, copied aside, set aside at the next start). Of two rows of one collection
// and key that such a file then holds (a write went past the index that lacked the first), the
// carrying keeps the later one.
//
// The file's folder moved, renamed or deleted while the store has the file open (no folder stands
// at its path any more): the file the store has open is the same file, wherever its folder went,
// but no path the caller knows names it (and the caller looks for it at the path when it opens it
// again). Nothing is kept aside or followed, and every commit is refused (DizEvozidizErrorFolderMoved,
// nothing written) until the folder is back at its path; the watch hears the folder move.
//
// Descriptors on the file in use: the locks SQLite holds on a file are the process's (POSIX
// locks), and closing any descriptor of that file, whoever opened it, drops every one of them (and
// another process could then take the file for one nobody has open, and checkpoint and delete the
// WAL this process still writes to). The store therefore opens descriptors of its own on the file
// and its shared memory only while no handle of this process holds them: during create(), before
// its own handle opens the file (the checks above, the WAL's base) and after it closed it again
// (setting the file aside, comparing it with a copy). While the database is open it reads the file
// only through SQLite's open files (the copy made at a damage, the record of the WAL's base); the
// WAL, on which SQLite holds no lock, it may read directly. Of this class's calls, these touch
// the file itself: create() (refused at once for a path a live database of this process holds),
// isFileLockedElsewhere() (any time: while a store of this process has the file open it asks
// through SQLite only), and the database's own work. A caller must not open and close descriptors
// of its own on the file while a store of this process has it open either.
//
// This is the database's public face: an abstract class, each of whose operations
// DizEvozidizInternal (DizEvozidizInternal.h) overrides. That class holds the internals (the queues,
// the shim, the own handle, the shared state of the snapshot queue, the pool of handles,
// checkpointing and the SQLite utilities that connections and extensions use) and is the object
// every database is.
//
// Unless a comment says otherwise, methods may be called from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DizEvozidiz/DizEvozidizExtensionTypes.h"
#include "DizEvozidiz/DizEvozidizOptions.h"
#include "DizEvozidiz/DizEvozidizSerializers.h"
#include "platform/dispatch/dispatch.h"
#include "platform/runtime/error.h"
#include "platform/runtime/object.h"
#include "platform/runtime/value.h"

// Posted (object nil) when a database object is released, with user info "databasePath",
// "databasePath_wal" and "databasePath_shm" ("" when absent).
inline constexpr std::string_view DizEvozidizClosedNotification = "DizEvozidizClosedNotification";
// Posted once per database object (asynchronously, on the main queue; object the database, held
// weakly) when a statement first meets damaged pages of the file (of a connection that notes
// damage: DizEvozidizConnection::setNotesDamage), with user info "databasePath".
inline constexpr std::string_view DizEvozidizDamagedFileNotification = "DizEvozidizDamagedFileNotification";
// Posted (asynchronously, on the main queue; object the database, held weakly) each time the store
// went on with another file that another program put in place of the database file while the
// store had it open (see above), with user info "databasePath", "keptCopyPath": where what the
// store held until then is kept ("<path>.<n>.corrupt", its -wal beside it; for a copy written over
// the file in place, the file as found, the store's WAL beside it as unmatchedWalPath()), and the rows of
// "database2" by collection (a dictionary of counts, nil where they could not be counted) the copy
// kept holds ("keptRowsByCollection") and the file now in use holds ("fileRowsByCollection"), and,
// for a copy written over the file in place, "rewrittenInPlace" (true).
inline constexpr std::string_view DizEvozidizFileReplacedNotification = "DizEvozidizFileReplacedNotification";

// What opening carried over from a damaged file it set aside.
struct DizEvozidizDamagedFileSalvage {
  // Where the damaged file is kept: the copy made byte for byte when a run first met the damage
  // ("<path>.<n>.corrupt", its -wal beside it), else where this opening moved the file
  // ("<path>.<n>.corrupt", its -wal and -shm beside it).
  std::string copyPath;
  // When a run met the damage and changed the file afterwards: where this opening moved the file as
  // that run left it (the next free "<path>.<n>.corrupt"), which the rows were carried from; empty
  // otherwise.
  std::string lastRunPath;
  // Rows of "database2" carried into the new file, by collection.
  std::map<std::string, std::uint64_t> rowsByCollection;
  // Stretches of rowids that could not be read (a damaged page or row each): runs of the rowids the
  // unique index lists that were not carried, else the damaged pages and rows the page reader met.
  std::uint64_t unreadableStretches = 0;
  // False when the copy could not be read at all (neither SQLite nor the page reader found its table
  // of rows) or the carried rows could not be written; the new file then holds what was written
  // before.
  bool copyReadable = false;

  // Rows of "database2" the damaged file held, by collection, carried or not, as far as the file
  // still tells (its unique index, else the rows its pages hold); empty when it tells nothing.
  std::map<std::string, std::uint64_t> rowsKnownByCollection;
  // Rows of a collection and key that the new file holds in another version, where nothing tells
  // which of the two was saved later (two copies' pages mixed): left in the damaged copy kept aside,
  // by collection. Not carried; counted in rowsKnownByCollection.
  std::map<std::string, std::uint64_t> rowsLeftInCopyByCollection;

  std::uint64_t rowsInCollection(const std::string& collection) const {
    auto it = rowsByCollection.find(collection);
    return it == rowsByCollection.end() ? 0 : it->second;
  }
  std::optional<std::uint64_t> rowsKnownInCollection(const std::string& collection) const {
    if (rowsKnownByCollection.empty()) return std::nullopt;
    auto it = rowsKnownByCollection.find(collection);
    return it == rowsKnownByCollection.end() ? 0 : it->second;
  }
};

// What carrying the rows of a WAL set aside at the opening (it did not belong to the file beside it)
// into the file in use did, by collection, counted as the file-replaced notification counts rows.
struct DizEvozidizUnmatchedWalCarry {
  // Rows of a collection and key the file lacked, carried into it.
  std::map<std::string, std::uint64_t> carriedRowsByCollection;
  // Rows the WAL holds in another version than the file, which keeps its own; left in the WAL.
  std::map<std::string, std::uint64_t> heldOtherwiseRowsByCollection;
  // Rows the WAL holds in another version than the file, the later one as the options'
  // walVersionIsLater tells: written over the file's version, as the WAL holds them.
  std::map<std::string, std::uint64_t> keptFromWalRowsByCollection;
  // The keys of those rows (every one, counted or not): each is written as the WAL holds it, which
  // an extension hears as the row's new value, though it may be the row as it was saved before.
  std::map<std::string, std::vector<std::string>> keptFromWalKeysByCollection;
  // Where the WAL is kept now (unmatchedWalPath() of the copy's name), where anything is left only in
  // it; empty where it went (the file holds all of it).
  std::string keptWalPath;
};

class DizEvozidizConnection;
class DizEvozidizInternal;

// The schema version this code writes and the newest it can open (PRAGMA user_version).
inline constexpr int DizEvozidizSchemaVersion = 3;
// The code of the error a refused opening answers with when the file's schema version is newer
// than DizEvozidizSchemaVersion (domain DizEvozidizStoreErrorDomain; every other refusal has 0).
inline constexpr std::int64_t DizEvozidizOpenErrorNewerFormat = 1;

// An object of the runtime, so that notifications can name it: observers of
// DizEvozidizModifiedNotification register for the database object itself.
class DizEvozidiz : public platform::Object {
  ZORVEL_CLASS(DizEvozidiz, platform::Object)

 public:
  using Ptr = std::shared_ptr<DizEvozidiz>;

  // Opens (creating when needed) the file at `path`. nullptr when another live database holds the
  // same standardized path, or when the file cannot be opened even after the corrupt action.
  static Ptr create(std::string_view path, std::optional<DizEvozidizOptions> options = std::nullopt);
  // One serializer/deserializer (and sanitizers) for both objects and metadata.
  static Ptr create(std::string_view path, DizEvozidizSerializer serializer, DizEvozidizDeserializer deserializer,
                    std::optional<DizEvozidizOptions> options = std::nullopt);
  static Ptr create(std::string_view path, DizEvozidizSerializer serializer, DizEvozidizDeserializer deserializer,
                    DizEvozidizPreSanitizer preSanitizer, DizEvozidizPostSanitizer postSanitizer,
                    std::optional<DizEvozidizOptions> options = std::nullopt);
  static Ptr create(std::string_view path, DizEvozidizClosures closures,
                    std::optional<DizEvozidizOptions> options = std::nullopt);
  // The same, telling why when it answers nullptr: a store error (DizEvozidizStoreErrorDomain,
  // code 0) whose description names the file and the step, with SQLite's error (domain "SQLite",
  // the result code of the failing step) under platform::kUnderlyingErrorKey when SQLite said why.
  // A file of a newer schema version is refused with code DizEvozidizOpenErrorNewerFormat and left
  // as it is, its WAL too (nothing of it is checkpointed).
  static Ptr create(std::string_view path, DizEvozidizClosures closures, std::optional<DizEvozidizOptions> options,
                    platform::ErrorPtr* error);

  // Whether a lock that another connection (usually of another program) holds on the file at
  // `path` would keep a store opening it waiting now: one that stops reading the file (an
  // exclusive lock on it) or writing it (a write transaction). Answers at once and never waits:
  // the opening's wait never gives up, so a caller that must stay responsive asks first, and asks
  // again later. Opens no store, writes nothing and leaves a WAL as it is. A file shorter than
  // SQLite's header is not opened (SQLite would take it for a new file and delete the WAL of an
  // empty one): any lock another process holds on it, or its having it open, answers true, as the
  // opening refuses such a file then; asked without SQLite, it does not see a lock of this process,
  // and is not asked at all (false) while a store of this process has the file open (its
  // descriptors would drop that store's locks; see above). False when there is no file there, or
  // SQLite fails otherwise (opening the store then tells why). Any thread, the store open or not.
  static bool isFileLockedElsewhere(std::string_view path);

  ~DizEvozidiz() override = default;
  DizEvozidiz(const DizEvozidiz&) = delete;
  DizEvozidiz& operator=(const DizEvozidiz&) = delete;

  // ---- Plain accessors (fixed at creation) ----
  const std::string& databasePath() const { return databasePath_; }
  std::string databasePath_wal() const { return databasePath_ + "-wal"; }
  std::string databasePath_shm() const { return databasePath_ + "-shm"; }
  // A copy: changing it changes nothing.
  DizEvozidizOptions options() const { return options_; }
  const DizEvozidizSerializer& objectSerializer() const { return closures_.objectSerializer; }
  const DizEvozidizDeserializer& objectDeserializer() const { return closures_.objectDeserializer; }
  const DizEvozidizSerializer& metadataSerializer() const { return closures_.metadataSerializer; }
  const DizEvozidizDeserializer& metadataDeserializer() const { return closures_.metadataDeserializer; }
  // Possibly empty.
  const DizEvozidizPreSanitizer& objectPreSanitizer() const { return closures_.objectPreSanitizer; }
  const DizEvozidizPostSanitizer& objectPostSanitizer() const { return closures_.objectPostSanitizer; }
  const DizEvozidizPreSanitizer& metadataPreSanitizer() const { return closures_.metadataPreSanitizer; }
  const DizEvozidizPostSanitizer& metadataPostSanitizer() const { return closures_.metadataPostSanitizer; }
  // What this opening carried over from a damaged file it set aside; none when it set none aside.
  const std::optional<DizEvozidizDamagedFileSalvage>& damagedFileSalvage() const { return damagedFileSalvage_; }
  // Where this opening set aside the file and a WAL beside it that does not belong to it (see
  // above): "<path>.<n>.corrupt", a copy of the file as found, with the WAL beside it as
  // unmatchedWalPath() of it; empty when it found none. The file itself is in use, alone.
  const std::string& unmatchedWalCopyPath() const { return unmatchedWalCopyPath_; }
  // Where a WAL is kept beside a copy of the file that it does not belong to (the unmatched WAL
  // above, or the store's WAL kept with a copy written over the file in place):
  // "<copy>.wal-of-another-copy", a name no SQLite program reads with the copy (it reads
  // "<copy>-wal"), so that the copy opens as the file it is, never mixed with the WAL's pages.
  static std::string unmatchedWalPath(std::string_view copyPath);
  // Carries into the file in use the rows that only the WAL this opening set aside holds (the saves
  // of a run that did not end, beside a file another program put back or wrote over meanwhile),
  // read as the salvage reads a damaged file's pages: every row of a collection and key the file
  // lacks, and every row it holds in an older version (as the options' walVersionIsLater tells), in
  // one commit of the store's own that every registered extension hears (call it once the
  // extensions are registered). The copy of the file as found goes then (it is the file in use), and
  // the WAL too where the file holds all of it. Once per opening: none where this opening set no WAL
  // aside, or it was carried already. On any thread but the write queue.
  [[nodiscard]] virtual std::optional<DizEvozidizUnmatchedWalCarry> carryUnmatchedWalRows() = 0;
  // Whether a statement of this database object met damaged pages of the file, or the caller
  // noted damage it found (any thread).
  virtual bool hasMetDamage() const = 0;
  // Damage the caller found where SQLite reads the file without complaint (rows it counted are
  // missing from it; `what` says which, for the log): handled as damage a statement met (logged,
  // copied aside at once, recorded, hasMetDamage(), DizEvozidizDamagedFileNotification once), except
  // that the next opening applies the corrupt action without checking the file first, since
  // SQLite's check would pass it. Any thread.
  virtual void noteDamageFoundByCaller(std::string_view what) = 0;

  // Copies every commit the WAL holds into the file and empties the WAL (SQLite's truncating
  // checkpoint on the own handle, after the writers and checkpoints queued before it), so that the
  // file holds every commit alone and no frame is left beside it: for a program about to end with
  // the database still open. Waits at most `waitSeconds` in all for the write queue and for
  // readers and writers of this or another process to leave the WAL, then gives up: false
  // (logged), every commit where it was. A reader that holds its snapshot (a long-lived read
  // transaction) keeps the WAL for as long as it holds it. Commits made afterwards go to the WAL
  // again. Any thread but the write queue's (never inside a read-write transaction).
  [[nodiscard]] virtual bool checkpointAndEmptyWal(double waitSeconds) = 0;

  // ---- Read on the snapshot queue (inline when already on it): they wait for start-up ----
  virtual std::string sqliteVersion() const = 0;
  virtual std::uint64_t pageSize() const = 0;
  // The commit counter of the last commit.
  virtual std::uint64_t snapshot() const = 0;
  // Names of extensions found in "diz2" at start-up.
  virtual std::vector<std::string> previouslyRegisteredExtensionNames() const = 0;

  // ---- Connection defaults (synchronously on the internal queue; reach later connections) ----
  virtual DizEvozidizConnectionDefaults connectionDefaults() const = 0;  // a copy
  virtual bool defaultObjectCacheEnabled() const = 0;
  virtual void setDefaultObjectCacheEnabled(bool enabled) = 0;
  virtual std::uint64_t defaultObjectCacheLimit() const = 0;
  virtual void setDefaultObjectCacheLimit(std::uint64_t limit) = 0;
  virtual bool defaultMetadataCacheEnabled() const = 0;
  virtual void setDefaultMetadataCacheEnabled(bool enabled) = 0;
  virtual std::uint64_t defaultMetadataCacheLimit() const = 0;
  virtual void setDefaultMetadataCacheLimit(std::uint64_t limit) = 0;
  virtual std::int64_t defaultObjectPolicy() const = 0;
  virtual void setDefaultObjectPolicy(std::int64_t policy) = 0;
  virtual std::int64_t defaultMetadataPolicy() const = 0;
  virtual void setDefaultMetadataPolicy(std::int64_t policy) = 0;

  // ---- Connections ----
  // A new connection. Returns at once, also while the database is still starting up: the
  // connection registers and prepares itself on its own queue, before its first transaction.
  virtual std::shared_ptr<DizEvozidizConnection> newConnection() = 0;

  // ---- Pool of released connections' SQLite handles (synchronously on the internal queue) ----
  virtual std::size_t connectionPoolCount() const = 0;
  // Default 5; lowering it closes the oldest handles beyond it.
  virtual std::size_t maxConnectionPoolCount() const = 0;
  virtual void setMaxConnectionPoolCount(std::size_t count) = 0;
  // Seconds a pooled handle is kept (default 90); 0 or less keeps them until used or released.
  virtual double connectionPoolLifetime() const = 0;
  virtual void setConnectionPoolLifetime(double seconds) = 0;

  // ---- Extensions (DizEvozidizExtension.h; DizEvozidizExtensionRegistration.cpp) ----
  // Registration runs on the write queue, ordered with every write: it refuses (logging why) a null
  // extension, an empty name, an extension already registered and a name in use, then asks the
  // extension whether it supports the current registry, and lets `connection` (or the registration
  // connection, named "DizEvozidiz_extensionRegistrationConnection" and kept for 5 seconds) create
  // and record it in one read-write transaction. True when that transaction committed; otherwise
  // the extension is left unregistered (and may be tried again) and `error` says why when the
  // transaction was the cause. Must not be called from inside a read-write transaction.
  // A `connection` given is taken while the write queue is held, the reverse of a read-write
  // transaction's order: nothing else may use it meanwhile (a write of it begun on another thread
  // before the registration ran would wait for the write queue while the registration waits for
  // it, for ever). A connection others write through is safe only where nothing else runs yet.
  [[nodiscard]] virtual bool registerExtension(const DizEvozidizExtensionPtr& extension, std::string_view name,
                                               const std::shared_ptr<DizEvozidizConnection>& connection = nullptr,
                                               platform::ErrorPtr* error = nullptr) = 0;
  // The same queued; the completion gets the result on `completionQueue` (the main queue when null).
  virtual void asyncRegisterExtension(const DizEvozidizExtensionPtr& extension, std::string_view name,
                                      std::function<void(bool ready)> completion = {},
                                      platform::DispatchQueuePtr completionQueue = {},
                                      const std::shared_ptr<DizEvozidizConnection>& connection = nullptr) = 0;
  // Drops the extension, and every extension that depends on it directly or through others, in one
  // read-write transaction. An empty name is refused (logged).
  virtual void unregisterExtensionWithName(std::string_view name,
                                           const std::shared_ptr<DizEvozidizConnection>& connection = nullptr) = 0;
  virtual void asyncUnregisterExtensionWithName(std::string_view name, std::function<void()> completion = {},
                                                platform::DispatchQueuePtr completionQueue = {},
                                                const std::shared_ptr<DizEvozidizConnection>& connection = nullptr) = 0;
  // The registry as the last commit left it (snapshot queue; inline when already there).
  virtual DizEvozidizExtensionPtr registeredExtension(std::string_view name) const = 0;
  virtual DizEvozidizExtensionsByName registeredExtensions() const = 0;
  virtual std::vector<std::string> extensionsOrder() const = 0;
  virtual DizEvozidizExtensionDependencies extensionDependencies() const = 0;
  virtual DizMemoryTablesByName registeredMemoryTables() const = 0;

  // ---- Text helpers for SQL and pragma values ----
  // 0 "OFF", 1 "NORMAL", 2 "FULL", else "UNKNOWN".
  static std::string pragmaValueForSynchronous(std::int64_t value);
  // 0 "NONE", 1 "FULL", 2 "INCREMENTAL", else "UNKNOWN".
  static std::string pragmaValueForAutoVacuum(std::int64_t value);
  // `name` as a double-quoted SQL identifier.
  static std::string quotedIdentifier(std::string_view name);

 protected:
  // Only DizEvozidizInternal derives from it; every database is one.
  DizEvozidiz(std::string path, DizEvozidizOptions options) : databasePath_(std::move(path)), options_(options) {}

  const std::string databasePath_;
  const DizEvozidizOptions options_;
  DizEvozidizClosures closures_;
  // Set while the database is made, before anyone else can see it.
  std::optional<DizEvozidizDamagedFileSalvage> damagedFileSalvage_;
  std::string unmatchedWalCopyPath_;
  // Whether carryUnmatchedWalRows() ran (write queue).
  bool unmatchedWalCarried_ = false;
};
