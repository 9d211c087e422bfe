#pragma once

// Configuration records of a database and its connections. Plain values: the database copies the
// ones it is given and reads its copies on its own queues, so later changes to a caller's record
// have no effect.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

// What opening does with a file that cannot be opened, configured or given its tables.
enum : std::int64_t {
  DizEvozidizCorruptActionFail = 0,    // the database object is not created; the file is left alone
  DizEvozidizCorruptActionRename = 1,  // move it (and its -wal/-shm) aside as "<path>.<n>.corrupt"
  DizEvozidizCorruptActionDelete = 2,  // remove it (and its -wal/-shm)
};

struct DizEvozidizOptions {
  // One of the actions above; any other value acts as fail.
  std::int64_t corruptAction = DizEvozidizCorruptActionRename;
  // Each connection's handle: 0 "PRAGMA synchronous = OFF;", 1 "... = NORMAL;", 2 SQLite's own (FULL).
  // The database's own handle (which only checkpoints) runs OFF with 0, else NORMAL.
  std::int64_t pragmaSynchronous = 2;
  // Applied at every open ("PRAGMA journal_size_limit = N;"), 0 included.
  std::int64_t pragmaJournalSizeLimit = 0;
  // Applied only when > 0 and only to a file that opening has just created.
  std::int64_t pragmaPageSize = 0;
  // Applied to the database's and each connection's handle only when > 0.
  std::int64_t pragmaMMapSize = 0;
  // After a passive checkpoint, a WAL of at least this many bytes is truncated.
  std::uint64_t aggressiveWALTruncationSize = 1024 * 1024;
  // Other processes may use the file: busy handler on the database's handle; connections copy it.
  bool enableMultiProcessSupport = false;
  // Whether the database watches the file's folder (inotify) for another program that puts another
  // file in place of the database file or writes over it. Without the watch (false here, or where
  // the folder cannot be watched or lies on a network or FUSE file system, whose changes made
  // elsewhere inotify does not hear), a replacement is found by the next commit or checkpoint, and
  // a copy written over the file by comparing every page of it with what the store knows whenever
  // the file's size or times of change moved.
  bool watchFileFolder = true;
  // Asked before every read-write transaction of every connection commits, while it holds the
  // database's write queue (so from any thread, one at a time): a reason refuses the commit. The transaction is rolled
  // back and reports DizEvozidizErrorWritesRefused with the reason as its description. Empty, or
  // answering nothing: the commit goes on.
  std::function<std::optional<std::string>()> writeRefusal;
  // Asked about a stored object or metadata value whose bytes are not empty but which its
  // deserializer read as nil (on the reading connection's queue, so from any thread): true when
  // that means the bytes are damaged (an overflow page written over, a value cut short) rather
  // than a value this code cannot read by design (one a newer version wrote). Such a value is
  // damage like a damaged page: the transaction answers hasMetCorruption(), the damage is recorded
  // and announced (DizEvozidiz.h), the next opening sets the file aside when the value still reads
  // so, and carrying its rows leaves it out. Empty: no value is ever damage.
  std::function<bool(const std::string& collection, std::span<const std::uint8_t> bytes)> valueIsDamaged;
  // Asked at opening only when the file at the path exists but holds no database (it is shorter
  // than SQLite's 100-byte header and no WAL beside it holds a frame), which SQLite would take for
  // a new, empty file: whether the caller knows that the file held rows. True makes it damage: the
  // corrupt action applies to it as it is, before anything is written to it. Empty: a new file.
  // (Beside a WAL that holds frames, such a file is damage whatever the caller knows.)
  std::function<bool()> fileHeldRows;
  // Whether an opening that finds the file changed since the last run (not as the record of the
  // file at rest says that run left it: written while no store had it open) and damaged (SQLite's
  // full check fails, on a file of at most 32 MiB) applies the corrupt action to it at once, as the
  // next opening does once a read met the damage. False leaves the damage to the reads that meet it
  // (recorded, and acted on at the next opening). Either way, a file whose pages are whole and whose
  // tables and indexes disagree (two copies mixed) goes aside at once.
  bool setAsideFileDamagedWhileClosed = false;
  // Asked for each row of a collection where the store counts what a file holds, by collection
  // (the counts of DizEvozidizFileReplacedNotification), on the write queue: false leaves the row
  // out (a row the caller does not take for one of the user's, such as a placeholder being made).
  // Empty: every row counts.
  std::function<bool(const std::string& collection, std::span<const std::uint8_t> bytes)> rowCounted;
  // Asked where the rows of a WAL set aside at the opening (it did not belong to the file beside
  // it) are carried into the file in use (carryUnmatchedWalRows), for each row the file holds in
  // another version than that WAL, on the write queue: true where the WAL's version (`walBytes`) is
  // the later one, which is then written over the file's (`fileBytes`) in the same commit; false
  // keeps the file's, and leaves the WAL's only in the WAL. Empty: the file's is always kept.
  std::function<bool(const std::string& collection, const std::string& key, std::span<const std::uint8_t> walBytes,
                     std::span<const std::uint8_t> fileBytes)>
      walVersionIsLater;
};

// Object and metadata cache policies: how a committed value reaches other connections' caches.
enum : std::int64_t {
  DizEvozidizPolicyContainment = 0,  // others drop their cached copy
  DizEvozidizPolicyShare = 1,        // the same value is handed over
  DizEvozidizPolicyCopy = 2,         // a copy is handed over
};

// What every new connection of a database starts with. A new connection receives a copy, so later
// changes reach only connections created later.
class DizEvozidizConnectionDefaults {
 public:
  bool objectCacheEnabled() const { return objectCacheEnabled_; }
  void setObjectCacheEnabled(bool enabled) { objectCacheEnabled_ = enabled; }
  std::uint64_t objectCacheLimit() const { return objectCacheLimit_; }
  void setObjectCacheLimit(std::uint64_t limit) { objectCacheLimit_ = limit; }
  bool metadataCacheEnabled() const { return metadataCacheEnabled_; }
  void setMetadataCacheEnabled(bool enabled) { metadataCacheEnabled_ = enabled; }
  std::uint64_t metadataCacheLimit() const { return metadataCacheLimit_; }
  void setMetadataCacheLimit(std::uint64_t limit) { metadataCacheLimit_ = limit; }
  std::int64_t objectPolicy() const { return objectPolicy_; }
  // Anything but 0, 1 or 2 is stored as 0 (containment).
  void setObjectPolicy(std::int64_t policy) { objectPolicy_ = clampPolicy(policy); }
  std::int64_t metadataPolicy() const { return metadataPolicy_; }
  void setMetadataPolicy(std::int64_t policy) { metadataPolicy_ = clampPolicy(policy); }

 private:
  static std::int64_t clampPolicy(std::int64_t policy) {
    return static_cast<std::uint64_t>(policy) <= DizEvozidizPolicyCopy ? policy : DizEvozidizPolicyContainment;
  }

  bool objectCacheEnabled_ = true;
  std::uint64_t objectCacheLimit_ = 250;
  bool metadataCacheEnabled_ = true;
  std::uint64_t metadataCacheLimit_ = 250;
  std::int64_t objectPolicy_ = DizEvozidizPolicyContainment;
  std::int64_t metadataPolicy_ = DizEvozidizPolicyContainment;
};
