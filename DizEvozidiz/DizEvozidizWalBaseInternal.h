#pragma once

#ifndef ZORVEL_INTERNAL_store
#error "DizEvozidiz/DizEvozidizWalBaseInternal.h is internal to the store and its extensions"
#endif

// The WAL's base: what ties a WAL to the database file beside it.
//
// A WAL holds only the pages its commits wrote; every other page SQLite reads from the file. A WAL
// therefore belongs to a file only where the file holds, on every page the WAL does not hold, what
// the file held when the WAL's current generation began: SQLite begins a generation (it writes a
// new header, with new salts, at the WAL's start) only when the WAL is empty or every frame of it is
// checkpointed, so the file is then whole, and from then on only checkpoints of the generation's own
// frames write to it (the pages the WAL holds). Its frames carry the generation's salts; a frame of
// another generation is never read.
//
// What the files of the WAL's base share. Its jobs lie in these files:
// - DizEvozidizWalBaseRecord.cpp: the record beside the file ("<path>-walbase"): its format, its
//   writing, and its reading (replayed, judged against a generation of the WAL).
// - DizEvozidizWalBaseFiles.cpp: reading the WAL, its index and the file, through SQLite's open
//   files or a descriptor of its own.
// - DizEvozidizWalBaseHooks.cpp: the file-system shims' hooks: a page of the file written, a
//   checkpoint lock taken or let go, the WAL about to begin a generation or emptied.
// - DizEvozidizWalBaseTrust.cpp: whether the digests of the file's pages this process follows
//   still tell the file, and learning them anew (from the WAL and the record, or the file) where
//   they do not.
// - DizEvozidizWalBaseChecks.cpp: the live checks of whether another program wrote over the file.
// - DizEvozidizWalBaseCompare.cpp: the comparisons of a file's pages with digests.
// - DizEvozidizWalBaseStart.cpp: the start's judgement of the WAL and the file it finds, and what
//   the store learns of the file then.

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DizEvozidiz/DizEvozidizInternal.h"

// One generation of the WAL: what its header names.
struct DizWalGeneration {
  std::uint32_t salt1 = 0;
  std::uint32_t salt2 = 0;
  std::uint32_t checkpointSequence = 0;
  std::uint32_t pageSize = 0;

  bool operator==(const DizWalGeneration& other) const {
    return salt1 == other.salt1 && salt2 == other.salt2 && checkpointSequence == other.checkpointSequence &&
           pageSize == other.pageSize;
  }
};

// What this process knows of the file's pages, between the generations of the WAL, and of the
// record it writes (walBaseMutex).
struct DizWalBaseState {
  // The digests below are those of the file as it is now: every write since they were read was
  // heard. Unknown before the first generation of the run, or after a write they cannot follow.
  bool known = false;
  std::uint32_t pageSize = 0;
  std::uint64_t fileBytes = 0;
  std::vector<std::uint64_t> digests;  // walBaseDigest of each page
  // The pages written (or gained) since the record's last block, each once.
  std::vector<std::uint32_t> changed;
  std::vector<std::uint8_t> changedMark;  // by page index: in `changed`
  // The last generation whose header this process wrote; whether the WAL was emptied since.
  std::optional<DizWalGeneration> last;
  bool walEmptied = false;
  // The record as this process wrote it: its length and the chain value of its last block (none
  // written, or it is gone: the next generation writes it whole).
  bool recordWritten = false;
  int recordFd = -1;  // open on the record while it is this process's, for the next block
  std::uint64_t recordBytes = 0;
  std::uint64_t recordChain = 0;
  std::uint64_t fullBlockBytes = 0;  // the length of the record's block of all pages
  // The file's identity when this process last recorded it at rest (the digests are those of that
  // file while it is still so and the WAL was emptied since).
  std::optional<DizEvozidizInternal::FileIdentity> restIdentity;
  // The generation whose record could not be written, and the one before it: written after the
  // next commit.
  std::optional<DizWalGeneration> pendingFor;
  std::optional<DizWalGeneration> pendingBefore;
  // The WAL index as this process's own checkpoints and its last new generation left it: the
  // generation's salts, and how many of its frames were copied into the file (and were to be).
  struct IndexSeen {
    bool known = false;
    std::uint32_t salt1 = 0, salt2 = 0, backfilled = 0, attempted = 0;
  } indexSeen;
  // Counts of a generation that this process's checkpoint copied whole.
  static constexpr std::uint32_t kEveryFrame = UINT32_MAX;
  // Another process copied frames into the file since the digests were read (a checkpoint lock
  // found the counts moved): the digests are not followed into the next generation.
  bool checkpointedElsewhere = false;
  // This process emptied the WAL while it held the checkpoint lock (a truncation): the counts it
  // leaves are those of the WAL begun again.
  bool emptiedUnderCheckpoint = false;
  // A checkpoint of this process's holds the lock: a page it wrote may not be heard yet. The salts
  // of the generation the WAL held when it took the lock.
  bool checkpointing = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> checkpointBegan;

  DizWalBaseState() = default;
  DizWalBaseState(const DizWalBaseState&) = delete;
  DizWalBaseState& operator=(const DizWalBaseState&) = delete;
  ~DizWalBaseState() { closeRecord(); }
  // The record is not this process's any more (written anew next).
  void closeRecord() {
    recordWritten = false;
    if (recordFd >= 0) ::close(recordFd);
    recordFd = -1;
  }

  void noteChanged(std::size_t index) {
    if (changedMark.size() <= index) changedMark.resize(index + 1, 0);
    if (changedMark[index]) return;
    changedMark[index] = 1;
    changed.push_back(std::uint32_t(index));
  }
  void clearChanged() {
    for (const std::uint32_t index : changed)
      if (index < changedMark.size()) changedMark[index] = 0;
    changed.clear();
  }
};

// Beside other processes of the store, whose checkpoints are not heard: the pages of the file once
// the WAL beside `databasePath` is wholly in it, learnt into `state` (known then, the record to be
// written anew): the base of the WAL's generation (kept in `state` where this process began it,
// else as the record names it) with the latest committed frame of each page applied and the size
// its last commit gave; beside a WAL without a generation, the file at rest as the record says.
// False (`state` as it was) where neither is known. Reads the WAL and the record directly.
bool walBaseLearnFromWal(const std::string& databasePath, DizWalBaseState& state);

namespace diz_detail {

inline constexpr std::size_t kWalBaseHeaderSize = 32;
inline constexpr std::size_t kWalBaseFrameHeaderSize = 24;
inline constexpr std::uint32_t kWalBaseWalMagic = 0x377f0682;  // the low bit chooses big-endian checksums
// SQLite's lock bytes lie on this page of a file past 1 GiB: it never writes nor reads it.
inline constexpr std::uint64_t kWalBasePendingByte = 0x40000000;

inline std::uint32_t walBaseBe32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// The page of a file with pages of `pageSize` bytes that holds SQLite's lock bytes.
inline std::uint64_t walBaseLockBytePage(std::uint32_t pageSize) { return kWalBasePendingByte / pageSize + 1; }

// The record (DizEvozidizWalBaseRecord.cpp).

// A page's digest in the record: a 64-bit hash of its bytes, four lanes of 64-bit words mixed by
// multiplication (a few GB a second), folded with the length. Not cryptographic: it tells another
// copy of a page from the one recorded, which nobody forges.
std::uint64_t walBaseDigest(const std::uint8_t* bytes, std::size_t length);
// The digest an earlier version recorded: the first 8 bytes of the page's SHA-1.
std::uint64_t walBaseSha1Digest(const std::uint8_t* bytes, std::size_t length);

// What the record beside a WAL says of the WAL's generation.
struct WalBaseJudgement {
  enum class Kind { NoRecord, NotNamed, Named } kind = Kind::NoRecord;
  bool sha1 = false;  // an earlier version's digests
  std::vector<std::uint64_t> digests;
};
// What the record `bytes` says of the generation `wanted`.
WalBaseJudgement judgeRecord(const std::vector<std::uint8_t>& bytes, const DizWalGeneration& wanted);
// The file at rest as the record beside the file at `databasePath` says (its last block), or none.
std::optional<DizEvozidizInternal::FileAtRest> walBaseRestOf(const std::string& databasePath);

// Takes the record away: removed, or, where it cannot be (a folder that cannot be written), emptied
// in place, which reads as no record. False (logged) when neither worked.
bool removeWalBaseRecord(const std::string& path);
// Writes the record of `generation` (following `before`, the generation the WAL held until now):
// a block of its own after the record's last one, or the record anew (every page, then the
// generations; `whole` always). errno's text when that failed.
std::optional<std::string> recordGeneration(DizWalBaseState& state, const std::string& path,
                                            const DizWalGeneration& generation,
                                            const std::optional<DizWalGeneration>& before, bool sync,
                                            bool whole = false);
// Takes on the record of the file at rest `rest` (read beside the file, which still has the identity
// it names, and no WAL beside it) as this process's own, as if it had written it: nothing is written,
// and the next block goes after its last one (where it is still that record then).
void adoptRecordAtRest(DizWalBaseState& state, const DizEvozidizInternal::FileAtRest& rest);
// Writes the record of the file at rest, its identity `identity`, as recordGeneration does.
std::optional<std::string> recordAtRest(DizWalBaseState& state, const std::string& path,
                                        const DizEvozidizInternal::FileIdentity& identity, bool sync,
                                        bool whole = false);

// Reading the WAL, its index and the file (DizEvozidizWalBaseFiles.cpp).

// A WAL header's generation (its page size, checkpoint sequence and salts), when the header is one
// SQLite writes.
std::optional<DizWalGeneration> generationOfHeader(const std::uint8_t* header);

// Copies the first `length` bytes (at least two copies of its 48-byte header) of the WAL index of
// `database` (the shared memory SQLite maps) into `bytes`, once both copies of the header hold the
// same `comparedBytes` from `comparedFrom` on: a writer rewrites the header at each commit, one copy
// after the other, so a copy taken meanwhile is taken again (up to 100 times). False where the
// shared memory is not mapped, or the copies keep differing.
[[nodiscard]] bool copySettledWalIndex(const diz_file* database, std::uint8_t* bytes, std::size_t length,
                                       std::size_t comparedFrom, std::size_t comparedBytes);

// What the WAL index (the first region of the shared memory, as SQLite lays it out: two copies of
// its 48-byte header, then the checkpoint's counts) says now: the generation's salts (as the WAL's
// header holds them, big-endian) and how many of its frames were copied into the file and were to
// be. A writer rewrites the header at each commit, one copy after the other: the salts are taken
// where both copies hold the same ones (a commit leaves them as they are), read again a few times
// while they differ. None while the handle has the index unmapped, or the copies keep differing.
struct WalIndexNow {
  std::uint32_t salt1 = 0, salt2 = 0, backfilled = 0, attempted = 0;
};
std::optional<WalIndexNow> readWalIndex(const diz_file* database);

// The WAL index header's database size in bytes at the last commit and the bytes of its frames
// (SQLite's own byte order; a page size of 65536 is kept as 1), read as readWalIndex does.
struct WalIndexSizes {
  std::uint64_t databaseBytes = 0, frameBytes = 0;
};
std::optional<WalIndexSizes> readWalIndexSizes(const diz_file* database);

// Reads `length` bytes at `offset` of a file SQLite has open, through its wrapped methods; a read
// past the end leaves zeros (SQLite's short read).
bool readThroughSqlite(sqlite3_file* file, std::uint8_t* buffer, std::size_t length, std::uint64_t offset);

// How many of the WAL's frames are in the database file open as `file` (a checkpoint's backfill, in
// the WAL's shared memory SQLite keeps mapped: the first field after the two copies of the WAL
// index's header, in the machine's byte order); none where the shared memory is not mapped.
std::optional<std::uint32_t> walBaseBackfilled(sqlite3_file* file);

// Whether the WAL `wal`, whose header `header` begins the generation `generation`, holds a frame of
// that generation after its first `copied` frames (one SQLite wrote after them: its salts are the
// generation's and its checksum follows theirs), read through SQLite's open file.
bool walHoldsFrameAfter(sqlite3_file* wal, const std::uint8_t* header, const DizWalGeneration& generation,
                        std::uint32_t copied);

// Reads a file that no handle of this process holds from its start, a stretch at a time, through a
// descriptor of its own.
class WalBaseFileReader {
 public:
  explicit WalBaseFileReader(const std::string& path);
  ~WalBaseFileReader();
  WalBaseFileReader(const WalBaseFileReader&) = delete;
  WalBaseFileReader& operator=(const WalBaseFileReader&) = delete;
  bool isOpen() const { return fd_ >= 0; }
  std::optional<std::uint64_t> size() const;
  // Where the file's next data from `offset` begins (past the end: no data after it); none where the
  // file system cannot tell.
  std::optional<std::uint64_t> dataFrom(std::uint64_t offset) const;
  // Up to `length` bytes at `offset` into `buffer`: how many (fewer at the end), none on failure.
  std::optional<std::size_t> read(std::uint8_t* buffer, std::size_t length, std::uint64_t offset) const;

 private:
  int fd_;
};

// What SQLite reads of a WAL: the pages its committed frames of its header's generation hold (up to
// the first frame that does not check out) and the database's size after the last such commit.
struct WalBaseFrames {
  std::set<std::uint32_t> pages;
  std::uint32_t pageCount = 0;
};

// A page's committed frames: each one's number (from 1) and the digest of the page it holds, in
// the order of the WAL.
using WalBaseVersions = std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint64_t>>>;

// The frames of the WAL `wal`, whose header `header` begins the generation `generation`; with
// `versions`, also each page's committed frames.
WalBaseFrames walBaseFramesRead(const WalBaseFileReader& wal, const std::uint8_t* header,
                                const DizWalGeneration& generation, WalBaseVersions* versions = nullptr);

// The WAL beside `databasePath` (its generation and the pages its frames hold) and what the record
// beside it says of that generation; none where the WAL holds no frame SQLite reads.
struct WalBaseBeside {
  DizWalGeneration generation;
  WalBaseFrames frames;
  WalBaseJudgement record;
  WalBaseVersions versions;  // with `withVersions`
};
std::optional<WalBaseBeside> walBaseBeside(const std::string& databasePath, bool withVersions = false);

// The digests followed (DizEvozidizWalBaseTrust.cpp).

// The digests of the whole file, read through the writer's own open database file.
bool readAllDigests(sqlite3_file* file, DizWalBaseState& state, std::uint32_t pageSize);
// The digests follow the file's size, `fileBytes` now: pages it gained hold zeros until written (a
// size hint or a truncation that made the file longer). A file whose size is no whole number of
// pages is not followed (`state` unknown then).
void walBaseResizeDigests(DizWalBaseState& state, std::uint64_t fileBytes);

// The comparisons of a file's pages with digests (DizEvozidizWalBaseCompare.cpp).

// The digest of the file's `length` bytes at `at`; none where they could not be read.
using WalBaseDigestAt = std::function<std::optional<std::uint64_t>(std::uint64_t at, std::size_t length)>;
// Reads `length` bytes at `at` of a file into `into`; false where they could not be read.
using WalBasePageRead = std::function<bool(std::uint8_t* into, std::size_t length, std::uint64_t at)>;
// The digests (an earlier version's where `sha1`) of the pages `read` gives, of `pageSize` bytes at
// most.
WalBaseDigestAt walBaseDigestsThrough(WalBasePageRead read, std::uint32_t pageSize, bool sha1);

// Whether a file `fileBytes` long holds, on every page from 1 to `pageCount` that `skip` does not
// name, the page `digests` names (a page neither holds differs in nothing; one only one of them
// holds differs); SQLite's lock-byte page is not compared. Unknown where the file could not be read
// (or `pageSize` is 0).
DizEvozidizInternal::WalBase walBaseFileHolds(std::uint64_t fileBytes, const std::vector<std::uint64_t>& digests,
                                              std::uint32_t pageSize, std::uint64_t pageCount,
                                              const std::set<std::uint32_t>* skip, const WalBaseDigestAt& digestAt);

// Whether a file `fileBytes` long, whose pages `read` gives, is the one beside the WAL `beside` (a
// record naming its generation), of whose frames the first `backfilled` are in the file (none:
// not known): every page SQLite reads from the file (one the WAL does not hold, up to the size its
// last commit gave) is the page the generation began over; every page the WAL holds is, where each
// of its frames is backfilled, the latest of them. A checkpoint skips a page whose latest frame lies
// past what it may write (a reader still needs the WAL up to there: it reads that page from the
// WAL, as every later reader does), so where a frame lies past the backfill the file may still hold
// the page the generation began over, or any of its frames; so may it where the backfill counts
// fewer frames than the file holds (shared memory made anew from the WAL counts none). The lock-byte
// page is not compared. Unknown where the file could not be read.
DizEvozidizInternal::WalBase walBaseFileBesideWal(const WalBaseBeside& beside, std::optional<std::uint32_t> backfilled,
                                                  std::uint64_t fileBytes, const WalBasePageRead& read);

}  // namespace diz_detail
